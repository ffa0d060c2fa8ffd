// Command-line pattern records of the EventTrackerHelper: REGEX values turned into records, and
// a traced process's command line turned into the path substrings its file log drops.
#include <optional>
#include <string>

#include "common/CText.h"
#include "common/DebugLog.h"
#include "tracking/EventTrackerHelper.h"
#include "tracking/PatternText.h"
#include "tracking/SplitFields.h"

namespace {

// Slot 0 takes the first free-standing argument, slot i+1 the value of option i; the first value
// seen for a slot wins. A dash anywhere in a word makes it an option name (dashes dropped), and
// the word after an option name is its value, so two adjacent blanks (an empty word) end the
// wait for a value.
std::vector<std::string> FillOptionValues(const std::string& args,
                                          const std::vector<std::string>& options) {
  std::vector<std::string> slots(options.size() + 1);
  std::string word;
  int dashes = 0;
  bool option_flag = false;
  int current = -1;  // none yet

  auto finish_word = [&] {
    if (dashes >= 1) {
      for (size_t i = 0; i < options.size(); ++i) {
        if (options[i] == word) {
          current = static_cast<int>(i);
          break;
        }
      }
    } else if (option_flag) {
      std::string& slot = slots[current < 0 ? 0 : static_cast<size_t>(current) + 1];
      if (slot.empty()) {
        slot = word;
      }
      option_flag = false;
    } else if (slots[0].empty()) {
      slots[0] = word;
    }
  };

  for (char c : args) {
    if (c == '-') {
      option_flag = true;
      ++dashes;
    } else if (c == ' ') {
      finish_word();
      word.clear();
      dashes = 0;
    } else {
      word.push_back(c);
    }
  }
  finish_word();
  return slots;
}

// The template with each placeholder K replaced, at its first occurrence, by slot K when that
// slot is not empty.
std::string FillTemplate(const std::string& pattern, const std::vector<std::string>& slots) {
  std::string replaced = pattern;
  for (size_t k = 0; k < slots.size(); ++k) {
    if (slots[k].empty()) {
      continue;
    }
    const std::string placeholder = "${" + std::to_string(k) + "}";
    const size_t at = replaced.find(placeholder);
    if (at != std::string::npos) {
      replaced.replace(at, placeholder.size(), slots[k]);
    }
  }
  return replaced;
}

}  // namespace

void EventTrackerHelper::insertCmdlinePattern(const char* value) {
  DebugLog(3, "[TRACKER] EventTrackerHelper::insertCmdlinePattern - insertPatternString[%s]",
           OrEmpty(value));
  std::vector<std::string> fields = SplitSkippingEmpty(OrEmpty(value), ',');
  if (fields.empty()) {
    return;
  }
  CmdlinePattern record;
  record.executables = fields[0];
  if (fields.size() >= 2) {
    record.options = SplitSkippingEmpty(fields[1], '|');
  }
  for (size_t i = 2; i < fields.size(); ++i) {
    record.patterns.push_back(fields[i]);
  }
  v_cmdline_pattern.push_back(std::move(record));
}

void EventTrackerHelper::printCmdlinePattern() const {
  DebugLog(3, "[TRACKER] EventTrackerHelper::printCmdlinePattern() - size[%d]",
           static_cast<int>(v_cmdline_pattern.size()));
  for (const CmdlinePattern& record : v_cmdline_pattern) {
    DebugLog(3, "[TRACKER] EventTrackerHelper::printCmdlinePattern() - executables[%s]",
             record.executables.c_str());
    for (size_t i = 0; i < record.options.size(); ++i) {
      DebugLog(3, "[TRACKER] EventTrackerHelper::printCmdlinePattern() - options[%d] - [%s]",
               static_cast<int>(i), record.options[i].c_str());
    }
    for (size_t i = 0; i < record.patterns.size(); ++i) {
      DebugLog(3, "[TRACKER] EventTrackerHelper::printCmdlinePattern() - patterns[%d] - [%s]",
               static_cast<int>(i), record.patterns[i].c_str());
    }
  }
}

void EventTrackerHelper::getPatternsFromCmdline(const char* cmdline,
                                                std::vector<std::string>& out) const {
  if (cmdline == nullptr || *cmdline == '\0') {
    return;
  }
  DebugLog(3, "[TRACKER] EventTrackerHelper::getPatternsFromCmdline - cmdline[%s]", cmdline);

  // Only the blank separates: a quoted path with a blank in it is cut at that blank, as the
  // records in the configuration expect.
  const std::string line = cmdline;
  const size_t token_start = line.find_first_not_of(' ');
  if (token_start == std::string::npos) {
    return;
  }
  size_t token_end = line.find(' ', token_start);
  if (token_end == std::string::npos) {
    token_end = line.size();
  }
  const std::string executable = line.substr(token_start, token_end - token_start);
  const std::string args = token_end < line.size() ? line.substr(token_end + 1) : std::string();
  DebugLog(3, "[TRACKER] EventTrackerHelper::getPatternsFromCmdline - executable[%s]",
           executable.c_str());
  DebugLog(3, "[TRACKER] EventTrackerHelper::getPatternsFromCmdline - args[%s]", args.c_str());

  for (size_t v = 0; v < v_cmdline_pattern.size(); ++v) {
    const CmdlinePattern& record = v_cmdline_pattern[v];
    DebugLog(3, "[TRACKER] EventTrackerHelper::getPatternsFromCmdline - compare w/ executable[%s]",
             record.executables.c_str());
    // The command line names the program as it was started; a record names it the same way,
    // or with its backslashes doubled as records were once written.
    const std::optional<std::string> single = SingleBackslashForm(record.executables);
    if (record.executables != executable && (!single || *single != executable)) {
      continue;
    }
    DebugLog(3,
             "[TRACKER] EventTrackerHelper::getPatternsFromCmdline - executable[%s] is matching "
             "at v[%d]",
             executable.c_str(), static_cast<int>(v));
    const std::vector<std::string> option_values = FillOptionValues(args, record.options);
    DebugLog(3,
             "[TRACKER] EventTrackerHelper::getPatternsFromCmdline() - option_values.size[%d] "
             "(int)v_cmdline_pattern.at(v).patterns.size()[%d]",
             static_cast<int>(option_values.size()), static_cast<int>(record.patterns.size()));

    std::vector<std::string> results;
    size_t filled = 0;
    for (size_t kk = 0; kk < record.patterns.size(); ++kk) {
      const std::string& pattern = record.patterns[kk];
      DebugLog(3, "[TRACKER] EventTrackerHelper::getPatternsFromCmdline() - kk[%d] replaced[%s]",
               static_cast<int>(kk), pattern.c_str());
      std::string replaced = FillTemplate(pattern, option_values);
      if (replaced == pattern) {
        continue;
      }
      ++filled;
      results.push_back(std::move(replaced));
      // A template written with doubled backslashes (as records once were) also drops the path
      // it names with single ones, the way the program names it.
      if (const std::optional<std::string> single = SingleBackslashForm(pattern)) {
        results.push_back(FillTemplate(*single, option_values));
      }
    }
    // Only a record whose every template received a value counts; the first one ends the scan.
    if (filled != record.patterns.size()) {
      continue;
    }
    for (std::string& result : results) {
      DebugLog(
          3, "[TRACKER] EventTrackerHelper::getPatternsFromCmdline() - match with pattern at v[%d]",
          static_cast<int>(v));
      out.push_back(std::move(result));
    }
    break;
  }

  for (size_t i = 0; i < out.size(); ++i) {
    DebugLog(3, "[TRACKER] EventTrackerHelper::getPatternsFromCmdline() - result[%d] - [%s]",
             static_cast<int>(i), out[i].c_str());
  }
  DebugLog(3, "[TRACKER] EventTrackerHelper::getPatternsFromCmdline - cmdline[%s] finish", cmdline);
}

bool EventTrackerHelper::isDroppedByPattern(const char* path,
                                            const std::vector<std::string>& patterns_to_drop) {
  const std::string subject = OrEmpty(path);
  for (const std::string& pattern : patterns_to_drop) {
    if (subject.find(pattern) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The filters of the EventTrackerHelper: the no-trace list, the process-name and path pattern
// lists, and the reader of the configuration file's REGEX lines.
#include <cstdio>
#include <cstring>
#include <memory>

#include "common/CText.h"
#include "common/DebugLog.h"
#include "tracking/EventTrackerHelper.h"
#include "tracking/PatternText.h"
#include "tracking/SplitFields.h"

namespace {

// Only A to Z fold; every other byte (UTF-8 included) compares unchanged.
std::string AsciiLower(const char* text) {
  std::string out = OrEmpty(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Whether `pattern` (as written, case kept) passes the folded subject under the entry's type.
bool Passes(int32_t type, const std::string& pattern, const std::string& subject) {
  const std::string text = AsciiLower(pattern.c_str());
  // An empty pattern skips the search and keeps position 0. So "^" alone, a prefix entry with no
  // text, passes every subject, while "$" alone passes only the empty one.
  size_t pos = 0;
  if (!text.empty()) {
    if (subject.size() < text.size()) {
      return false;
    }
    // Finds the leftmost occurrence, which is at 0 exactly when the subject begins with the text.
    // The size check above also keeps the subtraction in the suffix case from wrapping below zero.
    pos = subject.find(text);
    if (pos == std::string::npos) {
      return false;
    }
  }
  switch (type) {
    case REGEX_PREFIX:
      return pos == 0;
    case REGEX_SUFFIX:
      // Compares the tail itself instead of using pos, because the leftmost occurrence need not be
      // the last: "ab" is found at 0 in "abxab", yet the tail at 5 - 2 = 3 matches too.
      return text.empty() ? subject.empty()
                          : subject.compare(subject.size() - text.size(), text.size(), text) == 0;
    case REGEX_EXACT:
      return subject == text;
    case REGEX_CONTAINS:
      return true;
    default:
      return false;
  }
}

}  // namespace

void EventTrackerHelper::SetNoTraceProcessName(const std::string& notrace) {
  const char* value = notrace.c_str();
  DebugLog(3, "[TRACKER] EventTrackerHelper::SetNoTraceProcessName() - notrace_str[%s]", value);
  if (*value == '\0') {
    DebugLog(3, "[TRACKER] EventTrackerHelper::SetNoTraceProcessName() - NOTHING TO NOTRACE");
    return;
  }
  for (const std::string& name : SplitSkippingEmpty(value, ',')) {
    DebugLog(3, "[TRACKER] EventTrackerHelper::SetNoTraceProcessName() - notrace[%s]",
             name.c_str());
    // Nothing is cleared first, so repeated calls add up, and a name given twice is held once. "a,
    // b" yields "a" and " b" with its blank.
    notrace_names.insert(name);
  }
}

bool EventTrackerHelper::IsNoTraceProcess(const char* pname) const {
  DebugLog(3, "[TRACKER] EventTrackerHelper::IsNoTraceProcess() - pname[%s]", OrEmpty(pname));
  return notrace_names.count(OrEmpty(pname)) != 0;
}

void EventTrackerHelper::setupRegExFromFile(const char* filename) {
  // The same reader as the start-up's: a password line is one piece, and its value, whatever the
  // case of its key, never reaches the log.
  std::string not_text;
  const std::optional<std::vector<std::string>> pieces =
      ReadConfigPieces(OrEmpty(filename), &not_text);
  // Without pieces, a filled not_text gives the reason the content was refused; an empty one is
  // logged as a failed open.
  if (!pieces && !not_text.empty()) {
    DebugLog(3,
             "[TRACKER] [ERROR] EventTrackerHelper::setupRegExFromFile() - not a text file [%s]: "
             "%s",
             OrEmpty(filename), not_text.c_str());
  } else if (!pieces) {
    DebugLog(3,
             "[TRACKER] [ERROR] EventTrackerHelper::setupRegExFromFile() - file open failed [%s]",
             OrEmpty(filename));
  } else {
    for (std::string line : *pieces) {
      DebugLog(3, "[TRACKER] EventTrackerHelper::setupRegExFromFile() - filename[%s] len[%d]",
               OrEmpty(filename), static_cast<int>(line.size()));
      // The size still counts a line end, so a bare newline is skipped here, and line.back() below
      // has a character to read. Only a "#" in the first column is caught; an indented one becomes
      // part of the key and, not being REGEX, adds no record.
      if (line.size() < 2 || line[0] == '#') {
        continue;
      }
      if (line.back() == '\n') {
        line.pop_back();
      }

      const size_t key_start = line.find_first_not_of(" \t");
      std::string key;
      std::string value;
      if (key_start != std::string::npos) {
        size_t key_end = line.find_first_of(" \t", key_start);
        if (key_end == std::string::npos) {
          key_end = line.size();
        }
        key = line.substr(key_start, key_end - key_start);
        if (key_end < line.size()) {
          // Drops just the one blank or tab after the key. Further ones stay in the value:
          // "REGEX", two blanks and "a,b" give " a,b".
          value = line.substr(key_end + 1);
        }
      }
      if (IsPasswordKey(key)) {
        DebugLog(3, "[TRACKER] EventTrackerHelper::setupRegExFromFile() - key[%s]", key.c_str());
      } else {
        DebugLog(3, "[TRACKER] EventTrackerHelper::setupRegExFromFile() - key[%s] value[%s]",
                 key.c_str(), value.c_str());
      }
      // The key is compared with its case. Records are appended in file order, which matters
      // because getPatternsFromCmdline stops at the first record that fully matches.
      if (key == "REGEX") {
        insertCmdlinePattern(value.c_str());
      }
    }
  }
  // Runs after a failed read as well, and then shows whatever records were already there.
  printCmdlinePattern();
}

void EventTrackerHelper::setupRegExWithPattern(bool is_processname, const char* regex) {
  std::vector<RegExPattern>& list = is_processname ? process_regex_patterns : file_regex_patterns;
  DebugLog(3,
           "[TRACKER] EventTrackerHelper::setupRegExWithPattern() - is_processname[%d] regex[%s]",
           is_processname ? 1 : 0, OrEmpty(regex));
  // Pieces are kept whole however long: a cut pattern would silently match something else.
  for (const std::string& piece : SplitSkippingEmpty(OrEmpty(regex), '|')) {
    DebugLog(3, "[TRACKER] EventTrackerHelper::setupRegExWithPattern() - pch[%s] pattern[%s]",
             piece.c_str(), piece.c_str());
    // front() and back() need a non-empty piece, which SplitSkippingEmpty ensures by dropping the
    // empty ones.
    const bool anchored_front = piece.front() == '^';
    const bool anchored_back = piece.back() == '$';
    RegExPattern entry;
    // Tested before the single anchors, or "^abc$" would become a prefix entry with a literal "$"
    // in its text. Here it is stored as "abc", and "^$" as an empty exact pattern that passes only
    // the empty subject.
    if (anchored_front && anchored_back && piece.size() >= 2) {
      entry = {REGEX_EXACT, piece.substr(1, piece.size() - 2)};
    } else if (anchored_front) {
      entry = {REGEX_PREFIX, piece.substr(1)};
    } else if (anchored_back) {
      entry = {REGEX_SUFFIX, piece.substr(0, piece.size() - 1)};
    } else {
      entry = {REGEX_CONTAINS, piece};
    }
    // Derived after the anchors are cut, so both forms are bare text under the same type. Doing it
    // once here spares matchRegExPattern the conversion for each subject.
    entry.single_backslash = SingleBackslashForm(entry.pattern);
    list.push_back(std::move(entry));
  }
  for (size_t i = 0; i < list.size(); ++i) {
    DebugLog(3,
             "[TRACKER] EventTrackerHelper::setupRegExWithPattern() - i[%d] regex_patterns[%s] "
             "type[%d]",
             static_cast<int>(i), list[i].pattern.c_str(), list[i].type);
  }
}

bool EventTrackerHelper::matchRegExPattern(bool is_processname, const char* subject) const {
  const std::vector<RegExPattern>& list =
      is_processname ? process_regex_patterns : file_regex_patterns;
  // An empty list means no restriction, not no match. A setting such as "||" has only empty
  // pieces, adds no entry and so leaves every subject passing.
  if (list.empty()) {
    return true;
  }
  // Folded once for the whole list; Passes folds only the pattern and relies on the subject being
  // lower case already.
  const std::string folded = AsciiLower(subject);
  for (const RegExPattern& entry : list) {
    if (Passes(entry.type, entry.pattern, folded) ||
        (entry.single_backslash && Passes(entry.type, *entry.single_backslash, folded))) {
      return true;
    }
  }
  return false;
}

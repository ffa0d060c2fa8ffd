#include "config/Configuration.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "common/DebugLog.h"
#include "platform/Platform.h"
#include "session/SessionState.h"
#include "session/StopBudget.h"

const char* const kConfigErrorCaption = "[ERROR] quillmark";

namespace {

// The reader takes at most 1023 characters at a time, line feed included, as a 1024-byte fgets
// buffer would; what is left of a longer line is read as the next piece.
constexpr size_t kPieceChars = 1023;

// MAXPROCESSES' range: below it a build would not fit; above it are more processes than the
// kernel has ids for.
constexpr unsigned kMinMaxProcesses = 1024;
constexpr unsigned kMaxMaxProcesses = 4194304;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The key of a line: its first run of characters other than blank and tab.
std::string KeyOf(const std::string& text, size_t begin, size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  size_t key_end = begin;
  while (key_end < end && !IsBlank(text[key_end])) ++key_end;
  return text.substr(begin, key_end - begin);
}

bool IsPasswordKeyText(const std::string& key) {
  static constexpr char kPassword[] = "password";
  if (key.size() != sizeof(kPassword) - 1) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(key[i])) != kPassword[i]) return false;
  }
  return true;
}

// Reads the whole file and returns its pieces. A UTF-8 byte-order mark at the start is no part of
// the first line. CR LF becomes LF first, as text-mode reading does before anything counts
// characters; a lone CR stays. A read error ends the file where it happened. A password line is
// one piece whatever its length: cut into pieces, its value would be read short and its rest
// taken (and logged) as lines of their own.
std::vector<std::string> ReadPieces(std::ifstream& in) {
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t first = raw.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
  std::string text;
  text.reserve(raw.size());
  for (size_t i = first; i < raw.size(); ++i) {
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    text.push_back(raw[i]);
  }
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = (end == std::string::npos) ? text.size() : end + 1;
    if (end - pos > kPieceChars &&
        (text[pos] == '#' || !IsPasswordKeyText(KeyOf(text, pos, end)))) {
      end = pos + kPieceChars;
    }
    pieces.emplace_back(text, pos, end - pos);
    pos = end;
  }
  return pieces;
}

// Splits one line (line feed removed) into key and value. Returns false for a line without a key.
bool SplitLine(const std::string& line, std::string& key, std::string& value) {
  size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  if (start == line.size()) return false;
  size_t end = start;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  key.assign(line, start, end - start);
  // Exactly one separator; everything after it, blanks included, is the value.
  value = (end < line.size()) ? line.substr(end + 1) : std::string();
  return true;
}

// LOGLEVEL: a whole number from 0; anything else is logged and leaves the earlier value.
void ReadLogLevel(const std::string& value, TrackerConfig& config) {
  errno = 0;
  char* end = nullptr;
  const long long level = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || end != value.c_str() + value.size() || errno != 0 || level < 0 ||
      level > INT32_MAX) {
    DebugLog(3,
             "[TRACKER] [ERROR] ImportConfiguration() - LOGLEVEL[%s] is not a whole number from 0, "
             "the level stays[%d]",
             value.c_str(), static_cast<int>(config.log_level.value_or(GetLogLevel())));
    return;
  }
  config.log_level = static_cast<int32_t>(level);
}

// MAXPROCESSES: a whole number in the range the kernel's process ids allow; anything else is
// logged and leaves the earlier value.
void ReadMaxProcesses(const std::string& value, TrackerConfig& config) {
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(value.c_str(), &end, 10);
  if (value.empty() || end != value.c_str() + value.size() || errno != 0 || n < kMinMaxProcesses ||
      n > kMaxMaxProcesses) {
    DebugLog(3,
             "[TRACKER] [ERROR] ImportConfiguration() - MAXPROCESSES[%s] is not a whole number "
             "from %u to %u; left out",
             value.c_str(), kMinMaxProcesses, kMaxMaxProcesses);
    return;
  }
  config.max_processes = static_cast<uint32_t>(n);
}

void ReadStopBudget(const std::string& value, TrackerConfig& config) {
  std::chrono::milliseconds budget{};
  if (StopBudget::ParseSeconds(value, &budget)) {
    config.stop_budget = budget;
    return;
  }
  const std::chrono::milliseconds kept = config.stop_budget.value_or(GetStopBudget().budget());
  DebugLog(3,
           "[TRACKER] [ERROR] ImportConfiguration() - STOPBUDGET takes whole seconds (0 to "
           "86400); kept[%lld] value[%s]",
           static_cast<long long>(kept.count() / 1000), value.c_str());
}

// Takes one line's value into `config`. False, with the user's message in *error, for a value
// that must stop the start-up.
bool ReadValue(const std::string& key, const std::string& value, TrackerConfig& config,
               std::string* error) {
  if (key == "LOGLEVEL") {
    ReadLogLevel(value, config);
  } else if (key == "SERVERURI") {
    config.server_uri = value;
  } else if (key == "NOTRACE") {
    config.notrace = value;
  } else if (key == "USERNAME") {
    config.username = value;
  } else if (key == "PASSWORD") {
    config.password = value;
  } else if (key == "STOPBUDGET") {
    ReadStopBudget(value, config);
  } else if (key == "MAXPROCESSES") {
    ReadMaxProcesses(value, config);
  } else if (key == "SOURCE") {
    // A wrong source name is no detail to run past: the user asked for a source and would get
    // another one without noticing.
    LiveSourceKind kind = LiveSourceKind::kEbpf;
    if (!ParseLiveSourceKind(value, &kind)) {
      DebugLog(3,
               "[TRACKER] [ERROR] ImportConfiguration() - SOURCE[%s] is neither ebpf nor fanotify",
               value.c_str());
      *error = "SOURCE takes ebpf or fanotify, not '" + value + "'";
      return false;
    }
    config.source = kind;
  }
  return true;
}

// What a first-time user needs to write the file: where it is looked for and what it holds.
constexpr char kConfigHint[] =
    "\n\ntracker.conf is read from the folder quillmark is started in, one setting a line:\n"
    "  SERVERURI http://127.0.0.1:8080   (the tracking server)\n"
    "  USERNAME alice                    (the account to sign in with;\n"
    "  PASSWORD ...                       without these two, the page asks)";

// The file as the user finds it: the working folder and the name, or the name alone when the
// folder cannot be had.
std::string WherePath(const std::string& filepath) {
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return filepath;
    cwd.resize(cwd.size() * 2);
  }
  return std::string(cwd.data()) + "/" + filepath;
}

}  // namespace

bool IsPasswordKey(const std::string& key) {
  return IsPasswordKeyText(key);
}

std::optional<std::vector<std::string>> ReadConfigPieces(const std::string& filepath) {
  std::ifstream in(filepath, std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  return ReadPieces(in);
}

ConfigResult ReadConfiguration(const std::string& filepath, bool check_admin) {
  if (check_admin && !platform::IsUserAnAdmin()) {
    return {ConfigStatus::kNotAdministrator, "This program should run as administrator.", {}};
  }

  std::ifstream in(filepath, std::ios::binary);
  if (!in.is_open()) {
    DebugLog(3, "[TRACKER] [ERROR] ImportConfiguration() - file open failed [%s]",
             filepath.c_str());
    return {ConfigStatus::kFileMissing,
            "Config file not found [" + WherePath(filepath) + "]" + kConfigHint,
            {}};
  }

  ConfigResult result;
  for (std::string& line : ReadPieces(in)) {
    if (line[0] == '#') continue;
    if (line.back() == '\n') line.pop_back();
    if (line.empty()) continue;
    std::string key;
    std::string value;
    if (!SplitLine(line, key, value)) continue;

    // The password never reaches the log: its line shows the key alone. A key that differs from
    // PASSWORD only in case sets nothing, but is no less likely to hold a password.
    const bool secret = IsPasswordKeyText(key);
    DebugLog(3, "[TRACKER] ImportConfiguration() - filepath[%s] len[%d] buffer[%s]",
             filepath.c_str(), static_cast<int>(line.size()), secret ? key.c_str() : line.c_str());
    if (secret) {
      DebugLog(3, "[TRACKER] ImportConfiguration() - key[%s]", key.c_str());
    } else {
      DebugLog(3, "[TRACKER] ImportConfiguration() - key[%s] value[%s]", key.c_str(),
               value.c_str());
    }
    std::string error;
    if (!ReadValue(key, value, result.config, &error)) {
      return {ConfigStatus::kBadValue,
              "Invalid setting in tracker.conf [" + WherePath(filepath) + "]: " + error,
              {}};
    }
  }
  return result;
}

void ApplyConfiguration(const TrackerConfig& config, std::optional<int32_t> command_line_level) {
  {
    SessionState& session = GetSessionState();
    std::lock_guard<std::mutex> lock(session.mutex);
    if (config.server_uri) session.server_uri = *config.server_uri;
    if (config.username) session.username = *config.username;
    if (config.password) session.password = *config.password;
  }
  if (config.stop_budget) GetStopBudget().set_budget(*config.stop_budget);
  if (config.log_level) {
    if (command_line_level) {
      DebugLog(3,
               "[TRACKER] ImportConfiguration() - LOGLEVEL[%d] ignored: the command line's "
               "level[%d]",
               static_cast<int>(*config.log_level), static_cast<int>(*command_line_level));
    } else {
      SetLogLevel(*config.log_level);
    }
  }
}

TrackerConfig ImportConfiguration(const std::string& filepath) {
  ConfigResult result = ReadConfiguration(filepath, true);
  if (result.status == ConfigStatus::kOk) return result.config;
  FlushDebugLog();  // the log lines that explain the failure come before the message
  platform::ShowMessageBox(result.message, kConfigErrorCaption);
  std::exit(1);
}

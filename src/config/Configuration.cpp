#include "config/Configuration.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "common/DebugLog.h"
#include "eventlog/TextConvert.h"
#include "platform/FilePath.h"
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

constexpr char kUtf16LeMark[] = "\xFF\xFE";
constexpr char kUtf16BeMark[] = "\xFE\xFF";

// What to do about a file that is not text, after what is wrong with it.
constexpr char kSaveAsText[] = "; save it as UTF-8, or as UTF-16 with its byte-order mark";

// The 1-based number of the line that the text's first `at` characters end in.
size_t LineAt(const std::string& text, size_t at) {
  size_t line = 1;
  for (size_t i = 0; i < at && i < text.size(); ++i) line += text[i] == '\n' ? 1 : 0;
  return line;
}

// The file's bytes as UTF-8 text: UTF-8 as it stands, its byte-order mark left out, or UTF-16 of
// either byte order with its mark (Notepad's "Unicode", PowerShell 5's redirection), converted.
// False, with what is wrong in `why`, for bytes that are no text: a NUL byte (UTF-16 without its
// mark reads so; its keys would be read as garbage and nothing set), bytes that are not UTF-8,
// UTF-16 with half a character at its end or a surrogate without its partner. `why` names a line,
// never its text, which may be a password's.
bool DecodeText(const std::string& raw, std::string& text, std::string& why) {
  // A NUL first: UTF-16 without its mark is told by it, though it is also no UTF-8.
  auto holds_nul = [&why](const std::string& decoded) {
    const size_t nul = decoded.find('\0');
    if (nul == std::string::npos) return false;
    why = "line " + std::to_string(LineAt(decoded, nul)) +
          " holds a NUL character, which no text file holds (UTF-16 is read only with its "
          "byte-order mark)";
    return true;
  };
  const bool little = raw.compare(0, 2, kUtf16LeMark) == 0;
  if (little || raw.compare(0, 2, kUtf16BeMark) == 0) {
    if (raw.size() % 2 != 0) {
      why = "its UTF-16 text ends in half a character";
      return false;
    }
    const std::u16string units = Utf16FromBytes(raw.data() + 2, raw.size() - 2, little);
    text.clear();
    text.reserve(units.size());
    size_t line = 1;
    for (size_t pos = 0; pos < units.size(); ++line) {
      size_t end = units.find(u'\n', pos);
      end = end == std::u16string::npos ? units.size() : end + 1;
      if (!AppendWellFormedUtf16AsUtf8(units.data() + pos, units.data() + end, text)) {
        why = "line " + std::to_string(line) + " holds half of a UTF-16 surrogate pair";
        return false;
      }
      pos = end;
    }
    if (holds_nul(text)) return false;
  } else {
    const size_t first = raw.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
    text.assign(raw, first, std::string::npos);
    if (holds_nul(text)) return false;
    std::u16string scratch;
    size_t line = 1;
    for (size_t pos = 0; pos < text.size(); ++line) {
      size_t end = text.find('\n', pos);
      end = end == std::string::npos ? text.size() : end + 1;
      if (!Utf8ToUtf16(text.data() + pos, end - pos, scratch)) {
        why = "line " + std::to_string(line) + " is not UTF-8";
        return false;
      }
      pos = end;
    }
  }
  return true;
}

// The file's pieces. CR LF becomes LF first, as text-mode reading does before anything counts
// characters; a lone CR stays. A password line is one piece whatever its length: cut into pieces,
// its value would be read short and its rest taken (and logged) as lines of their own.
std::vector<std::string> SplitPieces(const std::string& decoded) {
  std::string text;
  text.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] == '\r' && i + 1 < decoded.size() && decoded[i + 1] == '\n') continue;
    text.push_back(decoded[i]);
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

// Reads the whole file (a read error ends it where it happened) and decodes it.
bool ReadText(std::ifstream& in, std::string& text, std::string& why) {
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return DecodeText(raw, text, why);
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

// SERVERURI: paths are appended to it ("/tracker/..."), so a trailing slash would make them begin
// with two, which servers answer 404. It is dropped, and the change logged.
void ReadServerUri(const std::string& value, TrackerConfig& config) {
  size_t end = value.size();
  while (end > 0 && value[end - 1] == '/') --end;
  config.server_uri = value.substr(0, end);
  if (end != value.size()) {
    DebugLog(3, "[TRACKER] ImportConfiguration() - SERVERURI[%s] trailing slash dropped: [%s]",
             value.c_str(), config.server_uri->c_str());
  }
}

// A size: digits, then nothing (bytes) or one of K, M, G (powers of 1024).
bool ParseSize(const std::string& value, uint64_t* bytes) {
  size_t digits = 0;
  while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
  // Ten digits times 2^30 still fit in 64 bits.
  if (digits == 0 || digits > 10 || value.size() - digits > 1) return false;
  uint64_t n = std::strtoull(value.substr(0, digits).c_str(), nullptr, 10);
  if (digits < value.size()) {
    switch (std::toupper(static_cast<unsigned char>(value[digits]))) {
      case 'G':
        n *= 1024;
        [[fallthrough]];
      case 'M':
        n *= 1024;
        [[fallthrough]];
      case 'K':
        n *= 1024;
        break;
      default:
        return false;
    }
  }
  *bytes = n;
  return true;
}

// Takes one line's value into `config`. False, with the user's message in *error, for a value
// that must stop the start-up.
bool ReadValue(const std::string& key, const std::string& value, TrackerConfig& config,
               std::string* error) {
  if (key == "LOGLEVEL") {
    ReadLogLevel(value, config);
  } else if (key == "SERVERURI") {
    ReadServerUri(value, config);
  } else if (key == "NOTRACE") {
    config.notrace = value;
  } else if (key == "USERNAME") {
    config.username = value;
  } else if (key == "PASSWORD") {
    config.password = value;
  } else if (key == "STOPBUDGET") {
    ReadStopBudget(value, config);
  } else if (key == "SPOOLLIMIT") {
    uint64_t bytes = 0;
    if (!ParseSize(value, &bytes)) {
      DebugLog(3, "[TRACKER] [ERROR] ImportConfiguration() - SPOOLLIMIT[%s] is no size",
               value.c_str());
      *error = "SPOOLLIMIT takes a size such as 512M (bytes, or K, M or G), not '" + value + "'";
      return false;
    }
    config.spool_limit = bytes;
  } else if (key == "MAXPROCESSES") {
    ReadMaxProcesses(value, config);
  } else if (key == "PROCESS") {
    config.process_pattern = value;
  } else if (key == "PATHS") {
    config.path_pattern = value;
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
  if (platform::NativePath(filepath).is_absolute()) return filepath;
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  if (error) return filepath;
  return platform::Utf8Path(cwd) + "/" + filepath;
}

}  // namespace

bool IsPasswordKey(const std::string& key) {
  return IsPasswordKeyText(key);
}

std::optional<std::vector<std::string>> ReadConfigPieces(const std::string& filepath,
                                                         std::string* not_text) {
  std::ifstream in(platform::NativePath(filepath), std::ios::binary);
  if (!in.is_open()) return std::nullopt;
  std::string text;
  std::string why;
  if (!ReadText(in, text, why)) {
    if (not_text != nullptr) *not_text = why;
    return std::nullopt;
  }
  return SplitPieces(text);
}

ConfigResult ReadConfiguration(const std::string& filepath, bool check_admin) {
  if (check_admin && !platform::IsUserAnAdmin()) {
    return {ConfigStatus::kNotAdministrator, "This program should run as administrator.", {}};
  }

  std::ifstream in(platform::NativePath(filepath), std::ios::binary);
  if (!in.is_open()) {
    DebugLog(3, "[TRACKER] [ERROR] ImportConfiguration() - file open failed [%s]",
             filepath.c_str());
    return {ConfigStatus::kFileMissing,
            "Config file not found [" + WherePath(filepath) + "]" + kConfigHint,
            {}};
  }

  std::string text;
  std::string why;
  if (!ReadText(in, text, why)) {
    DebugLog(3, "[TRACKER] [ERROR] ImportConfiguration() - not a text file [%s]: %s",
             filepath.c_str(), why.c_str());
    return {ConfigStatus::kNotText,
            "Config file is not text [" + WherePath(filepath) + "]: " + why + kSaveAsText,
            {}};
  }

  ConfigResult result;
  for (std::string& line : SplitPieces(text)) {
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

// The configuration file tracker.conf: the administrator check and the start-up read of the
// server address, the credentials, the no-trace list and the stop's time budget (STOPBUDGET,
// whole seconds; see StopBudget).
//
// Runs once, on the main thread, before any thread of the tracker but the log's writer exists.
// The values it stores (SessionState's server_uri, username, password, and notrace_str) are read
// later from other threads; notrace_str is never written again after this point, SessionState's
// texts are guarded by its own mutex.
//
// File format, one setting a line: the key is the first run of characters other than blank and
// tab (leading blanks and tabs are skipped), then exactly one blank or tab, then the value verbatim
// up to the line end (further blanks belong to it). A line whose first character is '#' is a
// comment; "  #" is not. Keys are case-sensitive; a repeated key overrides; unknown keys (REGEX
// among them, which the filters read at each run) are ignored. Lines are read in pieces of at most
// 1023 characters; the rest of a longer line counts as a line of its own, except for a line whose
// key is "password" in any case, which is read whole. CR LF ends a line as LF does; a UTF-8
// byte-order mark at the start of the file is skipped. The value of a key spelled "password" in
// any case never appears in the log. LOGLEVEL sets the log threshold (a whole number from 0)
// unless the command line gave one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Comma-separated executable names never to be traced: absent until a NOTRACE line is read.
// Written by ReadConfiguration (main thread, before any tracking run); read by the
// EventTrackerHelper constructor at the start of each run. Tests may set it between runs.
extern std::optional<std::string> notrace_str;

// The log threshold given on the command line (--log-level), which a LOGLEVEL line does not
// change. Set by the program entry before the configuration is read; tests may set it between
// reads.
extern std::optional<int32_t> loglevel_cmdline;

// The two start-up failures and the texts the user is shown for them.
enum class ConfigStatus {
  kOk,
  kNotAdministrator,  // message "This program should run as administrator."
  kFileMissing,       // message "Config file not found [<working folder>/<file>]" and what the
                      // file holds
};

struct ConfigResult {
  ConfigStatus status = ConfigStatus::kOk;
  std::string message;  // the message box text; empty for kOk
};

// The reader of the file format above, for every reader of tracker.conf: the file's pieces in
// order (at most 1023 characters each, a password line whole, line feeds kept, CR LF read as LF,
// a byte-order mark at the start skipped). Nullopt when the file cannot be opened.
std::optional<std::vector<std::string>> ReadConfigPieces(const std::string& filepath);
// Whether `key` is "password" in any spelling of case: its value is a secret, never logged.
bool IsPasswordKey(const std::string& key);

// The message box caption of both failures.
extern const char* const kConfigErrorCaption;  // "[ERROR] quillmark"

// Checks administrator rights (when check_admin is true) and reads `filepath`, storing what it
// finds. Returns the failure instead of ending the process, so that the headless tracker can choose
// its own exit code. A failure stores nothing; an administrator failure does not open the file.
ConfigResult ReadConfiguration(const std::string& filepath, bool check_admin);

// The window's start-up: ReadConfiguration with the administrator check; on failure shows the
// message box (platform::ShowMessageBox, caption "[ERROR] quillmark") and ends the process with
// exit code 1 once it is dismissed. Returns only on success.
void ImportConfiguration(const std::string& filepath);

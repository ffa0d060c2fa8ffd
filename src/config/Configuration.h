// The configuration file tracker.conf: the administrator check and the one start-up read of
// every setting the file holds, into one TrackerConfig value; and the reader of the file's lines
// that the command-line pattern records (REGEX) use at each run.
//
// ReadConfiguration only reads: it stores nothing. The program entry (the window's and the
// headless tracker's) applies the value: ApplyConfiguration for the session's address and
// credentials, the stop's time budget and the log threshold; the no-trace list goes to each
// tracking run, the live source to the choice of the run's source.
//
// File format, one setting a line: the key is the first run of characters other than blank and
// tab (leading blanks and tabs are skipped), then exactly one blank or tab, then the value verbatim
// up to the line end (further blanks belong to it). A line whose first character is '#' is a
// comment; "  #" is not. Keys are case-sensitive; a repeated key overrides; unknown keys (REGEX
// among them, which the filters read at each run) are ignored. Lines are read in pieces of at most
// 1023 characters; the rest of a longer line counts as a line of its own, except for a line whose
// key is "password" in any case, which is read whole. CR LF ends a line as LF does. The file is
// UTF-8 (a byte-order mark at its start is skipped) or UTF-16 of either byte order with its
// byte-order mark, as Windows editors save "Unicode"; anything else (a NUL byte, which is what
// UTF-16 without its mark shows, or bytes that are not UTF-8) is not read at all: a start-up
// fails naming the file. The value of a key spelled "password" in any case never appears in the
// log.
//
// Keys: SERVERURI, USERNAME, PASSWORD, NOTRACE (comma-separated executable names never traced),
// STOPBUDGET (whole seconds, 0 to 86400; see StopBudget), LOGLEVEL (the log threshold, a whole
// number from 0; the command line's --log-level stands over it), SOURCE (the live source on
// Linux, "ebpf" or "fanotify", named outright: it runs or the run fails; without the key a run
// takes eBPF where it can load and fanotify otherwise; the headless tracker's --source stands
// over it), SPOOLLIMIT (the spool file's size limit: a whole number of bytes, or of KiB, MiB or
// GiB with a K, M or G after it; 0: no limit), MAXPROCESSES (how many processes the eBPF
// source's kernel tables follow at once, a whole number from 1024 to 4194304), PROCESS and
// PATHS (the Windows service's process-name and path patterns, as --process and --paths take
// them). A STOPBUDGET,
// LOGLEVEL or MAXPROCESSES value that does not read is logged and left out; a SOURCE value
// other than the two names, or a SPOOLLIMIT that does not read, fails the start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/LiveSourceKind.h"

// What tracker.conf sets. A key the file does not hold (or, for STOPBUDGET and LOGLEVEL, holds
// with a value that does not read) is absent: what it would set is left as it was. A plain value,
// copied freely; the password is in it in the clear, since every login sends it.
struct TrackerConfig {
  std::optional<std::string> server_uri;  // SERVERURI, trailing slashes dropped
  std::optional<std::string> username;    // USERNAME
  std::optional<std::string> password;    // PASSWORD
  std::optional<std::string> notrace;     // NOTRACE, as written: comma-separated names
  std::optional<std::chrono::milliseconds> stop_budget;  // STOPBUDGET
  std::optional<int32_t> log_level;                      // LOGLEVEL
  std::optional<LiveSourceKind> source;                  // SOURCE
  std::optional<uint64_t> spool_limit;                   // SPOOLLIMIT, in bytes (0: none)
  std::optional<uint32_t> max_processes;                 // MAXPROCESSES
  std::optional<std::string> process_pattern;            // PROCESS (the Windows service's)
  std::optional<std::string> path_pattern;               // PATHS (the Windows service's)
};

// The start-up failures and the texts the user is shown for them.
enum class ConfigStatus {
  kOk,
  kNotAdministrator,  // message "This program should run as administrator."
  kFileMissing,       // message "Config file not found [<working folder>/<file>]" and what the
                      // file holds
  kBadValue,          // message "Invalid setting in tracker.conf [<working folder>/<file>]: ..."
                      // naming the key, the value and the values it takes
  kNotText,           // message "Config file is not text [<working folder>/<file>]: ..." naming
                      // the line at fault and how to save the file
};

struct ConfigResult {
  ConfigStatus status = ConfigStatus::kOk;
  std::string message;   // the message box text; empty for kOk
  TrackerConfig config;  // what the file sets; empty unless kOk
};

// The reader of the file format above, for every reader of tracker.conf: the file's pieces in
// order, in UTF-8 (at most 1023 characters each, a password line whole, line feeds kept, CR LF
// read as LF, a byte-order mark at the start skipped). Nullopt when the file cannot be opened, or
// when it is not text: then *not_text (when given) says what is wrong, naming a line but never
// its text; it is left alone for a file that cannot be opened.
std::optional<std::vector<std::string>> ReadConfigPieces(const std::string& filepath,
                                                         std::string* not_text = nullptr);
// Whether `key` is "password" in any spelling of case: its value is a secret, never logged.
bool IsPasswordKey(const std::string& key);

// The message box caption of both failures.
extern const char* const kConfigErrorCaption;  // "[ERROR] quillmark"

// Checks administrator rights (when check_admin is true) and reads `filepath` into the result's
// config, logging each line (a password line without its value) at the threshold in force: the
// file's LOGLEVEL counts only once applied. Stores nothing anywhere else.
// Returns the failure instead of ending the process, so that each entry chooses how to tell the
// user; an administrator failure does not open the file. Main thread, at start-up.
ConfigResult ReadConfiguration(const std::string& filepath, bool check_admin);

// Applies the start-up settings of `config`: SessionState's server address, user name and
// password (each only when the file set it), the stop's time budget, and the log threshold unless
// the command line gave one (`command_line_level`; a LOGLEVEL line is then logged as ignored).
// Main thread, before any tracking run.
void ApplyConfiguration(const TrackerConfig& config, std::optional<int32_t> command_line_level);

// ReadConfiguration with the administrator check; on failure shows the message box
// (platform::ShowMessageBox, caption "[ERROR] quillmark") and ends the process with exit code 1
// once it is dismissed. Returns the configuration only on success.
TrackerConfig ImportConfiguration(const std::string& filepath);

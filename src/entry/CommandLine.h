// The command line of the quillmark executable: which mode to run, and the options of the
// headless tracker. Parsing only; nothing is run, printed or read here.
//
//   quillmark [--log-level N] [window options]   the tracker window (options are the window's)
//   quillmark --headless --process PATTERN [--paths PATTERN] [--events FILE]
//             [--print-records | --spool-only] [--sid N] [--log-level N]
//             [--source ebpf|fanotify] [--config FILE] [--spool-dir DIR]
//   quillmark --help | --version
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "eventlog/LiveSourceKind.h"

struct HeadlessOptions {
  std::string process_pattern;             // --process, required; may be empty
  std::string path_pattern;                // --paths; empty: no path patterns
  std::optional<std::string> events_file;  // --events: replay this file instead of the live source
  bool print_records = false;              // --print-records: records to stdout, no server at all
  std::optional<int32_t> sid;              // --sid: the sid records carry
  std::optional<LiveSourceKind> source;    // --source: the live source asked for; absent:
                                           // tracker.conf's SOURCE, else eBPF
  bool spool_only = false;                 // --spool-only: no sign-in, no upload; every record
                                           // goes to the spool for a later run to send
  std::string config_file = "tracker.conf";  // --config: the configuration file
  std::string spool_dir;                     // --spool-dir: where the spool lives; empty: the
                                             // working directory
};

class CommandLine {
 public:
  enum class Mode { kWindow, kHeadless, kHelp, kVersion, kUsageError };

  static CommandLine Parse(int argc, char** argv);

  // The usage text printed by --help and after a usage error.
  static const char* Usage();

  Mode mode = Mode::kWindow;
  std::string error;  // kUsageError: what was wrong, one line without a line end
  HeadlessOptions headless;
  std::optional<int32_t> log_level;  // --log-level, in either mode: the log threshold
  // kWindow: the command line without the options read here (--log-level), for the window to
  // parse; argv[0] first, nullptr last. The texts are argv's own.
  std::vector<char*> window_args;
};

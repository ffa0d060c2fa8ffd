/*
 * Turns argv into one CommandLine value without printing or exiting; a problem comes back as mode
 * kUsageError with its text. Parse first looks for an exact --headless, which picks one of two
 * readers. Without it, a hand-written loop takes out --log-level and passes the other arguments on
 * in their order; with it, getopt_long reads the arguments against kLongOptions, and the checks
 * that span several options follow its loop. Both readers return at the first error, help or
 * version request they meet, and both use the same number helpers, so a log level obeys one rule
 * in either mode.
 */
#include "entry/CommandLine.h"

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: quillmark [--url=ADDRESS] [--log-level N]\n"
    "       quillmark --headless --process PATTERN [--paths PATTERN] [--events FILE]\n"
    "                 [--print-records | --spool-only] [--sid N] [--log-level N]\n"
    "                 [--source ebpf|fanotify] [--config FILE] [--spool-dir DIR]\n"
    "       quillmark --help | --version\n"
    "\n"
    "Without --headless, quillmark opens its tracker window on the web app of the server named\n"
    "in tracker.conf (or ADDRESS). It exits with status 0 once its last window has closed, 1\n"
    "when start-up fails (no administrator rights, tracker.conf missing, no display), 2 for an\n"
    "unknown option.\n"
    "\n"
    "  --log-level N      the diagnostic log's threshold: 0 nothing, 1 upload summaries and\n"
    "                     errors, 2 also process creations and exits, 3 every line (the\n"
    "                     default); stands over LOGLEVEL in tracker.conf\n"
    "\n"
    "The headless tracker runs one tracking run without a window. It reads tracker.conf from\n"
    "the working directory (the file must exist; it may be empty) and writes its diagnostic log\n"
    "to standard error. It uploads the records to SERVERURI, signed in with USERNAME and\n"
    "PASSWORD from tracker.conf; without them it does not start (unless --sid, --spool-only or\n"
    "--print-records is given).\n"
    "  --process PATTERN  process-name patterns that start a traced tree, '|'-separated\n"
    "                     (^name, name$, ^name$, name); required, may be empty (every process).\n"
    "                     They match programs across the whole machine, so anchor\n"
    "                     them: ^make$ rather than make, which cmake matches too\n"
    "  --paths PATTERN    path patterns of the file accesses to record; absent or empty: all.\n"
    "                     They meet a path as the program named it, so C:\\src matches\n"
    "                     C:\\src\\main.c; a pattern written with doubled backslashes\n"
    "                     (C:\\\\src) also counts with each \\\\ read as one \\\n"
    "                     (tracker.conf's REGEX records read backslashes the same way)\n"
    "  --events FILE      replay the rendered Security events of FILE instead of reading the\n"
    "                     live source; the run ends after the last event\n"
    "  --print-records    write each record to standard output, one a line, in queue order;\n"
    "                     no login, no upload, no spool\n"
    "  --spool-only       no sign-in and no upload: every record goes to the spool, for a\n"
    "                     later run with credentials to send\n"
    "  --sid N            the session id the records carry, a whole number from 0 (default:\n"
    "                     0, or the login's): to add the records to a run already on the\n"
    "                     server; without credentials, for a server that takes uploads\n"
    "                     without sign-in\n"
    "  --config FILE      the configuration file (default: tracker.conf in the working\n"
    "                     directory), e.g. /etc/quillmark/tracker.conf\n"
    "  --spool-dir DIR    where the spool file_log.txt is kept (default: the working directory)\n"
    "  --source SOURCE    the live source: ebpf (kernel programs that follow the traced trees\n"
    "                     and see each file under the name it had) or fanotify (process\n"
    "                     notifications and filesystem-wide file-access notices); without\n"
    "                     it, tracker.conf's SOURCE, else ebpf. Where eBPF cannot load (no\n"
    "                     BTF, no privileges for it, an old kernel) the fanotify source runs,\n"
    "                     unless ebpf was named here or in SOURCE; the log says which source\n"
    "                     runs and why\n"
    "A live run (without --events) needs CAP_SYS_ADMIN and CAP_NET_ADMIN and ends on SIGINT or\n"
    "SIGTERM; it then takes itself down and delivers every queued record. A line on standard\n"
    "error says when tracing has started (source, file hook, patterns): programs started\n"
    "before it are not traced.\n"
    "\n"
    "The run ends with a one-line summary on standard error: processes traced, file records,\n"
    "and records sent, spooled and lost.\n"
    "\n"
    "Exit status: 0 after a complete run, 1 when start-up fails (no administrator rights for\n"
    "the live source, tracker.conf or the events file missing), 2 for a usage error, 3 when\n"
    "records were lost: they could be neither delivered nor written to the spool (its\n"
    "filesystem full, say); the log and the summary say how many.\n";

// Numbering starts at 1000 so that no id equals a character code: getopt_long returns characters
// such as 'h', ':' and '?' through the same int, and Parse tells an unknown short option from a
// long one by comparing with kOptHeadless, which must stay the smallest.
enum OptionId {
  kOptHeadless = 1000,
  kOptProcess,
  kOptPaths,
  kOptEvents,
  kOptPrint,
  kOptSid,
  kOptLogLevel,
  kOptSource,
  kOptSpoolOnly,
  kOptConfig,
  kOptSpoolDir,
  kOptHelp,
  kOptVersion
};

// A new headless option needs an id above, a row here, a case in Parse and its name in the list
// that the window branch refuses. The row of nulls ends the table for getopt_long, which also
// accepts an unambiguous prefix: --proc is read as --process.
const struct option kLongOptions[] = {
    {"headless", no_argument, nullptr, kOptHeadless},
    {"process", required_argument, nullptr, kOptProcess},
    {"paths", required_argument, nullptr, kOptPaths},
    {"events", required_argument, nullptr, kOptEvents},
    {"print-records", no_argument, nullptr, kOptPrint},
    {"sid", required_argument, nullptr, kOptSid},
    {"log-level", required_argument, nullptr, kOptLogLevel},
    {"source", required_argument, nullptr, kOptSource},
    {"spool-only", no_argument, nullptr, kOptSpoolOnly},
    {"config", required_argument, nullptr, kOptConfig},
    {"spool-dir", required_argument, nullptr, kOptSpoolDir},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// Reads a whole decimal number and leaves `out` alone on failure. The value is parsed as long long
// first, so 2147483648 is seen to be out of range rather than wrapped; a number too long even for
// that sets errno, which is why errno is cleared beforehand. For "12x" the parse stops at the x,
// so the text is refused.
bool ParseInt32(const char* text, int32_t& out) {
  if (*text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  long long value = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

// Levels below 0 would mean the same as 0; they are refused as typing errors.
bool ParseLogLevel(const char* text, std::optional<int32_t>& level) {
  int32_t value = 0;
  if (!ParseInt32(text, value) || value < 0) return false;
  level = value;
  return true;
}

CommandLine UsageError(std::string error) {
  CommandLine cl;
  cl.mode = CommandLine::Mode::kUsageError;
  cl.error = std::move(error);
  return cl;
}

CommandLine LogLevelError(const char* text) {
  return UsageError(std::string("--log-level needs a whole number from 0, not '") + text + "'");
}

// Is `arg` the long option `name`, written whole ("--name" or "--name=...")?
bool IsOption(const char* arg, const char* name) {
  // The character after the name decides: --sid and --sid=5 match --sid, while --sidx does not.
  // Equal first n characters mean that arg[n] is at worst the closing null, so reading it stays in
  // bounds.
  size_t n = std::strlen(name);
  return std::strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

}  // namespace

const char* CommandLine::Usage() {
  return kUsage;
}

CommandLine CommandLine::Parse(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    // After "--" a --headless is an ordinary argument and does not change the mode.
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--headless") == 0) headless = true;
  }

  if (!headless) {
    // The window parses its own options; only help, version, the log level and the headless
    // tracker's options are ours to answer here.
    CommandLine window;
    window.window_args.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
      const char* arg = argv[i];
      if (std::strcmp(arg, "--") == 0) {
        // The "--" itself goes along, so that the window's parser also stops reading options
        // there.
        window.window_args.insert(window.window_args.end(), argv + i, argv + argc);
        break;
      }
      if (std::strcmp(arg, "--log-level") == 0) {
        if (i + 1 == argc) return UsageError("--log-level needs a value");
        // The increment takes the value out of the window's arguments too, and it happens before
        // argv[i] is used for the error text. From "--log-level 2 --url=A" only --url=A is passed
        // on.
        if (!ParseLogLevel(argv[++i], window.log_level)) return LogLevelError(argv[i]);
        continue;
      }
      if (IsOption(arg, "--log-level")) {
        // This skips the equals sign as well; "--log-level=" leaves an empty text, which
        // ParseInt32 refuses.
        const char* value = arg + std::strlen("--log-level=");
        if (!ParseLogLevel(value, window.log_level)) return LogLevelError(value);
        continue;
      }
      window.window_args.push_back(argv[i]);
      if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
        CommandLine cl;
        cl.mode = Mode::kHelp;
        return cl;
      }
      if (std::strcmp(arg, "--version") == 0) {
        CommandLine cl;
        cl.mode = Mode::kVersion;
        return cl;
      }
      // Refusing these here tells the user that --headless was forgotten, instead of opening a
      // window that was not wanted. Other unknown options are passed on for the window to judge.
      for (const char* name : {"--process", "--paths", "--events", "--print-records", "--sid",
                               "--source", "--spool-only", "--config", "--spool-dir"}) {
        if (IsOption(arg, name)) return UsageError(std::string(name) + " needs --headless");
      }
    }
    window.window_args.push_back(nullptr);
    return window;
  }

  // getopt_long keeps global state; reset it so that a second parse (tests) starts afresh.
  std::vector<char*> args(argv, argv + argc);
  // Mirrors argv's own layout, in which a null pointer follows the last argument. Only the
  // pointers are copied; the texts are still argv's.
  args.push_back(nullptr);
  // With glibc, 0 rather than 1 makes getopt_long set up its hidden state again, including its
  // place inside a group of short options.
  optind = 0;
  // Keeps getopt_long from writing its own messages to standard error; the cases below word the
  // errors.
  opterr = 0;
  CommandLine cl;
  cl.mode = Mode::kHeadless;
  bool have_process = false;
  for (;;) {
    int index = 0;
    // In "+:h" the plus stops the scan at the first argument that is no option, the colon makes a
    // missing value come back as ':' instead of '?', and h is the one short option.
    int c = getopt_long(argc, args.data(), "+:h", kLongOptions, &index);
    if (c == -1) break;
    switch (c) {
      case kOptHeadless:
        break;
      case kOptProcess:
        cl.headless.process_pattern = optarg;
        // An empty pattern is allowed and means every process, so the pattern itself cannot show
        // whether the option was given. When an option is repeated, the last value stands.
        have_process = true;
        break;
      case kOptPaths:
        cl.headless.path_pattern = optarg;
        break;
      case kOptEvents:
        if (*optarg == '\0') return UsageError("--events needs a file name");
        cl.headless.events_file = optarg;
        break;
      case kOptPrint:
        cl.headless.print_records = true;
        break;
      case kOptSid: {
        // Session ids the server hands out are positive, and 0 stands for none: a negative one
        // would be stamped on every record and refused with its batch.
        int32_t sid = 0;
        if (!ParseInt32(optarg, sid) || sid < 0) {
          return UsageError(std::string("--sid needs a whole number from 0, not '") + optarg + "'");
        }
        cl.headless.sid = sid;
        break;
      }
      case kOptLogLevel:
        if (!ParseLogLevel(optarg, cl.log_level)) return LogLevelError(optarg);
        break;
      case kOptSource: {
        // The starting value is never used as a default: the kind is stored only after the parse
        // succeeds, and `source` otherwise stays empty so that tracker.conf can decide.
        LiveSourceKind kind = LiveSourceKind::kEbpf;
        if (!ParseLiveSourceKind(optarg, &kind))
          return UsageError(std::string("--source needs ebpf or fanotify, not '") + optarg + "'");
        cl.headless.source = kind;
        break;
      }
      case kOptSpoolOnly:
        cl.headless.spool_only = true;
        break;
      case kOptConfig:
        if (*optarg == '\0') return UsageError("--config needs a file name");
        cl.headless.config_file = optarg;
        break;
      case kOptSpoolDir:
        if (*optarg == '\0') return UsageError("--spool-dir needs a directory");
        cl.headless.spool_dir = optarg;
        break;
      case 'h':
      case kOptHelp: {
        // A fresh object drops the options read so far, so the caller sees only the mode.
        CommandLine help;
        help.mode = Mode::kHelp;
        return help;
      }
      case kOptVersion: {
        CommandLine version;
        version.mode = Mode::kVersion;
        return version;
      }
      case ':':
        // getopt_long has already moved past the option that lacks its value, so the option is the
        // argument before optind.
        return UsageError(std::string(args[optind - 1]) + " needs a value");
      default:
        // For an unknown short option optopt holds its character, and optind may not have moved
        // yet if more letters follow in the same argument, so the message uses the character. An
        // unknown long option leaves 0, and a known one given a value it does not take, as in
        // --headless=1, leaves its id of 1000 or more; both are reported by their whole text.
        if (optopt != 0 && optopt < kOptHeadless) {
          return UsageError(std::string("unknown option '-") + static_cast<char>(optopt) + "'");
        }
        return UsageError(std::string("unknown option '") + args[optind - 1] + "'");
    }
  }
  // The plus in the option string leaves optind at the first argument that is no option, so
  // anything remaining here is an error.
  if (optind < argc) return UsageError(std::string("unexpected argument '") + args[optind] + "'");
  if (!have_process) return UsageError("--headless needs --process PATTERN");
  // Tested after the loop, so the order in which the two were given does not matter.
  if (cl.headless.spool_only && cl.headless.print_records)
    return UsageError("--spool-only and --print-records exclude each other");
  return cl;
}

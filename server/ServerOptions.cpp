/*
 * Turns the command line into a ServerOptions, or into a one-line error. Parse walks the arguments
 * once from left to right and collects values in a local copy, with ParseNumber and ParseListen
 * checking the numeric and address values. The copy reaches the caller's object only on success,
 * so a failed parse leaves that object as it was. Rules that span several options are checked
 * after the loop, because options may come in any order.
 */
#include "ServerOptions.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace {

// Accepts only decimal text that is consumed to its last character and lies in low..high: "10s"
// stops at the "s" and fails, as do empty text, a leading space or "+", and a number too big for
// int64_t. *out may have been written even when the result is false, so callers use it only after
// true.
bool ParseNumber(const std::string& text, int64_t low, int64_t high, int64_t* out) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && ptr == text.data() + text.size() && *out >= low && *out <= high;
}

// HOST:PORT, with an IPv6 host in brackets ([::1]:8080).
bool ParseListen(const std::string& value, std::string* host, int* port) {
  // Splitting at the last colon keeps the colons of an IPv6 host together: "[::1]:8080" gives
  // "[::1]" and "8080". A colon at position 0 means there is no host, and is refused.
  auto colon = value.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string h = value.substr(0, colon);
  // "[::1]" becomes "::1"; "[]" becomes empty and is refused by the next test.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int64_t p = 0;
  // Both parts are checked before either output is written, so a bad port doesn't leave a
  // half-changed address.
  if (h.empty() || !ParseNumber(value.substr(colon + 1), 0, 65535, &p)) return false;
  *host = h;
  *port = static_cast<int>(p);
  return true;
}

}  // namespace

// The defaults and the minimum of 32 in this text are plain literals; they must be changed
// together with the member initialisers in the header and the bounds in Parse.
const char* ServerOptions::Usage() {
  return "usage: quillmark-server [--listen HOST:PORT] [--db PATH | --db postgresql://...]\n"
         "                        [--webapp DIR] [--tls-cert FILE --tls-key FILE]\n"
         "                        [--session-ttl SECONDS] [--threads N]\n"
         "                        [--allow-anonymous-uploads] [--max-connections N]\n"
         "                        [--max-connections-per-address N] [--header-timeout S]\n"
         "                        [--body-timeout S] [--max-body-memory MIB]\n"
         "       quillmark-server adduser [--db ...] NAME   (password on standard input)\n"
         "       quillmark-server --help | --version\n"
         "\n"
         "  --listen HOST:PORT   address to serve on (default 127.0.0.1:8080; port 0 picks one)\n"
         "  --db PATH|URI        SQLite file (default var/quillmark.db) or a PostgreSQL URI\n"
         "  --webapp DIR         folder served at /tracker/webapp/\n"
         "  --tls-cert FILE      serve HTTPS with this certificate chain (PEM) ...\n"
         "  --tls-key FILE       ... and this private key (PEM)\n"
         "  --session-ttl S      a session not extended for S seconds expires (default 86400)\n"
         "  --threads N          request threads (default: one per CPU, at least 8)\n"
         "  --allow-anonymous-uploads\n"
         "                       store uploads that carry no session token (trackers that\n"
         "                       send none); a token that is sent is still checked\n"
         "  --max-connections N  open connections at most (default 1000)\n"
         "  --max-connections-per-address N\n"
         "                       open connections per client address (default 128; 0: no cap,\n"
         "                       e.g. behind a load balancer)\n"
         "  --header-timeout S   seconds for a request's head (default 10)\n"
         "  --body-timeout S     seconds for a request's body (default 60)\n"
         "  --max-body-memory MIB\n"
         "                       memory for the request bodies in flight, all together (default\n"
         "                       256, at least 32); past it a request is answered 503\n";
}

bool ServerOptions::Parse(const std::vector<std::string>& args, ServerOptions* options,
                          std::string* error) {
  ServerOptions o;
  size_t i = 0;
  // The word is a command only in first place; after an option, as in "--db x adduser bob", it is
  // an unexpected argument.
  if (!args.empty() && args[0] == "adduser") {
    o.command = Command::kAddUser;
    i = 1;
  }
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Returns at once, so later arguments are not looked at and the checks after the loop are
    // skipped: "adduser --help" works without a name.
    if (arg == "--help" || arg == "-h") {
      o.command = Command::kHelp;
      *options = o;
      return true;
    }
    if (arg == "--version") {
      o.command = Command::kVersion;
      *options = o;
      return true;
    }
    // Whatever does not begin with two dashes is positional, and only adduser takes one, a single
    // time.
    if (arg.rfind("--", 0) != 0) {
      if (o.command != Command::kAddUser || !o.user_name.empty()) {
        *error = "unexpected argument: " + arg;
        return false;
      }
      o.user_name = arg;
      continue;
    }
    // This flag takes no value and is matched whole, so "--allow-anonymous-uploads=1" ends as an
    // unknown option below.
    if (arg == "--allow-anonymous-uploads") {
      if (o.command == Command::kAddUser) {
        *error = "adduser takes only --db and a name";
        return false;
      }
      o.allow_anonymous_uploads = true;
      continue;
    }
    // Every other option takes a value, as "--name value" or "--name=value".
    std::string name = arg, value;
    auto eq = arg.find('=');
    if (eq != std::string::npos) name = arg.substr(0, eq);
    // A new option with a value has to be added here, as a branch of the chain below and in that
    // chain's list of names for bad values.
    static const char* const kValueOptions[] = {"--db",
                                                "--listen",
                                                "--webapp",
                                                "--tls-cert",
                                                "--tls-key",
                                                "--session-ttl",
                                                "--threads",
                                                "--max-connections",
                                                "--max-connections-per-address",
                                                "--header-timeout",
                                                "--body-timeout",
                                                "--max-body-memory"};
    // Tested before a value is fetched, so a mistyped option at the end is reported as unknown
    // rather than as lacking a value.
    if (std::find(std::begin(kValueOptions), std::end(kValueOptions), name) ==
        std::end(kValueOptions)) {
      *error = "unknown option: " + name;
      return false;
    }
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // The next argument is taken as it stands, even if it begins with "--"; advancing i keeps
      // the loop from reading it again as an option.
      value = args[++i];
    } else {
      *error = "option " + arg + " needs a value";
      return false;
    }
    bool serve_only = name != "--db";
    if (serve_only && o.command == Command::kAddUser) {
      *error = "adduser takes only --db and a name";
      return false;
    }
    int64_t number = 0;
    // Each branch tests the name together with its value, so a bad value falls through to the
    // branch that lists the names: "--threads 0" fails the range 1..1024 and yields "bad value for
    // --threads: 0". An option given twice keeps its last value.
    if (name == "--db" && !value.empty()) {
      o.db = value;
    } else if (name == "--listen") {
      if (!ParseListen(value, &o.listen_host, &o.listen_port)) {
        *error = "--listen wants HOST:PORT, got: " + value;
        return false;
      }
    } else if (name == "--webapp" && !value.empty()) {
      o.webapp = value;
    } else if (name == "--tls-cert" && !value.empty()) {
      o.tls_cert = value;
    } else if (name == "--tls-key" && !value.empty()) {
      o.tls_key = value;
    } else if (name == "--session-ttl" && ParseNumber(value, 1, INT32_MAX, &number)) {
      o.session_ttl_seconds = number;
    } else if (name == "--threads" && ParseNumber(value, 1, 1024, &number)) {
      // The range check has already bounded the number, so the narrowing casts in this chain lose
      // nothing.
      o.threads = static_cast<int>(number);
    } else if (name == "--max-connections" && ParseNumber(value, 1, 1000000, &number)) {
      o.max_connections = static_cast<unsigned>(number);
    } else if (name == "--max-connections-per-address" && ParseNumber(value, 0, 1000000, &number)) {
      // Zero is let through here, unlike for --max-connections, because it stands for no cap.
      o.max_connections_per_address = static_cast<unsigned>(number);
    } else if (name == "--header-timeout" && ParseNumber(value, 1, 3600, &number)) {
      o.header_timeout_seconds = static_cast<int>(number);
    } else if (name == "--body-timeout" && ParseNumber(value, 1, 3600, &number)) {
      o.body_timeout_seconds = static_cast<int>(number);
    } else if (name == "--max-body-memory" && ParseNumber(value, 32, 1 << 20, &number)) {
      // At least one upload of the largest size must fit, or it would be refused for ever.
      o.max_body_memory_mib = number;
    } else if (name == "--db" || name == "--webapp" || name == "--tls-cert" ||
               name == "--tls-key" || name == "--session-ttl" || name == "--threads" ||
               name == "--max-connections" || name == "--max-connections-per-address" ||
               name == "--header-timeout" || name == "--body-timeout" ||
               name == "--max-body-memory") {
      *error = "bad value for " + name + ": " + value;
      return false;
    } else {
      *error = "unknown option: " + name;
      return false;
    }
  }
  if (o.command == Command::kAddUser && o.user_name.empty()) {
    *error = "adduser needs a user name";
    return false;
  }
  // True when exactly one of the two is set; both or neither is fine.
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return false;
  }
  *options = o;
  return true;
}

// The command line of quillmark-server:
//
//   quillmark-server [--listen HOST:PORT] [--db PATH | --db postgresql://...] [--webapp DIR]
//                    [--tls-cert FILE --tls-key FILE] [--session-ttl SECONDS] [--threads N]
//                    [--allow-anonymous-uploads] [--max-connections N]
//                    [--max-connections-per-address N] [--header-timeout S] [--body-timeout S]
//                    [--max-body-memory MIB]
//   quillmark-server adduser [--db ...] NAME      (password on standard input)
//   quillmark-server --help | --version
//
// Parse is a pure function of its arguments; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ServerOptions {
 public:
  enum class Command { kServe, kAddUser, kHelp, kVersion };

  // Fills the options from argv[1..]. False with *error (one line) for an unknown option, a
  // missing or malformed value, or a missing user name.
  static bool Parse(const std::vector<std::string>& args, ServerOptions* options,
                    std::string* error);
  static const char* Usage();

  Command command = Command::kServe;
  std::string listen_host = "127.0.0.1";
  int listen_port = 8080;  // 0 picks a free port (the log line says which)
  std::string db = "var/quillmark.db";
  std::string webapp;  // empty: the installed or source-tree web app
  std::string tls_cert;
  std::string tls_key;
  int64_t session_ttl_seconds = 24 * 3600;
  int threads = 0;                       // 0: one per CPU, at least 8
  bool allow_anonymous_uploads = false;  // uploads without a session token are stored too
  unsigned max_connections = 1000;
  unsigned max_connections_per_address = 128;  // 0: no cap (behind a load balancer)
  int header_timeout_seconds = 10;    // a request's head, or the wait for it on a kept connection
  int body_timeout_seconds = 60;      // a request's body after its head
  int64_t max_body_memory_mib = 256;  // request bodies in flight, all together
  std::string user_name;              // adduser
};

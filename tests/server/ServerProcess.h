// A quillmark-server child process for the tests: started with a command line, its standard
// error captured in a file, stopped with SIGTERM. Not thread-safe; one test thread owns it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class ServerProcess {
 public:
  // The built server binary.
  static std::string Binary();

  // Runs `quillmark-server args...` with `input` on standard input and waits for it (at most 60 s).
  // Returns the exit code (-1 when it did not exit normally); *output gets stdout and stderr.
  static int RunToEnd(const std::vector<std::string>& args, const std::string& input,
                      std::string* output);

  ServerProcess() = default;
  ~ServerProcess();  // stops the server if still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the server with --listen 127.0.0.1:0 and `args`, and waits (at most 30 s) for its
  // "listening on" line. False when it exited or did not come up in time.
  bool Start(const std::vector<std::string>& args, const std::string& log_path);
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // SIGTERM, then waits (at most 30 s). The exit code, or -1 when it did not exit normally.
  int Stop();
  // Everything the server has written to standard error so far.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_path_;
};

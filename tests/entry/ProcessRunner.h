// Runs the built quillmark executable as a child process in a given working directory and
// collects its exit status, standard output and standard error. The environment is the test's own
// plus TZ=UTC, so the records' tz_hours are fixed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

struct ProcessResult {
  int exit_code = -1;  // -1: killed by a signal or not waited for
  std::string out;
  std::string err;
};

class QuillmarkProcess {
 public:
  struct Options {
    std::string cwd;
    bool drop_admin = false;  // clear CAP_SYS_ADMIN from the bounding set before exec
  };

  QuillmarkProcess(std::vector<std::string> args, Options options)
      : out_path_(options.cwd + "/.stdout"), err_path_(options.cwd + "/.stderr") {
    // Everything the child needs is built before the fork: between fork and exec the child of a
    // threaded test may only make async-signal-safe calls.
    std::vector<std::string> argv_text = {QM_EXECUTABLE};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"TZ=UTC"};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("TZ=", 0) != 0) env_text.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // No output of an earlier run may be mistaken for this one's.
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(options.cwd.c_str()) != 0) ::_exit(127);
      int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0) ::_exit(127);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      // Root keeps only the bounding set's capabilities across exec.
      if (options.drop_admin && ::prctl(PR_CAPBSET_DROP, 21 /* CAP_SYS_ADMIN */, 0, 0, 0) != 0) {
        ::_exit(126);
      }
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~QuillmarkProcess() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  pid_t pid() const { return pid_; }

  // True once the standard error holds `text` (waits up to `limit`).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Slurp(err_path_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Waits for the exit up to `limit`; on time-out kills the child and reports exit_code -1.
  ProcessResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        status = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waited_ = true;
    if (status != -1 && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    result.out = Slurp(out_path_);
    result.err = Slurp(err_path_);
    return result;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

inline ProcessResult RunQuillmark(std::vector<std::string> args,
                                  QuillmarkProcess::Options options) {
  QuillmarkProcess p(std::move(args), std::move(options));
  return p.Wait();
}

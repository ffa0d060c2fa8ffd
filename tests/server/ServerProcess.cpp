#include "ServerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<char*> Argv(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Waits for the child until the deadline; the exit code, -1 for a signal, -2 for a timeout.
int WaitFor(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (Clock::now() > deadline) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::string ServerProcess::Binary() {
  return QM_SERVER_BINARY;
}

int ServerProcess::RunToEnd(const std::vector<std::string>& args, const std::string& input,
                            std::string* output) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return -1;
  std::string binary = Binary();
  auto argv = Argv(binary, args);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // The inputs here are a line or two; the pipe buffer takes them whole.
  if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    // The child then sees no input and says so in its output.
  }
  close(in[1]);
  output->clear();
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) output->append(buffer, n);
  close(out[0]);
  int code = WaitFor(pid, Clock::now() + std::chrono::seconds(60));
  if (code == -2) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return code;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) Stop();
}

bool ServerProcess::Start(const std::vector<std::string>& args, const std::string& log_path) {
  log_path_ = log_path;
  std::vector<std::string> all = {"--listen", "127.0.0.1:0"};
  all.insert(all.end(), args.begin(), args.end());
  std::string binary = Binary();
  auto argv = Argv(binary, all);
  int log = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (log < 0) return false;
  // Where this start's lines begin: the log may hold earlier starts of the same test. Taken
  // before the child exists, since it may write its line before the parent looks.
  const size_t earlier = Log().size();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(log, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  close(log);
  const std::string listening = "listening on ";
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    std::string text = Log().substr(earlier);
    auto at = text.find(listening);
    auto end = at == std::string::npos ? at : text.find('\n', at);
    if (end != std::string::npos) {
      // "listening on http://127.0.0.1:PORT"
      port_ = std::stoi(text.substr(text.rfind(':', end) + 1));
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int ServerProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int code = WaitFor(pid_, Clock::now() + std::chrono::seconds(30));
  if (code == -2) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return code;
}

std::string ServerProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// quillmark-server: the reference tracking server. See ServerOptions.h for the command line.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

#include "Secrets.h"
#include "ServerOptions.h"
#include "Store.h"
#include "TrackerServer.h"

namespace {

// The web app next to an installed binary (PREFIX/bin -> PREFIX/share/quillmark/webapp), else
// the one in the source tree this binary was built from.
std::string DefaultWebapp() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto installed = exe.parent_path().parent_path() / "share" / "quillmark" / "webapp";
    if (std::filesystem::is_directory(installed, ec)) return installed.string();
  }
  return QM_SOURCE_WEBAPP_DIR;
}

int AddUser(const ServerOptions& options) {
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty()) {
    std::cerr << "quillmark-server adduser: no password on standard input\n";
    return 1;
  }
  auto hash = Secrets::HashPassword(password);
  if (!hash) {
    std::cerr << "quillmark-server adduser: cannot hash the password (out of memory?)\n";
    return 1;
  }
  auto store = Store::Open(options.db);
  if (!store->AddUser(options.user_name, *hash)) {
    std::cerr << "quillmark-server adduser: user " << options.user_name << " exists already\n";
    return 1;
  }
  std::cerr << "quillmark-server: added user " << options.user_name << "\n";
  return 0;
}

// Every connection is a descriptor: take the hard limit, and keep the connection cap below it
// with room for the store's files and connections.
void FitConnectionsToDescriptors(ServerOptions* options) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr rlim_t kReserved = 128;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < options->max_connections + kReserved) {
    const rlim_t fit = limit.rlim_cur > 2 * kReserved ? limit.rlim_cur - kReserved : 64;
    std::cerr << "quillmark-server: --max-connections lowered to " << fit
              << " to fit the limit of open files\n";
    options->max_connections = static_cast<unsigned>(fit);
  }
}

int Serve(ServerOptions options) {
  if (options.webapp.empty()) {
    options.webapp = DefaultWebapp();
  } else if (!std::filesystem::is_directory(options.webapp)) {
    std::cerr << "quillmark-server: --webapp " << options.webapp << " is not a folder\n";
    return 1;
  }
  FitConnectionsToDescriptors(&options);

  // SIGINT and SIGTERM are taken by one watcher thread (sigwait), never by a handler, so the
  // stop runs as ordinary code. Blocked before any other thread exists, so all inherit it.
  // A client that goes away mid-answer must not end the server: TLS writes do not use
  // MSG_NOSIGNAL, so a broken pipe would otherwise raise SIGPIPE.
  signal(SIGPIPE, SIG_IGN);

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto store = Store::Open(options.db);
  TrackerServer server(options, *store);
  std::string error;
  if (!server.Bind(&error)) {
    std::cerr << "quillmark-server: " << error << "\n";
    return 1;
  }

  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;   // guarded by mutex: Run has returned
  bool signalled = false;  // guarded by mutex: the watcher has its signal
  std::thread watcher([&] {
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::unique_lock<std::mutex> lock(mutex);
    signalled = true;
    if (finished) return;
    std::fprintf(stderr, "quillmark-server: signal %d, stopping after the requests in flight\n",
                 signal_number);
    // Stop is a no-op until the accept loop runs; repeat until Run has returned.
    while (!finished) {
      server.Stop();
      finished_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  });
  bool ok = server.Run();
  bool wake_watcher = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    wake_watcher = !signalled;
  }
  finished_cv.notify_all();
  // Run ended without a signal (a failure): the watcher still waits in sigwait.
  if (wake_watcher) pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  std::fprintf(stderr, "quillmark-server: stopped\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  ServerOptions options;
  std::string error;
  if (!ServerOptions::Parse(args, &options, &error)) {
    std::cerr << "quillmark-server: " << error << "\n" << ServerOptions::Usage();
    return 2;
  }
  switch (options.command) {
    case ServerOptions::Command::kHelp:
      std::cout << ServerOptions::Usage();
      return 0;
    case ServerOptions::Command::kVersion:
      std::cout << "quillmark-server " << QM_VERSION << "\n";
      return 0;
    default:
      break;
  }
  if (!Secrets::Init()) {
    std::cerr << "quillmark-server: libsodium cannot start\n";
    return 1;
  }
  try {
    return options.command == ServerOptions::Command::kAddUser ? AddUser(options) : Serve(options);
  } catch (const std::exception& e) {
    std::cerr << "quillmark-server: " << e.what() << "\n";
    return 1;
  }
}

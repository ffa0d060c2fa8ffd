#include "HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <limits>
#include <system_error>
#include <utility>

namespace {

constexpr size_t kMaxPathBytes = 4096;
// A body over its limit is read and dropped up to this much more, so the client can read the 413;
// past that the connection is closed after the answer.
constexpr uint64_t kMaxDiscardBytes = 64u << 20;
constexpr auto kDeadlineCheckPeriod = std::chrono::milliseconds(250);
// What a streamed answer keeps queued for its client at most, and the pieces handed to
// libmicrohttpd.
constexpr size_t kStreamBufferBytes = 1u << 20;
constexpr size_t kStreamBlockBytes = 32u << 10;

std::string UtcNow() {
  char text[32];
  time_t now = time(nullptr);
  struct tm tm_utc;
  gmtime_r(&now, &tm_utc);
  (void)strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm_utc);
  return text;
}

// A %0A in a path must not start a forged log line.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one part of the request target ('+' is a blank in the query only). An escape
// that is not two hex digits stays as it was. False when the result would hold a NUL.
bool Decode(const std::string& text, bool plus_is_blank, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      int high = HexDigit(text[i + 1]), low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        c = static_cast<char>(high * 16 + low);
        i += 2;
      }
    } else if (c == '+' && plus_is_blank) {
      c = ' ';
    }
    if (c == '\0') return false;
    out->push_back(c);
  }
  return true;
}

// Splits "path?query" into the decoded path and parameters. False when either holds a NUL.
bool ParseTarget(const std::string& target, HttpRequest* request) {
  const size_t question = target.find('?');
  if (!Decode(target.substr(0, question), false, &request->path)) return false;
  if (question == std::string::npos) return true;
  const std::string query = target.substr(question + 1);
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(start, end - start);
    if (!pair.empty()) {
      const size_t eq = pair.find('=');
      std::string key, value;
      if (!Decode(pair.substr(0, eq), true, &key)) return false;
      if (eq != std::string::npos && !Decode(pair.substr(eq + 1), true, &value)) return false;
      request->params.emplace(std::move(key), std::move(value));
    }
    start = end + 1;
  }
  return true;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

std::string PeerAddress(MHD_Connection* mhd) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "-";
  char host[NI_MAXHOST];
  const socklen_t length =
      info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (getnameinfo(info->client_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return "-";
  }
  return host;
}

}  // namespace

// One TCP connection, from libmicrohttpd's "started" notice to its "closed" one, with the request
// it is serving now (requests on one connection come one after the other).
struct HttpServer::Connection {
  explicit Connection(BodyBudget& budget) : body_budget(budget) {}
  ~Connection() { Reset(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  MHD_Connection* mhd = nullptr;
  int fd = -1;
  std::string remote_addr;
  BodyBudget& body_budget;

  // Guarded by HttpServer::connections_mutex_.
  Phase phase = Phase::kHead;
  std::chrono::steady_clock::time_point phase_since;
  bool cut = false;
  // Over a cap when it came: its request is answered 503 and the connection closed.
  bool over_cap = false;
  // Answered from a head whose body may be on its way: drained for a while after the close.
  // Event thread.
  bool linger = false;
  // The request being worked on (phase kWorking) and whether it is a read, cancelled when its
  // client goes away or the server stops.
  std::shared_ptr<Cancellation> cancel;
  bool cancel_on_close = false;

  // The current request. Touched by the event thread serving the connection; while the request
  // is with a request thread (state kWorking) the connection is parked and only that thread
  // touches it, until it hands the connection back (MHD_resume_connection).
  // kChecking: the head is with the route's check on a request thread (the connection parked);
  // kChecked: it passed; kRefused: the answer it made is to be sent.
  enum class State {
    kNew,
    kChecking,
    kChecked,
    kRefused,
    kBody,
    kDiscard,
    kWorking,
    kAnswerReady,
    kAnswered
  };
  State state = State::kNew;
  std::string target;
  HttpRequest request;
  HttpResponse response;
  size_t body_limit = 0;
  const HttpRouter::HeadCheck* check = nullptr;
  int64_t announced = -1;  // the Content-Length; -1 when none was sent (chunked)
  uint64_t taken = 0;      // bytes of the body budget this request holds
  uint64_t received = 0;
  bool dispatched = false;
  std::shared_ptr<HttpServer::Stream> stream;  // the answer's body, when it is streamed

  // Ends the request: its body's memory goes back to the budget.
  void Reset() {
    state = State::kNew;
    target.clear();
    request = HttpRequest();
    response = HttpResponse();
    body_limit = 0;
    check = nullptr;
    announced = -1;
    body_budget.Give(std::exchange(taken, 0));
    received = 0;
    dispatched = false;
    stream.reset();
  }
};

// The body of a streamed answer between the request thread that makes it (Write, Finish) and the
// event thread that sends it (Read, as libmicrohttpd's content reader). When nothing is queued the
// reader parks the connection and the next Write or Finish hands it back: nothing polls. Gone()
// comes from libmicrohttpd freeing the answer (the connection is done with it: sent, or closed)
// or from the request's cancellation; either way a waiting Write returns false.
class HttpServer::Stream : public BodyWriter {
 public:
  explicit Stream(MHD_Connection* mhd) : mhd_(mhd) {}

  bool Write(std::string_view bytes) override {
    bool resume = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      space_.wait(lock, [this] { return gone_ || queued_.size() - read_at_ < kStreamBufferBytes; });
      if (gone_) return false;
      queued_.append(bytes.data(), bytes.size());
      resume = std::exchange(parked_, false);
    }
    // Outside the lock: libmicrohttpd calls Read holding its own lock of the answer.
    if (resume) MHD_resume_connection(mhd_);
    return true;
  }

  // The producer is done; `complete` is false when it failed and the client must see the answer
  // cut off.
  void Finish(bool complete) {
    bool resume = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
      complete_ = complete;
      resume = std::exchange(parked_, false);
    }
    if (resume) MHD_resume_connection(mhd_);
  }

  // The request was cancelled: a parked connection is handed back so its answer ends.
  void Cancel() {
    bool resume = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone_ = true;
      resume = std::exchange(parked_, false);
    }
    space_.notify_all();
    if (resume) MHD_resume_connection(mhd_);
  }

  // libmicrohttpd no longer uses the answer (never called while the connection is parked).
  void Gone() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      gone_ = true;
    }
    space_.notify_all();
  }

  ssize_t Read(char* buffer, size_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_) return MHD_CONTENT_READER_END_WITH_ERROR;
    const size_t available = queued_.size() - read_at_;
    if (available > 0) {
      const size_t n = std::min(available, max);
      memcpy(buffer, queued_.data() + read_at_, n);
      read_at_ += n;
      sent_ += n;
      if (read_at_ == queued_.size()) {
        queued_.clear();
        read_at_ = 0;
      } else if (read_at_ >= kStreamBufferBytes / 2) {
        queued_.erase(0, read_at_);
        read_at_ = 0;
      }
      space_.notify_all();
      return static_cast<ssize_t>(n);
    }
    if (finished_)
      return complete_ ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
    // Nothing yet: park the connection (0 would make libmicrohttpd call again at once).
    parked_ = true;
    MHD_suspend_connection(mhd_);
    return 0;
  }

  uint64_t sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }

 private:
  MHD_Connection* const mhd_;
  mutable std::mutex mutex_;
  std::condition_variable space_;
  std::string queued_;     // guarded by mutex_; bytes before read_at_ are sent
  size_t read_at_ = 0;     // guarded by mutex_
  uint64_t sent_ = 0;      // guarded by mutex_
  bool parked_ = false;    // guarded by mutex_: the reader suspended the connection
  bool finished_ = false;  // guarded by mutex_
  bool complete_ = false;  // guarded by mutex_
  bool gone_ = false;      // guarded by mutex_
};

// The C callbacks: each catches everything, since no exception may cross into libmicrohttpd.
struct MhdCallbacks {
  static void* OnUri(void* cls, const char* uri, MHD_Connection* mhd) {
    (void)cls;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* c = info ? static_cast<HttpServer::Connection*>(info->socket_context) : nullptr;
    if (c == nullptr) return nullptr;
    try {
      c->Reset();
      c->target = uri ? uri : "";
    } catch (...) {
      return nullptr;
    }
    return c;
  }

  static MHD_Result OnRequest(void* cls, MHD_Connection* /*mhd*/, const char* /*url*/,
                              const char* method, const char* /*version*/, const char* upload_data,
                              size_t* upload_data_size, void** con_cls) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* c = static_cast<HttpServer::Connection*>(*con_cls);
    if (c == nullptr) return MHD_NO;
    try {
      return server->Handle(*c, method, upload_data, upload_data_size) ? MHD_YES : MHD_NO;
    } catch (...) {
      return MHD_NO;  // closes the connection
    }
  }

  static void OnCompleted(void* cls, MHD_Connection* /*mhd*/, void** con_cls,
                          MHD_RequestTerminationCode termination) {
    auto* server = static_cast<HttpServer*>(cls);
    auto* c = static_cast<HttpServer::Connection*>(*con_cls);
    if (c == nullptr) return;
    try {
      const HttpRequest& r = c->request;
      std::string line =
          UtcNow() + " " + c->remote_addr + " " + Printable(r.method) + " " +
          Printable(r.path.empty() ? c->target.substr(0, c->target.find('?')) : r.path) + " ";
      if (termination == MHD_REQUEST_TERMINATED_COMPLETED_OK ||
          c->state == HttpServer::Connection::State::kAnswered) {
        const uint64_t out = c->stream ? c->stream->sent() : c->response.body.size();
        line += std::to_string(c->response.status) + " in=" + std::to_string(c->received) +
                " out=" + std::to_string(out);
        if (!c->response.log_note.empty()) line += " " + Printable(c->response.log_note);
        if (termination != MHD_REQUEST_TERMINATED_COMPLETED_OK) line += " (answer not delivered)";
      } else {
        line += "- in=" + std::to_string(c->received) + " (incomplete request, not handled: " +
                (termination == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED   ? "timed out"
                 : termination == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN ? "server stopping"
                                                                         : "connection closed") +
                ")";
      }
      if (!r.method.empty() || c->received > 0) server->log_(line);
    } catch (...) {
    }
    bool was_dispatched = c->dispatched;
    c->Reset();
    {
      std::lock_guard<std::mutex> lock(server->connections_mutex_);
      c->cancel.reset();
      c->cancel_on_close = false;
    }
    server->SetPhase(*c, HttpServer::Phase::kHead);
    if (was_dispatched) {
      std::lock_guard<std::mutex> lock(server->connections_mutex_);
      --server->in_flight_;
      server->in_flight_done_.notify_all();
    }
  }

  static void OnConnection(void* cls, MHD_Connection* mhd, void** socket_context,
                           MHD_ConnectionNotificationCode event) {
    auto* server = static_cast<HttpServer*>(cls);
    if (event == MHD_CONNECTION_NOTIFY_STARTED) {
      try {
        auto c = std::make_unique<HttpServer::Connection>(server->body_budget_);
        c->mhd = mhd;
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD);
        c->fd = info ? info->connect_fd : -1;
        c->remote_addr = PeerAddress(mhd);
        c->phase_since = std::chrono::steady_clock::now();
        std::lock_guard<std::mutex> lock(server->connections_mutex_);
        server->AdmitConnectionLocked(*c);
        server->connections_.insert(c.get());
        *socket_context = c.release();
      } catch (...) {
        *socket_context = nullptr;
      }
      return;
    }
    auto* c = static_cast<HttpServer::Connection*>(*socket_context);
    if (c == nullptr) return;
    {
      // Before libmicrohttpd closes the socket, so the deadline thread never cuts a reused fd.
      std::lock_guard<std::mutex> lock(server->connections_mutex_);
      server->connections_.erase(c);
    }
    if (c->linger && c->fd >= 0) {
      // A socket of its own, as libmicrohttpd closes its descriptor on return.
      const int copy = fcntl(c->fd, F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) {
        try {
          server->lingering_.Take(copy);
        } catch (...) {
          close(copy);
        }
      }
    }
    delete c;
    *socket_context = nullptr;
  }

  static void OnLog(void* cls, const char* format, va_list ap) {
    auto* server = static_cast<HttpServer*>(cls);
    char text[512];
    (void)vsnprintf(text, sizeof text, format, ap);
    std::string line = text;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    try {
      server->log_("quillmark-server: http: " + Printable(line));
    } catch (...) {
    }
  }
};

HttpServer::HttpServer(const HttpRouter& router, const Limits& limits, LogSink log)
    : router_(router),
      limits_(limits),
      log_(std::move(log)),
      body_budget_(limits.body_memory_bytes) {}

HttpServer::~HttpServer() {
  Shutdown();
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool HttpServer::Listen(const std::string& host, int port, std::string* error) {
  const std::string where = host + ":" + std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = "cannot listen on " + where + ": " + gai_strerror(rc);
    return false;
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, freeaddrinfo);
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    *error = "cannot listen on " + where + ": " + std::generic_category().message(errno);
    return false;
  }
  // SO_REUSEADDR only lets a restarted server take its port back from connections in TIME_WAIT;
  // a port another process listens on stays refused (there is no SO_REUSEPORT here, which would
  // let two servers share it and split the clients between them).
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    close(fd);
    *error = "cannot listen on " + where + ": " + std::generic_category().message(err) +
             (err == EADDRINUSE ? " (is another server running on that port?)" : "");
    return false;
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  listen_fd_ = fd;
  return true;
}

bool HttpServer::Start(const std::string& tls_cert_pem, const std::string& tls_key_pem,
                       std::string* error) {
  workers_ = std::make_unique<WorkerPool>(limits_.request_threads);
  const bool tls = !tls_cert_pem.empty();
  tls_ = tls;
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
  if (tls) flags |= MHD_USE_TLS;
  std::vector<MHD_OptionItem> options = {
      {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&MhdCallbacks::OnLog), this},
      {MHD_OPTION_LISTEN_SOCKET, listen_fd_, nullptr},
      {MHD_OPTION_THREAD_POOL_SIZE, static_cast<intptr_t>(limits_.event_threads), nullptr},
      // The caps are kept here (AdmitConnectionLocked), so that a connection over one is answered;
      // libmicrohttpd's own limit only bounds what that may cost.
      {MHD_OPTION_CONNECTION_LIMIT,
       static_cast<intptr_t>(limits_.max_connections + std::max(64u, limits_.max_connections / 4)),
       nullptr},
      // An idle time-out as a backstop; the deadlines below are the real limits.
      {MHD_OPTION_CONNECTION_TIMEOUT,
       static_cast<intptr_t>(
           std::max(limits_.header_timeout_seconds, limits_.body_timeout_seconds) + 5),
       nullptr},
      {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(64u << 10), nullptr},
      {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&MhdCallbacks::OnUri), this},
      {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&MhdCallbacks::OnCompleted), this},
      {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&MhdCallbacks::OnConnection), this},
  };
  if (tls) {
    options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(tls_cert_pem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(tls_key_pem.c_str())});
    options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0, const_cast<char*>(kTlsPriorities)});
  }
  options.push_back({MHD_OPTION_END, 0, nullptr});
  daemon_ = MHD_start_daemon(flags, 0, nullptr, nullptr, &MhdCallbacks::OnRequest, this,
                             MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error =
        tls ? "cannot start HTTPS with this TLS certificate and key" : "cannot start serving HTTP";
    workers_.reset();
    return false;
  }
  deadline_thread_ = std::thread([this] { CutLateConnections(); });
  return true;
}

void HttpServer::Shutdown() {
  if (daemon_ == nullptr) return;
  // No new connections; the socket stays ours (closed by the destructor).
  MHD_quiesce_daemon(daemon_);
  {
    std::unique_lock<std::mutex> lock(connections_mutex_);
    // Reads may take long (an export, a comparison); nothing is lost by ending them. Uploads are
    // left to finish, so what a client was told is stored is stored.
    for (Connection* c : connections_) {
      if (c->cancel && c->cancel_on_close) c->cancel->Cancel();
    }
    in_flight_done_.wait_for(lock, kShutdownGrace, [this] { return in_flight_ == 0; });
    stopping_ = true;
  }
  stop_.notify_all();
  deadline_thread_.join();
  // Jobs still running past the grace period finish before the daemon goes: a parked connection
  // must be handed back before libmicrohttpd can stop. Whatever is left is cancelled first.
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (Connection* c : connections_) {
      if (c->cancel) c->cancel->Cancel();
    }
  }
  workers_->Stop();
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

void HttpServer::SetPhase(Connection& c, Phase phase) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  c.phase = phase;
  c.phase_since = std::chrono::steady_clock::now();
}

void HttpServer::CutLateConnections() {
  const auto head_limit = std::chrono::seconds(limits_.header_timeout_seconds);
  const auto body_limit = std::chrono::seconds(limits_.body_timeout_seconds);
  std::unique_lock<std::mutex> lock(connections_mutex_);
  while (!stopping_) {
    stop_.wait_for(lock, kDeadlineCheckPeriod, [this] { return stopping_; });
    const auto now = std::chrono::steady_clock::now();
    for (Connection* c : connections_) {
      if (c->cut) continue;
      if (c->phase == Phase::kWorking) {
        // A read whose client has closed its connection is of no use to anyone; its work (a long
        // statement, a streamed answer) is cancelled. A client that only half-closes after its
        // request loses the answer of a read, which a read can afford.
        char byte;
        const ssize_t peeked = recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (c->cancel && c->cancel_on_close &&
            (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK))) {
          c->cancel->Cancel();
        }
        continue;
      }
      // A client that sent its last bytes and its close together leaves, in epoll's edge-triggered
      // mode, no further event for libmicrohttpd (0.9.75) to notice the close by; the connection
      // would wait for its deadline. A peek finds the end of the stream, and the cut below wakes
      // the event thread to close it.
      // Only a connection that has waited a while: a whole request whose close came with it is
      // about to be handled, and a cut would lose its answer.
      char byte;
      if (now - c->phase_since >= std::chrono::seconds(1) &&
          recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
        shutdown(c->fd, SHUT_RDWR);
        c->cut = true;
        continue;
      }
      auto limit = c->phase == Phase::kHead ? head_limit : body_limit;
      if (c->over_cap) limit = std::min(limit, std::chrono::seconds(kOverCapHeadTime));
      if (now - c->phase_since < limit) continue;
      // The event thread sees the end of the stream and closes the connection itself; the fd
      // is still open, as its "closed" notice (which takes this lock) has not come.
      shutdown(c->fd, SHUT_RDWR);
      c->cut = true;
    }
  }
}

void HttpServer::AdmitConnectionLocked(Connection& c) {
  const auto now = std::chrono::steady_clock::now();
  unsigned total = 0, same_address = 0;
  // The one to close for room: waiting for a head the longest, one over a cap before any other.
  Connection* waiting = nullptr;
  for (Connection* other : connections_) {
    if (other->cut) continue;
    ++total;
    if (other->remote_addr == c.remote_addr) ++same_address;
    if (other->phase != Phase::kHead || now - other->phase_since < kEvictableAfter) continue;
    if (waiting == nullptr || (other->over_cap && !waiting->over_cap) ||
        (other->over_cap == waiting->over_cap && other->phase_since < waiting->phase_since)) {
      waiting = other;
    }
  }
  if (limits_.max_connections_per_address != 0 &&
      same_address >= limits_.max_connections_per_address) {
    c.over_cap = true;
  } else if (total >= limits_.max_connections) {
    if (waiting == nullptr) {
      c.over_cap = true;
    } else {
      // As at a deadline: the event thread sees the end of the stream and closes it.
      shutdown(waiting->fd, SHUT_RDWR);
      waiting->cut = true;
    }
  }
}

int HttpServer::ReadHead(Connection& c, const char* method, std::string* reason) {
  HttpRequest& r = c.request;
  r.method = method ? method : "";
  r.remote_addr = c.remote_addr;
  MHD_get_connection_values(
      c.mhd, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) {
        static_cast<HttpRequest*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
        return MHD_YES;
      },
      &r);
  if (c.target.size() > kMaxPathBytes) {
    *reason = "request target too long";
    return 414;
  }
  if (!ParseTarget(c.target, &r)) {
    r.path.clear();  // the log shows the target as sent
    *reason = "NUL character in the request target";
    return 400;
  }
  std::string length;
  bool has_length = false;
  for (const auto& [key, value] : r.headers) {
    if (strcasecmp(key.c_str(), "Content-Length") != 0) continue;
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
      *reason = "Content-Length is not a number";
      return 400;
    }
    if (has_length && value != length) {
      *reason = "two different Content-Length headers";
      return 400;
    }
    has_length = true;
    length = value;
  }
  if (has_length && r.has_header("Transfer-Encoding")) {
    *reason = "both Content-Length and Transfer-Encoding";
    return 400;
  }
  if (r.method == "POST" && StartsWithNoCase(r.get_header_value("Content-Type"), "multipart/")) {
    *reason = "multipart bodies are not taken";
    return 415;
  }
  const HttpRouter::Admission admission = router_.AdmissionOf(r.method, r.path);
  c.body_limit = admission.max_body_bytes;
  c.check = admission.check;
  if (has_length && (length.size() > 18 || std::stoull(length) > c.body_limit)) {
    c.announced = std::numeric_limits<int64_t>::max();
    *reason = "request body too large";
    return 413;
  }
  if (has_length) c.announced = static_cast<int64_t>(std::stoull(length));
  return 0;
}

bool HttpServer::CheckHead(Connection& c) {
  c.state = Connection::State::kChecking;
  SetPhase(c, Phase::kWorking);
  {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    ++in_flight_;
  }
  auto done = [this] {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    --in_flight_;
    in_flight_done_.notify_all();
  };
  MHD_suspend_connection(c.mhd);
  const bool posted = workers_->Post([this, conn = &c, done] {
    bool pass = false;
    try {
      pass = (*conn->check)(conn->request, conn->response);
    } catch (const std::exception& e) {
      conn->response = HttpResponse();
      conn->response.status = 500;
      conn->response.set_content("internal error", "text/plain; charset=utf-8");
      try {
        log_(UtcNow() + " [ERROR] " + conn->request.method + " " + Printable(conn->request.path) +
             ": " + Printable(e.what()));
      } catch (...) {
      }
    } catch (...) {
      conn->response = HttpResponse();
      conn->response.status = 500;
      conn->response.set_content("internal error", "text/plain; charset=utf-8");
    }
    conn->state = pass ? Connection::State::kChecked : Connection::State::kRefused;
    MHD_resume_connection(conn->mhd);
    done();
  });
  if (!posted) {
    c.response.status = 503;
    c.response.set_content("server stopping", "text/plain; charset=utf-8");
    c.state = Connection::State::kRefused;
    MHD_resume_connection(c.mhd);
    done();
  }
  return true;
}

bool HttpServer::AdmitBody(Connection& c) {
  if (c.announced > 0) {
    const auto bytes = static_cast<uint64_t>(c.announced);
    if (!body_budget_.Take(bytes)) {
      c.response.status = 503;
      c.response.set_content("too many request bodies in flight; try again later",
                             "text/plain; charset=utf-8");
      c.response.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
      return AnswerFromHead(c);
    }
    c.taken = bytes;
    c.request.body.reserve(bytes);
  }
  c.state = Connection::State::kBody;
  SetPhase(c, Phase::kBody);
  return true;
}

bool HttpServer::AnswerFromHead(Connection& c) {
  c.linger = c.announced > 0 || c.request.has_header("Transfer-Encoding");
  return Answer(c, /*close=*/true);
}

bool HttpServer::Answer(Connection& c, bool close) {
  const HttpResponse& response = c.response;
  MHD_Response* answer = nullptr;
  if (c.stream) {
    auto* owner = new std::shared_ptr<Stream>(c.stream);
    answer = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, kStreamBlockBytes,
        [](void* cls, uint64_t, char* buffer, size_t max) {
          return (*static_cast<std::shared_ptr<Stream>*>(cls))->Read(buffer, max);
        },
        owner,
        [](void* cls) {
          auto* stream = static_cast<std::shared_ptr<Stream>*>(cls);
          (*stream)->Gone();
          delete stream;
        });
    if (answer == nullptr) {
      delete owner;
      c.stream->Gone();
    }
  } else {
    answer = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
  }
  if (answer == nullptr) return false;
  MHD_add_response_header(answer, "Content-Type", response.content_type.c_str());
  for (const auto& [name, value] : response.headers) {
    MHD_add_response_header(answer, name.c_str(), value.c_str());
  }
  if (close) MHD_add_response_header(answer, "Connection", "close");
  // Browsers that have seen the server over HTTPS do not try plain HTTP on it again.
  if (tls_) MHD_add_response_header(answer, "Strict-Transport-Security", "max-age=31536000");
  const MHD_Result queued =
      MHD_queue_response(c.mhd, static_cast<unsigned>(response.status), answer);
  MHD_destroy_response(answer);
  c.state = Connection::State::kAnswered;
  return queued == MHD_YES;
}

bool HttpServer::Handle(Connection& c, const char* method, const char* upload_data,
                        size_t* upload_data_size) {
  using State = Connection::State;
  switch (c.state) {
    case State::kNew: {
      std::string reason;
      int status = ReadHead(c, method, &reason);
      bool over_cap = false;
      {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        over_cap = c.over_cap;
      }
      if (over_cap) {
        status = 503;
        reason = "too many connections; try again later";
        c.response.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
      }
      if (status != 0) {
        // Answered from the head, whatever of the body is on its way: none of it is read.
        c.response.status = status;
        c.response.set_content(reason, "text/plain; charset=utf-8");
        return AnswerFromHead(c);
      }
      if (c.check != nullptr) return CheckHead(c);
      return AdmitBody(c);
    }
    case State::kChecking:
      return true;  // not reached: a parked connection gets no calls
    case State::kChecked:
      return AdmitBody(c);
    case State::kRefused:
      return AnswerFromHead(c);
    case State::kBody:
    case State::kDiscard:
      if (*upload_data_size > 0) {
        const size_t size = *upload_data_size;
        *upload_data_size = 0;
        c.received += size;
        if (c.state == State::kBody && c.request.body.size() + size > c.body_limit) {
          c.state = State::kDiscard;
          c.request.body = std::string();
          c.response.status = 413;
          c.response.set_content("request body too large", "text/plain; charset=utf-8");
        } else if (c.state == State::kBody && c.announced < 0) {
          // A chunked body takes from the budget as it comes.
          if (body_budget_.Take(size)) {
            c.taken += size;
          } else {
            c.state = State::kDiscard;
            c.request.body = std::string();
            c.response.status = 503;
            c.response.set_content("too many request bodies in flight; try again later",
                                   "text/plain; charset=utf-8");
            c.response.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
          }
        }
        if (c.state == State::kBody) {
          c.request.body.append(upload_data, size);
        } else if (c.received > c.body_limit + kMaxDiscardBytes) {
          return Answer(c, /*close=*/true);
        }
        return true;
      }
      // The whole body is in.
      if (c.state == State::kDiscard) return Answer(c, /*close=*/true);
      c.state = State::kWorking;
      SetPhase(c, Phase::kWorking);
      {
        std::lock_guard<std::mutex> lock(connections_mutex_);
        ++in_flight_;
        c.cancel = std::make_shared<Cancellation>();
        c.cancel_on_close = c.request.method == "GET";
      }
      c.dispatched = true;
      MHD_suspend_connection(c.mhd);
      if (!workers_->Post([this, conn = &c] { Work(conn); })) {
        // Stopping: the request threads take no more work.
        c.response.status = 503;
        c.response.set_content("server stopping", "text/plain; charset=utf-8");
        c.state = State::kAnswerReady;
        MHD_resume_connection(c.mhd);
      }
      return true;
    case State::kWorking:
      return true;  // not reached: a parked connection gets no calls
    case State::kAnswerReady:
      return Answer(c, /*close=*/false);
    case State::kAnswered:
      return true;
  }
  return false;
}

void HttpServer::Work(Connection* c) {
  const std::shared_ptr<Cancellation> cancel = c->cancel;
  const std::string what = c->request.method + " " + Printable(c->request.path);
  auto fail = [&](const char* error) {
    c->response = HttpResponse();
    const bool cancelled = cancel->cancelled();
    c->response.status = cancelled ? 503 : 500;
    c->response.set_content(cancelled ? "request cancelled" : "internal error",
                            "text/plain; charset=utf-8");
    if (cancelled) return;
    try {
      log_(UtcNow() + " [ERROR] " + what + ": " + Printable(error));
    } catch (...) {
    }
  };
  {
    Cancellation::Scope scope(cancel);
    try {
      router_.Dispatch(c->request, c->response);
    } catch (const std::exception& e) {
      fail(e.what());
    } catch (...) {
      fail("unknown exception");
    }
  }
  std::function<void(BodyWriter&)> produce = std::move(c->response.stream);
  c->response.stream = nullptr;
  std::shared_ptr<Stream> stream;
  if (produce) {
    stream = std::make_shared<Stream>(c->mhd);
    c->stream = stream;
  }
  c->state = Connection::State::kAnswerReady;
  MHD_resume_connection(c->mhd);
  // The connection may be gone from here on: only the stream and the cancellation are shared.
  if (!stream) return;
  bool complete = false;
  try {
    Cancellation::Scope scope(cancel);
    Cancellation::Hook hook([&stream] { stream->Cancel(); }, cancel.get());
    produce(*stream);
    complete = true;
  } catch (const std::exception& e) {
    if (!cancel->cancelled()) {
      try {
        log_(UtcNow() + " [ERROR] " + what + " (while streaming): " + Printable(e.what()));
      } catch (...) {
      }
    }
  } catch (...) {
  }
  stream->Finish(complete);
}

#include "support/TestHttpServer.h"

#include <httplib.h>

#include <cctype>
#include <utility>

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::map<std::string, std::string> HeadersOf(const httplib::Request& req) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.headers) headers[Lower(name)] = value;
  return headers;
}

}  // namespace

std::string TestHttpServer::Request::Header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it != headers.end() ? it->second : std::string();
}

TestHttpServer::Answer TestHttpServer::Reply(int status, std::string body) {
  Answer a;
  a.kind = Answer::Kind::kReply;
  a.status = status;
  a.body = std::move(body);
  return a;
}

TestHttpServer::Answer TestHttpServer::Hang(std::chrono::milliseconds limit) {
  Answer a;
  a.kind = Answer::Kind::kHang;
  a.hang_limit = limit;
  return a;
}

TestHttpServer::Answer TestHttpServer::Drop(std::string partial_body) {
  Answer a;
  a.kind = Answer::Kind::kDrop;
  a.body = std::move(partial_body);
  return a;
}

TestHttpServer::TestHttpServer() = default;

TestHttpServer::~TestHttpServer() {
  Stop();
}

bool TestHttpServer::Start(int port) {
  if (server_) return true;
  auto server = std::make_unique<httplib::Server>();
  // POST bodies are read through a content reader: the plain handler form makes cpp-httplib
  // parse a form-encoded body (libcurl's default content type) and refuse one over 8 KiB with 413.
  server->Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& read) {
    Request r{req.method, req.path,       req.get_header_value("Content-Type"),
              "",         HeadersOf(req), req.remote_port};
    read([&r](const char* data, size_t length) {
      r.body.append(data, length);
      return true;
    });
    Handle(r, res);
  });
  server->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Handle(Request{req.method, req.path, req.get_header_value("Content-Type"), req.body,
                   HeadersOf(req), req.remote_port},
           res);
  });
  int bound = port;
  if (port == 0) {
    bound = server->bind_to_any_port("127.0.0.1");
    if (bound <= 0) return false;
  } else if (!server->bind_to_port("127.0.0.1", port)) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = false;
  }
  port_ = bound;
  server_ = std::move(server);
  // The socket is already listening: connections wait in its backlog until the accept loop runs.
  httplib::Server* raw = server_.get();
  listener_ = std::thread([raw] { raw->listen_after_bind(); });
  return true;
}

void TestHttpServer::Stop() {
  if (!server_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    ++release_generation_;
  }
  changed_.notify_all();
  // stop() only closes the socket of a running accept loop; until the listener thread has
  // entered it there is nothing to close, so wait for it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
  listener_.join();
  server_.reset();
}

std::string TestHttpServer::BaseUri() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void TestHttpServer::SetDefaultAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_answer_ = std::move(answer);
}

void TestHttpServer::QueueAnswer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  queued_.push_back(std::move(answer));
}

void TestHttpServer::SetResponder(std::function<Answer(const Request&)> responder) {
  std::lock_guard<std::mutex> lock(mutex_);
  responder_ = std::move(responder);
}

void TestHttpServer::ReleaseHangs() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++release_generation_;
  }
  changed_.notify_all();
}

std::vector<TestHttpServer::Request> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t TestHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_.size();
}

void TestHttpServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

bool TestHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void TestHttpServer::Handle(const Request& request, httplib::Response& response) {
  Answer answer;
  std::function<Answer(const Request&)> responder;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    responder = responder_;
    if (!responder) {
      if (!queued_.empty()) {
        answer = std::move(queued_.front());
        queued_.pop_front();
      } else {
        answer = default_answer_;
      }
    }
  }
  changed_.notify_all();
  if (responder) answer = responder(request);

  switch (answer.kind) {
    case Answer::Kind::kReply:
      response.status = answer.status;
      response.set_content(answer.body, "text/plain");
      break;
    case Answer::Kind::kHang: {
      std::unique_lock<std::mutex> lock(mutex_);
      const uint64_t generation = release_generation_;
      changed_.wait_for(lock, answer.hang_limit,
                        [&] { return stopping_ || release_generation_ != generation; });
      response.status = 200;
      break;
    }
    case Answer::Kind::kDrop: {
      // Announce more than is sent; a provider that returns false makes the server close the
      // connection after what it has written.
      std::string partial = answer.body;
      response.status = 200;
      response.set_content_provider(partial.size() + 1024, "text/plain",
                                    [partial](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset == 0 && !partial.empty())
                                        sink.write(partial.data(), partial.size());
                                      return false;
                                    });
      break;
    }
  }
}

// Debian ships cpp-httplib as a prebuilt library without ThreadSanitizer instrumentation: the
// reference counts and hand-offs inside it are invisible to TSan, which then reports races between
// its worker threads. The test server's own state is guarded by its mutex; only reports with a
// frame inside that library are suppressed. TSan reads this hook at start-up; other builds never
// call it.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}

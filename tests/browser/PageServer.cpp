/*
 * Answers a test's HTTP requests from a table of pages and a table of session answers keyed by
 * password. The handlers run on the server's threads while the test thread adds pages, sets
 * answers and reads the recorded bodies, so mutex_ guards both tables, the record and the hold
 * flag. The constructor registers the handlers before it binds and listens; the destructor
 * releases held requests, stops the loop and joins its thread, in that order.
 */
#include "PageServer.h"

#include <chrono>
#include <nlohmann/json.hpp>

namespace window_test {

PageServer::PageServer(int port) {
  server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pages_.find(req.path);
    if (it == pages_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second.first, it->second.second);
  });
  server_.Post(
      "/tracker/service/get/session/", [this](const httplib::Request& req, httplib::Response& res) {
        // The wait below gives up mutex_ while it sleeps, so a test can still read the recorded
        // request or change its answer during a hold. The answer is looked up after the hold, not
        // before.
        std::unique_lock<std::mutex> lock(mutex_);
        session_requests_.push_back(req.body);
        released_.wait(lock, [this] { return !hold_; });
        std::string answer = "3";
        // With exceptions off, a malformed body parses to a discarded value; is_object() is then
        // false and the answer stays "3".
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_object() && body.contains("credentials") &&
            body["credentials"].contains("password")) {
          auto it = session_answers_.find(body["credentials"]["password"].get<std::string>());
          if (it != session_answers_.end()) answer = it->second;
        }
        // A logout gets "0" even if its body also carries a password with a set answer.
        if (body.is_object() && body.value("mode", "") == "logout") answer = "0";
        res.set_content(answer, "text/plain");
      });
  server_.Post("/tracker/service/put/event/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("0", "text/plain");
  });
  // One request per connection: the window's network process keeps idle connections open, and a
  // kept one would hold up stop() for the whole keep-alive time.
  server_.set_keep_alive_max_count(1);
  if (port == 0) {
    port_ = server_.bind_to_any_port("127.0.0.1");
  } else if (server_.bind_to_port("127.0.0.1", port)) {
    port_ = port;
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is lost on a server that has not entered its loop yet, and the join would then wait
  // for ever: return only once it runs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

PageServer::~PageServer() {
  // A handler still waiting on released_ would never finish, and the join below would then hang.
  HoldSessionRequests(false);
  server_.stop();
  thread_.join();
}

std::string PageServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void PageServer::AddPage(const std::string& path, const std::string& content,
                         const std::string& type) {
  std::lock_guard<std::mutex> lock(mutex_);
  pages_[path] = {content, type};
}

void PageServer::SetSessionAnswer(const std::string& password, const std::string& answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  session_answers_[password] = answer;
}

void PageServer::HoldSessionRequests(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
  }
  if (!hold) released_.notify_all();
}

std::vector<std::string> PageServer::SessionRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_requests_;
}

}  // namespace window_test

#include "WindowDriver.h"

#include <gtk/gtk.h>

#include <memory>

namespace window_test {

bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A ticking source so the blocking iteration below wakes up to look at the clock.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // `done` is asked once after each iteration and its answer kept: asking again after it held
  // could see a page that has moved on (a list re-rendered by a refresh) and report the opposite.
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

namespace {
struct EvalState {
  bool finished = false;
  std::string value;
};

void OnEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<EvalState*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    state->value = std::string("<error: ") + (error != nullptr ? error->message : "?") + ">";
    g_clear_error(&error);
  } else {
    char* text = jsc_value_to_string(value);
    state->value = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
  }
  state->finished = true;
}
}  // namespace

std::string Eval(WebKitWebView* view, const std::string& script) {
  // The state outlives a timed-out call: the callback may still come during a later pump.
  auto* state = new EvalState();
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, OnEvaluated, state);
  if (!PumpUntil([&] { return state->finished; }, std::chrono::seconds(10))) {
    return "<error: timed out>";
  }
  std::string value = state->value;
  delete state;
  return value;
}

std::string EvalUntil(WebKitWebView* view, const std::string& script, const std::string& expected,
                      std::chrono::milliseconds timeout) {
  std::string last;
  PumpUntil(
      [&] {
        last = Eval(view, script);
        return last == expected;
      },
      timeout);
  return last;
}

}  // namespace window_test

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace window_test {

StderrCapture::StderrCapture() {
  char path[] = "/tmp/quillmark-stderr-XXXXXX";
  int fd = mkstemp(path);
  path_ = path;
  saved_fd_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  dup2(saved_fd_, 2);
  close(saved_fd_);
  unlink(path_.c_str());
}

std::string StderrCapture::Text() const {
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace window_test

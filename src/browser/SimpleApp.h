// The window's application object. It opens the one tracker window on the server's web app (or on
// the "url" switch), starts tracking runs on threads of their own, and carries messages from the
// tracker to the page.
//
// Ownership: created by the window entry before the window opens and destroyed after the main
// loop has ended. It owns the SimpleHandler it creates, the current TrackingRun and the thread it
// runs on; the destructor stops a run still going and joins its thread. Threads: the constructor,
// the destructor and OnContextInitialized run on the GTK main thread; StartThread and
// StopRunAndWait on any thread but the main one while the window is open (the window's worker);
// RequestStop, TrackingActive and sendMessageToRenderer on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tracking/PageMessenger.h"
#include "tracking/TrackingRun.h"

class SimpleHandler;

class SimpleApp : public PageMessenger {
 public:
  // Completes an empty server_uri with the built-in default. `notrace`: the names every run of
  // this window never traces (tracker.conf's NOTRACE value).
  explicit SimpleApp(std::string notrace = "");
  ~SimpleApp() override;
  SimpleApp(const SimpleApp&) = delete;
  SimpleApp& operator=(const SimpleApp&) = delete;

  // Opens the window (1200 x 700, caption "quillmark") on url_switch when it is not empty, else on
  // the web app with the session token; signin_failed (the start-up sign-in with the account of
  // tracker.conf was refused or went unanswered) tells the web app why it shows its sign-in form.
  // Needs gtk_init. Once per object.
  void OnContextInitialized(const std::string& url_switch, bool signin_failed = false);

  // Starts a tracking run on a thread of this object with copies of both patterns and returns at
  // once; the run sets `sid` (when given) as it starts. Refused with a log line while the thread of
  // an earlier run is still going. A failing thread start throws std::system_error (not caught).
  // The run's page messages come to this object.
  void StartThread(const std::string& pname, const std::string& filepath,
                   std::optional<int32_t> sid = std::nullopt);

  // Asks the run started by StartThread to stop and returns once its thread has ended (it has sent
  // its last records and its "stop" message); at once when there is none. Blocks: never on the
  // main thread while the window is open.
  void StopRunAndWait();
  // Asks the current run, if any, to stop; returns at once. Any thread.
  void RequestStop();
  // A run is between its start and the end of its take-down (its "stop" message is next). Any
  // thread.
  bool TrackingActive();

  // Hands the message to the GTK main thread, which sends it to the page of the current view, or
  // drops it when no view is current (not yet loaded, or closed). Never blocks; any thread.
  void sendMessageToRenderer(const std::string& message_name, const std::string& text) override;

  // The handler of the window, or null before OnContextInitialized. Main thread.
  SimpleHandler* handler() const { return handler_.get(); }

 private:
  const std::string notrace_;  // set at construction, read-only after

  // Serialises StartThread and StopRunAndWait (held across the wait for a run's end).
  std::mutex run_mutex_;
  // The current or last run, or none. Replaced under run_mutex_ with std::atomic_store; read with
  // std::atomic_load by RequestStop and TrackingActive, which must never wait for run_mutex_.
  std::shared_ptr<TrackingRun> run_;
  std::thread run_thread_;  // guarded by run_mutex_; not joinable before the first run

  // Declared last: destroyed first, so that the window's worker, which may be waiting in
  // StopRunAndWait, is joined while the run members above still exist.
  std::unique_ptr<SimpleHandler> handler_;  // main thread only
};

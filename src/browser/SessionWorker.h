// The window's slow steps (session requests to the server, the wait for a tracking run's end) run
// here, on a thread of their own, so that the GTK main thread never waits on the network or on a
// run and the window keeps drawing and answering while they take their time.
//
// A step is a pair: `work`, run on the worker thread, then `done`, run on the GTK main thread from
// the default main context. Steps run strictly one after another in the order they were posted:
// a step's work starts only once the previous step's done has run, so requests take effect in the
// order they were made, whichever of them is slow.
//
// Ownership: owned by SimpleHandler. The destructor (main thread) lets the work in progress finish,
// then drops its done and every step not yet started. Threads: the constructor, Post, Busy and the
// destructor on the main thread only; work must not touch GTK or WebKit. An exception thrown by a
// step is a broken invariant: it is logged and the process ends.
#pragma once

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

class SessionWorker {
 public:
  using Step = std::function<void()>;

  SessionWorker();
  ~SessionWorker();
  SessionWorker(const SessionWorker&) = delete;
  SessionWorker& operator=(const SessionWorker&) = delete;

  // Queues a step; either part may be empty. Returns at once.
  void Post(Step work, Step done);
  // True while a step is in progress or waiting.
  bool Busy() const { return in_progress_ || !waiting_.empty(); }

 private:
  void ThreadMain();
  void LaunchNext();                          // main thread
  static gboolean OnWorkDone(gpointer self);  // main thread, from the idle source

  std::deque<std::pair<Step, Step>> waiting_;  // main thread only
  Step done_;                                  // main thread only: the step in progress's done
  bool in_progress_ = false;                   // main thread only

  std::mutex mutex_;
  std::condition_variable wake_;  // signalled when work_ is set or stopping_ is
  Step work_;                     // guarded by mutex_: handed to the thread; empty when none
  bool has_work_ = false;         // guarded by mutex_
  bool stopping_ = false;         // guarded by mutex_
  guint done_source_ = 0;         // guarded by mutex_: the idle source that runs done_, 0 if none
  std::thread thread_;            // started last, joined by the destructor
};

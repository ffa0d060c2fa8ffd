// The stop of one request: set when its client has gone or the server is stopping, and seen by
// whatever the request is waiting for (a database statement, a full response buffer).
//
// Cancel() may be called from any thread, any number of times; the first call runs every stop
// registered at that moment (a Hook's function) on the calling thread. A Hook registers for its
// lifetime; its destructor waits for a Cancel() that is running its function, so the function
// never runs after the Hook is gone. The request thread names its request's Cancellation with a
// Scope; code below it (the stores) finds it through Current() without carrying it through every
// call. No Scope: Current() is null and nothing is ever cancelled.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void Cancel();
  bool cancelled() const;

  // The Cancellation of the request the calling thread serves, or null.
  static Cancellation* Current();

  // Names the Cancellation of the calling thread's request until it ends; scopes nest.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<Cancellation> cancellation);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<Cancellation> cancellation_;
    Cancellation* previous_;
  };

  // Runs `stop` when the Cancellation (the current one when none is named) is cancelled while the
  // Hook lives. Throws StoreError("request cancelled") when it is cancelled already, so no new
  // statement starts for a request that has ended.
  class Hook {
   public:
    explicit Hook(std::function<void()> stop, Cancellation* cancellation = Current());
    ~Hook();
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;

   private:
    Cancellation* cancellation_;
    std::list<std::function<void()>>::iterator entry_;
  };

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;                  // guarded by mutex_
  std::list<std::function<void()>> stops_;  // guarded by mutex_
};

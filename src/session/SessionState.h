// The process-wide session record: server address, credentials and the session the server granted.
//
// Text fields are replaced by the start-up's ApplyConfiguration (main thread, before any other
// thread), the session protocol (main thread and a run's dispatcher thread) and page requests
// (main thread), and read by those and by record builders. Every read or write of a text field
// holds `mutex`, only for the copy (never across a request; the session protocol serialises login,
// extension and logout with a lock of its own). The numeric fields are atomic and are read and
// written whole without the mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct SessionState {
  std::mutex mutex;  // guards the four text fields

  std::string server_uri;    // guarded by mutex
  std::string username;      // guarded by mutex
  std::string password;      // guarded by mutex
  std::string sessionToken;  // guarded by mutex

  std::atomic<int32_t> sid{0};
  std::atomic<int32_t> user_id{0};
  std::atomic<int32_t> last_auth_check_time{0};  // 0: no session; the next call logs in
};

// The one instance, alive for the whole process.
SessionState& GetSessionState();

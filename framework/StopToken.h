#pragma once
// A stop request that a thread's waits can see at once: an atomic flag and an
// eventfd that turns readable when the request is made, so a poll on a camera
// socket can also watch for it.
//
// A thread installs its token for itself (ScopedStopToken); HttpGet then gives up
// its connect and its waits for the camera as soon as the token is requested.
// Code running on a thread without a token behaves as if no stop ever came.

#include <atomic>

class StopToken {
 public:
  StopToken();
  ~StopToken();
  StopToken(const StopToken&) = delete;
  StopToken& operator=(const StopToken&) = delete;

  // Any thread; idempotent.
  void Request();
  bool IsRequested() const;
  // Clears a request. Only while no thread waits on the token.
  void Reset();

  // Readable (POLLIN) once requested; -1 when no eventfd could be made, in which
  // case the waits see a request only when they end.
  int WakeFd() const { return m_fd; }

  // Sleeps up to ms milliseconds (monotonic) or until requested. Returns true
  // when a stop was requested.
  bool SleepFor(int ms) const;

 private:
  int m_fd;
  std::atomic<bool> m_requested{false};
};

// The token installed for the calling thread, or null.
const StopToken* CurrentStopToken();
// True when the calling thread's token has been requested.
bool StopRequestedOnThisThread();

// Installs token for the calling thread for the life of this object.
class ScopedStopToken {
 public:
  explicit ScopedStopToken(const StopToken* token);
  ~ScopedStopToken();
  ScopedStopToken(const ScopedStopToken&) = delete;
  ScopedStopToken& operator=(const ScopedStopToken&) = delete;

 private:
  const StopToken* m_previous;
};

#include "framework/StopToken.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

namespace {
thread_local const StopToken* t_current = nullptr;
}  // namespace

StopToken::StopToken() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopToken::~StopToken() {
  if (m_fd >= 0) ::close(m_fd);
}

void StopToken::Request() {
  m_requested.store(true);
  if (m_fd < 0) return;
  const uint64_t one = 1;
  // The counter is never read down, so the fd stays readable; a full counter
  // (EAGAIN) is readable as well.
  ssize_t n;
  do n = ::write(m_fd, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

bool StopToken::IsRequested() const { return m_requested.load(); }

void StopToken::Reset() {
  m_requested.store(false);
  if (m_fd < 0) return;
  uint64_t value;
  ssize_t n;
  do n = ::read(m_fd, &value, sizeof value);
  while (n < 0 && errno == EINTR);
}

bool StopToken::SleepFor(int ms) const {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    if (IsRequested()) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    if (m_fd < 0) {
      // No fd to wait on: sleep in short steps so a request is still seen soon.
      ::usleep(static_cast<useconds_t>((left < 10 ? left : 10) * 1000));
      continue;
    }
    pollfd p{m_fd, POLLIN, 0};
    // Rounded up so a wait never ends just short of its end and spins.
    ::poll(&p, 1, static_cast<int>(left) + 1);
  }
}

const StopToken* CurrentStopToken() { return t_current; }

bool StopRequestedOnThisThread() { return t_current != nullptr && t_current->IsRequested(); }

ScopedStopToken::ScopedStopToken(const StopToken* token) : m_previous(t_current) { t_current = token; }

ScopedStopToken::~ScopedStopToken() { t_current = m_previous; }

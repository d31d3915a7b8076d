/*
 * Turns the first Stop into two wake-ups: a notify that ends Sleep early, and a pipe byte, left
 * unread here, that keeps WakeFd readable.
 */
#include "sim/Stopper.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace camsim {

Stopper::Stopper() {
  if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) m_pipe[0] = m_pipe[1] = -1;
}

Stopper::~Stopper() {
  for (int fd : m_pipe)
    if (fd >= 0) close(fd);
}

void Stopper::Stop() {
  {
    // Without the mutex, a Sleep between its check and its wait could miss the notify.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped.exchange(true)) return;
  }
  m_cv.notify_all();
  const char byte = 1;
  if (m_pipe[1] >= 0) (void)!write(m_pipe[1], &byte, 1);
}

bool Stopper::Sleep(int ms) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return !m_cv.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), [this] { return m_stopped.load(); });
}

}  // namespace camsim

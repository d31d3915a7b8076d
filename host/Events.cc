/*
 * Hands events from the callback threads to a reader: Push drops the newcomer when the queue is
 * full, and Take waits, then empties the queue.
 */
#include "host/Events.h"

#include <chrono>
#include <utility>

namespace host {

void EventQueue::Push(Event&& e) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_events.size() >= m_capacity) {
      ++m_dropped;
      return;
    }
    m_events.push_back(std::move(e));
  }
  m_cv.notify_one();
}

void EventQueue::Take(std::vector<Event>& out, int ms) {
  out.clear();
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_events.empty() || m_woken; });
  // Cleared under the lock, so a Wake sent before Take began still ends one wait, and only one.
  m_woken = false;
  while (!m_events.empty()) {
    out.push_back(std::move(m_events.front()));
    m_events.pop_front();
  }
}

void EventQueue::Wake() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_woken = true;
  }
  m_cv.notify_all();
}

uint64_t EventQueue::Dropped() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_dropped;
}

}  // namespace host

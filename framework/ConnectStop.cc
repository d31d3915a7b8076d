/*
 * Compares counts of stop requests under one mutex to decide whether a token left set may be
 * cleared.
 */
#include "framework/ConnectStop.h"

uint64_t ConnectStop::Enter() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_requests;
}

void ConnectStop::Arm(uint64_t entered) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Entered at 3, one Request makes the count 4, so the token stays set.
  if (m_requests == entered && m_waitingForLock == 0) m_token.Reset();
}

void ConnectStop::Request() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_requests;
  m_token.Request();
}

ConnectStop::LockedStop::LockedStop(ConnectStop& stop) : m_stop(stop) {
  std::lock_guard<std::mutex> lock(m_stop.m_mutex);
  ++m_stop.m_waitingForLock;
  ++m_stop.m_requests;
  m_stop.m_token.Request();
}

void ConnectStop::LockedStop::LockTaken() {
  // The destructor calls this again; a second decrement would hide another waiting stop.
  if (!m_waiting) return;
  m_waiting = false;
  std::lock_guard<std::mutex> lock(m_stop.m_mutex);
  --m_stop.m_waitingForLock;
}

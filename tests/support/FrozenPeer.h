#pragma once
// Peers that leave connection requests unanswered, as a camera does that froze or
// left the network: while nothing accepts on a listening socket (a peer stopped with
// SIGSTOP, or a socket that never accepts), connections are opened to it until its
// accept queue is full and the kernel drops every further SYN. A connect then waits
// for the system's connect time-out (about two minutes).
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Fills the accept queue of address:port; the connections stay open until destruction.
class AcceptQueueFill {
 public:
  AcceptQueueFill(const std::string& address, uint16_t port);
  ~AcceptQueueFill();
  AcceptQueueFill(const AcceptQueueFill&) = delete;
  AcceptQueueFill& operator=(const AcceptQueueFill&) = delete;

  // True once a connection request went unanswered (the queue is full).
  bool Full() const { return m_full; }

 private:
  std::vector<int> m_sockets;
  bool m_full = false;
};

// A listening socket on address (any free port) that never accepts, its queue full.
class FrozenListener {
 public:
  explicit FrozenListener(const std::string& address);
  ~FrozenListener();
  FrozenListener(const FrozenListener&) = delete;
  FrozenListener& operator=(const FrozenListener&) = delete;

  uint16_t Port() const { return m_port; }
  bool Full() const { return m_fill != nullptr && m_fill->Full(); }

 private:
  int m_listener = -1;
  uint16_t m_port = 0;
  AcceptQueueFill* m_fill = nullptr;
};

// True while a connection request of this process's network namespace to port waits
// for its answer (a socket in SYN_SENT, /proc/net/tcp).
bool ConnectionRequestPending(uint16_t port);

}  // namespace testsupport

/*
 * Makes a TCP address stop answering connection requests by using up its accept queue.
 * AcceptQueueFill connects until a handshake stays unanswered and holds the completed sockets
 * open, since they occupy the queue. FrozenListener supplies a listener of its own and lets a fill
 * work on it. ConnectionRequestPending looks in the kernel's socket table for a connect that is
 * still waiting.
 */
#include "tests/support/FrozenPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace testsupport {

namespace {

// Far above any backlog a peer here listens with.
constexpr int kMaxConnections = 4096;
// A loopback handshake that has not completed in this time was dropped.
constexpr int kAnswerWaitMs = 200;

sockaddr_in Address(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

AcceptQueueFill::AcceptQueueFill(const std::string& address, uint16_t port) {
  const sockaddr_in a = Address(address, port);
  for (int i = 0; i < kMaxConnections; ++i) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    // A non-blocking connect normally reports EINPROGRESS; any other error ends the fill with
    // m_full still false.
    if (connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      close(s);
      return;
    }
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, kAnswerWaitMs) != 1) {
      close(s);  // unanswered: the queue is full
      m_full = true;
      return;
    }
    // The socket also becomes ready when the connect fails, for example when it is refused;
    // SO_ERROR tells that apart from an established connection.
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(s);
      return;
    }
    m_sockets.push_back(s);
  }
}

AcceptQueueFill::~AcceptQueueFill() {
  for (int s : m_sockets) close(s);
}

FrozenListener::FrozenListener(const std::string& address) {
  m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (m_listener < 0) return;
  sockaddr_in a = Address(address, 0);
  socklen_t len = sizeof a;
  // The backlog of 1 keeps the queue short, so few connections fill it. getsockname fetches the
  // port the kernel chose for port 0.
  if (bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listener, 1) != 0 ||
      getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  m_port = ntohs(a.sin_port);
  m_fill = new AcceptQueueFill(address, m_port);
}

FrozenListener::~FrozenListener() {
  delete m_fill;
  if (m_listener >= 0) close(m_listener);
}

bool ConnectionRequestPending(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    // Skipped fields (%*) are not counted, so 2 means both values were read. Ports stand in
    // hexadecimal there: 12345 appears as 3039.
    unsigned remotePort = 0, state = 0;
    // "  sl  local_address rem_address   st ...", addresses as HEX:HEX
    if (std::sscanf(line.c_str(), "%*u: %*x:%*x %*x:%x %x", &remotePort, &state) == 2 && remotePort == port &&
        state == 0x02)
      return true;
  }
  return false;
}

}  // namespace testsupport

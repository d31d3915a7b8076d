/*
 * Listens on a 127.x.y.z address and plays scripted replies to the clients that connect. One
 * thread accepts connections and starts a thread per connection, which collects the request, asks
 * the handler for a script and runs its steps. The connection list, its records and the handler
 * are shared under m_mutex, and m_changed wakes tests that wait for a change in them. The threads
 * wait in poll on their socket and on m_wakeFd together, so a single write at shutdown wakes them.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace testsupport {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A deadline already past gives 0, since a negative timeout would make poll wait without end.
// Fractions are cut off: 0.9 ms left also gives 0.
int MsUntil(SteadyClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool HasRequestEnd(const std::string& s) {
  return s.find("\r\n\r\n") != std::string::npos || s.find("\n\n") != std::string::npos;
}

[[noreturn]] void Fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

ReplyScript& ReplyScript::Send(std::string bytes) {
  m_steps.push_back({Step::Kind::kSend, std::move(bytes), 0});
  return *this;
}
ReplyScript& ReplyScript::Pause(int ms) {
  m_steps.push_back({Step::Kind::kPause, {}, ms});
  return *this;
}
ReplyScript& ReplyScript::Close() {
  m_steps.push_back({Step::Kind::kClose, {}, 0});
  return *this;
}
ReplyScript& ReplyScript::Reset() {
  m_steps.push_back({Step::Kind::kReset, {}, 0});
  return *this;
}

LoopbackHttpServer::LoopbackHttpServer(const std::string& address, uint16_t port) : m_address(address) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    errno = EINVAL;
    Fail("LoopbackHttpServer: not a loopback address");
  }
  // Non-blocking, because a client can vanish between poll and accept4; a blocking accept would
  // then hang where m_wakeFd cannot reach it.
  m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_listenFd < 0) Fail("LoopbackHttpServer: socket");
  const int one = 1;
  setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listenFd, 128) != 0) {
    const int err = errno;
    ::close(m_listenFd);
    errno = err;
    Fail("LoopbackHttpServer: bind/listen");
  }
  socklen_t len = sizeof addr;
  getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  m_port = ntohs(addr.sin_port);
  m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m_wakeFd < 0) {
    const int err = errno;
    ::close(m_listenFd);
    errno = err;
    Fail("LoopbackHttpServer: eventfd");
  }
  m_acceptThread = std::thread([this] { AcceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Set before the write, so a thread woken by m_wakeFd already finds Stopping true.
  m_stop = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = write(m_wakeFd, &one, sizeof one);  // stays readable: wakes every poll
  m_acceptThread.join();
  // The accept thread is gone, so the list no longer grows.
  for (auto& c : m_connections)
    if (c->thread.joinable()) c->thread.join();
  ::close(m_listenFd);
  ::close(m_wakeFd);
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return "http://" + m_address + ":" + std::to_string(m_port) + path;
}

void LoopbackHttpServer::SetReply(ReplyScript script) {
  // The lambda returns a copy of the script per call, so each connection plays it from the first
  // step.
  SetHandler([script = std::move(script)](const std::string&) { return script; });
}

void LoopbackHttpServer::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_handler = std::move(handler);
}

size_t LoopbackHttpServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connections.size();
}

std::string LoopbackHttpServer::Received(size_t i) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return i < m_connections.size() ? m_connections[i]->received : std::string();
}

bool LoopbackHttpServer::WaitForConnections(size_t n, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_connections.size() >= n; });
}

// i may name a connection not accepted yet; the wait covers its arrival too. After a scripted
// Close or Reset the socket is no longer read, so a client close that comes later goes unrecorded.
bool LoopbackHttpServer::WaitForPeerClose(size_t i, int timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return i < m_connections.size() && m_connections[i]->peerClosed; });
}

void LoopbackHttpServer::AcceptLoop() {
  while (!Stopping()) {
    pollfd p[2] = {{m_listenFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (Stopping()) return;
    if (!(p[0].revents & POLLIN)) continue;
    const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each piece goes out as sent
    // Held until the thread object is stored: Serve begins by taking the same mutex, so it cannot
    // look up its entry too early. The join below cannot deadlock, because finished is set under
    // this mutex and reads true only after that thread has let go of it.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Threads of finished connections are joined here, so thousands of connections
    // (benchmarks) do not pile up thread stacks.
    for (auto& c : m_connections)
      if (c->finished && c->thread.joinable()) c->thread.join();
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    m_connections.push_back(std::move(c));
    const size_t index = m_connections.size() - 1;
    m_connections[index]->thread = std::thread([this, index] {
      Serve(index);
      std::lock_guard<std::mutex> lock(m_mutex);
      m_connections[index]->finished = true;
    });
    m_changed.notify_all();
  }
}

// Needs a non-blocking socket: the loop reads until recv reports EAGAIN. The lock is taken per
// chunk, not around recv, so tests can read the record meanwhile.
bool LoopbackHttpServer::Drain(size_t index) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    fd = m_connections[index]->fd;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_connections[index]->received.append(buf, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(m_mutex);  // end-of-file, or the client reset
    m_connections[index]->peerClosed = true;
    m_changed.notify_all();
    return false;
  }
}

// Running out of time counts as success; callers look at peerClosed or the record to learn what
// happened. Wait(i, 50, false) with bytes after 20 ms records them and polls again for the
// remaining 30.
bool LoopbackHttpServer::Wait(size_t index, int ms, bool untilData) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(ms);
  int fd;
  bool closed;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    fd = m_connections[index]->fd;
    closed = m_connections[index]->peerClosed;
  }
  for (;;) {
    if (Stopping()) return false;
    if (closed && untilData) return true;
    // After end-of-file the socket stays readable: then only the wake-up is watched.
    pollfd p[2] = {{closed ? -1 : fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const int r = poll(p, 2, MsUntil(deadline));
    if (r == 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (p[0].revents != 0) {
      if (!Drain(index)) closed = true;
      if (untilData) return !Stopping();
    }
    if (SteadyClock::now() >= deadline) return !Stopping();
  }
}

bool LoopbackHttpServer::SendAll(size_t index, const std::string& bytes) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    fd = m_connections[index]->fd;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take part of the data: of 100000 bytes perhaps 60000, and the next round starts at
    // offset 60000. Without MSG_NOSIGNAL a closed peer would raise SIGPIPE and end the test
    // process.
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Input is watched as well: a client that keeps writing before it reads would otherwise fill
    // its own direction, and both sides would wait for each other.
    pollfd p[2] = {{fd, POLLOUT | POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if (Stopping()) return false;
    if ((p[0].revents & POLLIN) && !Drain(index)) {
      // The client closed its end; what it still reads decides the rest.
    }
    if (p[0].revents & (POLLERR | POLLHUP)) return false;
  }
  return true;
}

void LoopbackHttpServer::Serve(size_t index) {
  int fd;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    fd = m_connections[index]->fd;
  }
  // The request: up to its blank line, the client's close, or the request wait.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(kRequestWaitMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      const Connection& c = *m_connections[index];
      if (c.peerClosed || HasRequestEnd(c.received)) break;
    }
    const int left = MsUntil(deadline);
    if (left == 0 || !Wait(index, left, true)) break;
  }

  ReplyScript script;
  Handler handler;
  std::string request;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied so that it runs without the mutex; a handler that calls back into the server, to
    // Received for example, would otherwise deadlock.
    handler = m_handler;
    request = m_connections[index]->received;
  }
  if (handler && !Stopping()) script = handler(request);

  bool open = true;
  for (const auto& step : script.Steps()) {
    if (Stopping()) break;
    if (step.kind == ReplyScript::Step::Kind::kSend) {
      if (!SendAll(index, step.bytes)) break;
    } else if (step.kind == ReplyScript::Step::Kind::kPause) {
      if (!Wait(index, step.ms, false)) break;
    } else if (step.kind == ReplyScript::Step::Kind::kClose) {
      Drain(index);  // unread bytes would turn the close into a reset
      ::close(fd);
      open = false;
      break;
    } else {
      // Linger on with zero seconds makes close drop unsent data and send RST instead of FIN.
      const linger abort{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::close(fd);
      open = false;
      break;
    }
  }
  if (!open) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The number may be reused by the next socket once closed, so the record must not keep it.
    m_connections[index]->fd = -1;
    m_changed.notify_all();
    return;
  }
  // Silent until the client closes or the server stops.
  while (Wait(index, 1000, true)) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Wait also returns true after a quiet second, so the close must be read from the record.
    if (m_connections[index]->peerClosed) break;
  }
  ::close(fd);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_connections[index]->fd = -1;
}

}  // namespace testsupport

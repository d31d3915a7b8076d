/*
 * Opens the cameras' listening sockets, accepts connections and gives each one a thread that runs
 * its camera's Serve. Listen fills m_listeners and Run builds its poll set from that list once, so
 * Listen has to come first. An accepted socket lives in a SocketSlot shared by its thread and an
 * entry in m_workers; the thread sets finished as its last step, and Reap joins and drops such
 * entries. The connection threads do not touch m_workers, so the list has no lock.
 */
#include "sim/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/Log.h"

namespace camsim {

namespace {

constexpr int kSendTimeoutMs = 5000;
constexpr int kAcceptPollMs = 500;

std::string EndpointText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

Server::Server(const Options& options, std::vector<std::unique_ptr<Camera>>& cameras, Stopper& stopper)
    : m_options(options), m_cameras(cameras), m_stopper(stopper) {}

Server::~Server() {
  // After a completed Run the list is already empty; this matters when Run was left by an
  // exception.
  for (auto& w : m_workers) w.slot->Shutdown();
  Reap(true);
  for (const auto& l : m_listeners) close(l.fd);
}

int Server::OpenListener(const std::string& address, uint16_t port, uint16_t& bound, std::string& error) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int one = 1;
  // Lets a restarted process bind again while old connections on the port are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
    error = std::strerror(errno);
    close(fd);
    return -1;
  }
  // With port 0 the kernel picks the port, so the number really bound has to be read back.
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  bound = ntohs(a.sin_port);
  return fd;
}

bool Server::Listen(std::vector<std::string>& ready, std::string& error) {
  for (auto& cam : m_cameras) {
    const CameraConfig& c = cam->Config();
    uint16_t bound = 0;
    std::string why;
    const int fd = OpenListener(c.address, c.port, bound, why);
    if (fd < 0) {
      error = "cannot listen on " + c.address + ":" + std::to_string(c.port) + ": " + why;
      // Listeners opened so far stay in m_listeners, and the destructor closes them.
      return false;
    }
    cam->SetPort(bound);
    const std::string local = c.address + ":" + std::to_string(bound);
    m_listeners.push_back({fd, cam.get(), local});
    ready.push_back(local);
    // Some of the driver's URLs carry no port, so a camera answers on port 80 too.
    if (m_options.port80 && bound != 80) {
      uint16_t b80 = 0;
      const int fd80 = OpenListener(c.address, 80, b80, why);
      if (fd80 < 0) {
        LogText("camsim: cannot listen on " + c.address + ":80 (" + why + "); going on without it\n");
      } else {
        m_listeners.push_back({fd80, cam.get(), c.address + ":80"});
        ready.push_back(c.address + ":80");
      }
    }
  }
  return true;
}

void Server::Run() {
  std::vector<pollfd> fds;
  // The wake pipe takes index 0, so fds[i] belongs to m_listeners[i - 1].
  fds.push_back({m_stopper.WakeFd(), POLLIN, 0});
  for (const auto& l : m_listeners) fds.push_back({l.fd, POLLIN, 0});
  while (!m_stopper.Stopped()) {
    const int r = poll(fds.data(), fds.size(), kAcceptPollMs);
    // Runs after a time-out too, so finished threads are joined even when nobody connects, and
    // before Accept counts the workers.
    Reap(false);
    if (r < 0 && errno != EINTR) {
      LogText(std::string("camsim: poll failed: ") + std::strerror(errno) + "\n");
      break;
    }
    if (r <= 0) continue;
    if (fds[0].revents != 0) break;
    for (size_t i = 1; i < fds.size(); ++i)
      if ((fds[i].revents & POLLIN) != 0) Accept(m_listeners[i - 1]);
  }
  // Wake every connection still served, then wait for all of them.
  for (auto& w : m_workers) w.slot->Shutdown();
  Reap(true);
}

void Server::Accept(const Listener& l) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  const int fd = accept4(l.fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (m_workers.size() >= static_cast<size_t>(m_options.maxConnections)) {
    LogText("camsim " + l.local + ": " + std::to_string(m_options.maxConnections) +
            " connections already served; closing a new one from " + EndpointText(peer) + "\n");
    close(fd);
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // 5000 ms becomes 5 s and 0 us; the division would drop any part of a second.
  timeval tv{kSendTimeoutMs / 1000, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  auto slot = std::make_shared<SocketSlot>(fd);
  Camera* camera = l.camera;
  Stopper& stopper = m_stopper;
  const std::string local = l.local;
  const std::string peerText = EndpointText(peer);
  try {
    // The slot and both texts are captured by value, because Accept returns while the thread still
    // runs.
    std::thread t([slot, camera, &stopper, local, peerText] {
      // An exception that left the thread function would end the whole process through
      // std::terminate.
      try {
        Connection conn(slot, stopper, local, peerText);
        camera->Serve(conn);
      } catch (const std::exception& e) {
        LogText("camsim " + local + ": connection from " + peerText + " failed: " + e.what() + "\n");
      } catch (...) {
        LogText("camsim " + local + ": connection from " + peerText + " failed\n");
      }
      // The socket is closed before finished is set, since finished is the sign on which Reap
      // joins and drops the entry.
      slot->Close(false);
      slot->finished = true;
    });
    m_workers.push_back({std::move(t), slot});
  } catch (const std::exception& e) {
    LogText(std::string("camsim: cannot start a connection thread: ") + e.what() + "\n");
    slot->Close(false);
  }
}

void Server::Reap(bool all) {
  for (auto it = m_workers.begin(); it != m_workers.end();) {
    if (all || it->slot->finished) {
      // With all set this blocks until the thread ends, so callers shut the slots down first.
      if (it->thread.joinable()) it->thread.join();
      it = m_workers.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace camsim

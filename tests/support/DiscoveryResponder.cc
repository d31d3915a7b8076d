/*
 * Plays scripted answers to discovery probes from a background thread. Start opens one socket for
 * probes and one for answers, then launches Run, which records each probe and queues a Pending
 * entry for every matching answer. SendDue sends the entries whose time has come through
 * SendUdpFrom. Only the probe list is shared under m_mutex; the queue belongs to the thread, and
 * the stop flag and sent counter are atomic. Stop ends the thread before the sockets are closed.
 */
#include "tests/support/DiscoveryResponder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

constexpr char kProbeGroup[] = "225.0.0.37";
constexpr uint16_t kProbePort = 12345;
constexpr char kAnswerGroup[] = "225.0.0.38";
constexpr uint16_t kAnswerPort = 12346;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

in_addr Address(const std::string& text) {
  in_addr a{};
  inet_pton(AF_INET, text.c_str(), &a);
  return a;
}

}  // namespace

// Sets the source address per datagram with an IP_PKTINFO control message, so one unbound socket
// can speak for many addresses. A failed or partial send returns false.
bool SendUdpFrom(int socket, const std::string& from, const std::string& to, uint16_t port,
                 std::string_view bytes) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr = Address(to);
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  // The buffer is read as a cmsghdr through CMSG_FIRSTHDR, hence the alignment; CMSG_SPACE
  // includes the padding after the payload.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr msg{};
  msg.msg_name = &dst;
  msg.msg_namelen = sizeof dst;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst = Address(from);  // the source address of this datagram
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return sendmsg(socket, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

DiscoveryResponder::DiscoveryResponder(std::vector<Answer> script) : m_script(std::move(script)) {}

DiscoveryResponder::~DiscoveryResponder() { Stop(); }

bool DiscoveryResponder::Start(std::string* error) {
  m_probeSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  m_sendSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Either socket may have been opened when the other failed; Stop closes whichever is not -1.
  if (m_probeSocket < 0 || m_sendSocket < 0) {
    *error = Errno("socket");
    Stop();
    return false;
  }
  const int on = 1;
  setsockopt(m_probeSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bindTo{};
  bindTo.sin_family = AF_INET;
  bindTo.sin_port = htons(kProbePort);
  // Binding to the group address instead of the wildcard keeps out datagrams sent to the same port
  // at other addresses.
  bindTo.sin_addr = Address(kProbeGroup);
  ip_mreq join{};
  join.imr_multiaddr = Address(kProbeGroup);
  join.imr_interface = Address("127.0.0.1");
  if (bind(m_probeSocket, reinterpret_cast<sockaddr*>(&bindTo), sizeof bindTo) != 0) {
    *error = Errno("bind 225.0.0.37:12345");
  } else if (setsockopt(m_probeSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    *error = Errno("join 225.0.0.37 on lo");
  } else {
    // Group answers leave through lo, whatever their source address.
    const in_addr lo = Address("127.0.0.1");
    setsockopt(m_sendSocket, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    const int bytes = 4 << 20;
    // Asks for 4 << 20 = 4194304 bytes, beyond the usual system limit, which takes CAP_NET_ADMIN.
    // The result is ignored: without the right, the default buffer stays.
    setsockopt(m_sendSocket, SOL_SOCKET, SO_SNDBUFFORCE, &bytes, sizeof bytes);
    // Started last, because Run uses the sockets without a lock and they must be set up by then.
    m_thread = std::thread([this] { Run(); });
    return true;
  }
  Stop();
  return false;
}

void DiscoveryResponder::Stop() {
  // The order matters: flag, join, close. Closing first would leave Run polling a descriptor
  // number that may already belong to something else. A second call does nothing more, since the
  // thread is no longer joinable and the sockets are -1.
  m_stop.store(true);
  if (m_thread.joinable()) m_thread.join();
  if (m_probeSocket >= 0) close(m_probeSocket);
  if (m_sendSocket >= 0) close(m_sendSocket);
  m_probeSocket = m_sendSocket = -1;
}

std::vector<DiscoveryResponder::Probe> DiscoveryResponder::Probes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_probes;
}

bool DiscoveryResponder::WaitForProbes(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (Probes().size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the deadline, so a probe that came during the final sleep counts and a
  // zero timeout still checks once.
  return Probes().size() >= count;
}

void DiscoveryResponder::Run() {
  std::vector<Pending> pending;
  char buffer[2048];
  while (!m_stop.load()) {
    int waitMs = 50;
    if (!pending.empty()) {
      const auto next = std::min_element(pending.begin(), pending.end(),
                                         [](const Pending& a, const Pending& b) { return a.due < b.due; })->due;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
      // An answer due in 20 ms gives a wait of 20, an overdue one 0, and one due in 300 ms gives
      // 50, so the stop flag is looked at about every 50 ms even when nothing arrives.
      waitMs = static_cast<int>(std::clamp<long long>(ms, 0, 50));
    }
    pollfd p{m_probeSocket, POLLIN, 0};
    if (poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN)) {
      sockaddr_in from{};
      socklen_t fromLength = sizeof from;
      // MSG_DONTWAIT matters because poll can report a datagram that the kernel then discards; a
      // blocking read would hang here and Stop would wait on the join.
      const ssize_t n = recvfrom(m_probeSocket, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
      // An empty datagram (n = 0) is recorded as a probe too. Anything beyond the 2048 bytes of
      // the buffer is cut off.
      if (n >= 0) {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        Probe probe{text, ntohs(from.sin_port), std::string(buffer, static_cast<std::size_t>(n)), Clock::now()};
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_probes.push_back(probe);
        }
        // Pending keeps pointers into m_script, which stay valid because the vector is const and
        // outlives the thread.
        for (const Answer& a : m_script)
          if (a.onlyForProbeFrom.empty() || a.onlyForProbeFrom == probe.from)
            pending.push_back({probe.at + std::chrono::milliseconds(a.delayMs), &a, probe.from});
      }
    }
    SendDue(pending);
  }
}

// Sends what is due and keeps the rest. With delays 0, 30, 0 the first and third answers go out
// together in that order, the second in a later pass. An answer whose send fails is dropped, not
// retried, and does not raise m_sent.
void DiscoveryResponder::SendDue(std::vector<Pending>& pending) {
  const auto now = Clock::now();
  // In script order among those due, so equal delays keep their order.
  std::vector<Pending> later;
  for (const Pending& p : pending) {
    if (p.due > now) {
      later.push_back(p);
      continue;
    }
    const std::string to = p.answer->to == Target::Group ? kAnswerGroup : p.probeFrom;
    if (SendUdpFrom(m_sendSocket, p.answer->from, to, kAnswerPort, p.answer->text)) m_sent.fetch_add(1);
  }
  pending.swap(later);
}

}  // namespace testsupport

/*
 * Receives UDP probes on a multicast group and replies for each configured camera. Open must
 * succeed before Run, which loops on the one receiving socket until the stopper fires and calls
 * Answer per camera for each valid probe. Answer uses a short-lived socket of its own, bound to
 * the camera's address, so the source address of a reply tells the cameras apart. The camera
 * pointers and the stopper are borrowed and must outlive the object.
 */
#include "sim/Discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sim/Log.h"

namespace camsim {

namespace {

const char kProbeGroup[] = "225.0.0.37";
constexpr uint16_t kProbePort = 12345;
const char kAnswerGroup[] = "225.0.0.38";
constexpr uint16_t kAnswerPort = 12346;
const char kProbeText[] = "Oncam Grandeye.";  // followed by a zero byte on the wire

std::string AddressText(uint32_t hostOrder) {
  in_addr a{};
  a.s_addr = htonl(hostOrder);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

}  // namespace

DiscoveryAnswerer::DiscoveryAnswerer(std::vector<Camera*> cameras, Stopper& stopper)
    : m_cameras(std::move(cameras)), m_stopper(stopper) {}

DiscoveryAnswerer::~DiscoveryAnswerer() {
  if (m_fd >= 0) close(m_fd);
}

// A failure after the socket was made leaves it in m_fd for the destructor to close.
bool DiscoveryAnswerer::Open(std::string& error) {
  m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_fd < 0) {
    error = std::string("discovery socket: ") + std::strerror(errno);
    return false;
  }
  const int one = 1;
  // Must precede bind to have an effect; it lets other sockets with the same option share this
  // group and port.
  setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kProbePort);
  inet_pton(AF_INET, kProbeGroup, &a.sin_addr);  // bound to the group: only probes arrive
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    error = std::string("discovery bind to 225.0.0.37:12345: ") + std::strerror(errno);
    return false;
  }
  // Binding only filters by destination address; the membership is what makes the kernel deliver
  // the group's datagrams.
  ip_mreq m{};
  inet_pton(AF_INET, kProbeGroup, &m.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);  // the loopback interface only
  if (setsockopt(m_fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
    error = std::string("discovery group join on the loopback interface: ") + std::strerror(errno);
    return false;
  }
  LogText("camsim: answering discovery probes on 225.0.0.37:12345 for " + std::to_string(m_cameras.size()) +
          " camera(s)\n");
  return true;
}

void DiscoveryAnswerer::Run() {
  char buf[2048];
  while (!m_stopper.Stopped()) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_stopper.WakeFd(), POLLIN, 0}};
    // The wake descriptor ends the wait at once; the 1000 ms limit makes the loop look at
    // Stopped() again even without it.
    const int r = poll(fds, 2, 1000);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN) != 0) return;
    if (r == 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A receive error or an empty datagram does not end the service.
    if (n <= 0) continue;
    const uint32_t sender = ntohl(from.sin_addr.s_addr);
    const std::string senderText = AddressText(sender) + ":" + std::to_string(ntohs(from.sin_port));
    // sizeof counts the string's closing zero, so 15 characters are compared. A probe therefore
    // matches with or without the zero byte, and whatever follows is ignored.
    const size_t probeLen = sizeof kProbeText - 1;
    // The length test comes first, so a short datagram is not compared against bytes left in buf
    // by an earlier one.
    const bool isProbe = static_cast<size_t>(n) >= probeLen && std::memcmp(buf, kProbeText, probeLen) == 0;
    if (Verbose())
      LogText("camsim discovery <- " + senderText + ": " + std::to_string(n) + " bytes \"" +
              Printable(std::string(buf, static_cast<size_t>(n))) + "\"" + (isProbe ? "" : " (not a probe)") + "\n");
    if (!isProbe) continue;
    // Only the sender's address is passed on; its port is dropped because answers go to a fixed
    // port.
    for (const Camera* cam : m_cameras) Answer(*cam, sender);
  }
}

// Problems here are at most logged, so one camera that cannot answer does not keep the next ones
// from doing so.
void DiscoveryAnswerer::Answer(const Camera& camera, uint32_t senderHostOrder) {
  const CameraConfig& c = camera.Config();
  const std::string text = camera.DiscoveryAnswer();
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  // The port stays 0, so the system picks a free one; only the source address matters here.
  inet_pton(AF_INET, c.address.c_str(), &self.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    LogText("camsim discovery: cannot send from " + c.address + ": " + std::strerror(errno) + "\n");
    close(fd);
    return;
  }
  // Group answers leave through the loopback interface that owns the camera's address.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &self.sin_addr, sizeof self.sin_addr);
  // TTL 1 keeps the datagrams from being routed further, and loop lets listeners on this same host
  // receive them.
  const unsigned char ttl = 1, loop = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);

  // A failed send is logged and does not stop the other destination from being tried.
  auto sendTo = [&](uint32_t hostOrder, const char* what) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kAnswerPort);
    to.sin_addr.s_addr = htonl(hostOrder);
    const ssize_t n = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (n < 0)
      LogText("camsim discovery: answer of " + c.address + " to " + what + " failed: " + std::strerror(errno) + "\n");
    else if (Verbose())
      LogText("camsim discovery -> " + AddressText(hostOrder) + ":12346 from " + c.address + ": \"" +
              Printable(text) + "\"\n");
  };
  // The two tests exclude instead of select: a setting that is neither Sender nor Group gets both
  // answers.
  if (c.discoveryTo != DiscoveryTo::Sender) {
    in_addr g{};
    inet_pton(AF_INET, kAnswerGroup, &g);
    sendTo(ntohl(g.s_addr), "225.0.0.38");
  }
  if (c.discoveryTo != DiscoveryTo::Group) {
    if ((senderHostOrder >> 24) == 127)
      sendTo(senderHostOrder, "the sender");
    else
      LogText("camsim discovery: probe from " + AddressText(senderHostOrder) +
              " is not from a loopback address; no answer to the sender\n");
  }
  close(fd);
}

}  // namespace camsim

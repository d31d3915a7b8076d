// The camera polls on arbitrary answers from a loopback peer: the Evolution-family
// motion poll and the Halocam motion poll read one endless answer on their kept
// connection, one piece per poll; the Evolution input poll reads one answer sent in
// pieces on its own connection. Checks: nothing is read or written outside a buffer
// (ASan), every motion record the host gets is as long as it is told, every request
// line is the model's, and after each poll the alarm shows the state that the piece
// it read names (the answer's body on the first piece), or stays as it was.
//
// Input: byte 0 selects the poll (0 Evolution-family motion, 1 Evolution input,
// 2 Halocam motion); then pieces, each a length byte and that many bytes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <linux/sockios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/PluginAlarms.h"
#include "grandeye/GeyeEvoCam.h"
#include "grandeye/GrandeyeCamera.h"

extern "C" {
void SetCapabilities(int, uint64_t, int, void*);
void SetMetaDataClbk(MetaDataClbk, void*, void*, void*);
}

namespace {

constexpr size_t kMaxPieces = 24;
constexpr int kPeerWaitMs = 3000;  // bound on every wait of the peer

void Check(bool ok) {
  if (!ok) std::abort();
}

int CheckRecord(void*, const char* text, int length, int64_t, int, int, void*) {
  Check(text != nullptr && length >= 0 && std::strlen(text) == static_cast<size_t>(length) + 1);
  return 0;
}

// One listening socket on 127.0.0.1 for the whole run.
int Listener(uint16_t& port) {
  static uint16_t listenPort = 0;
  static const int fd = [] {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    listenPort = ntohs(a.sin_port);
    return s;
  }();
  port = listenPort;
  return fd;
}

// The camera end of one exchange: takes the request, then sends the pieces, each
// once the poller asks for it (Release) or, with paced false, one after the other.
class Peer {
 public:
  Peer(int listener, const std::vector<std::string>& pieces, bool paced)
      : m_listener(listener), m_pieces(pieces), m_paced(paced), m_thread([this] { Run(); }) {}
  ~Peer() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_finished = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  void Release(size_t n) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_released = n;
    }
    m_changed.notify_all();
  }
  std::string Request() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_request;
  }

 private:
  void Run() {
    pollfd p{m_listener, POLLIN, 0};
    if (poll(&p, 1, kPeerWaitMs) != 1) return;
    const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string request;
    char buf[2048];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
      pollfd r{fd, POLLIN, 0};
      if (poll(&r, 1, kPeerWaitMs) != 1) break;
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, size_t(n));
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_request = request;
    }
    for (size_t i = 0; i < m_pieces.size(); ++i) {
      if (m_paced) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::milliseconds(kPeerWaitMs),
                                [&] { return m_finished || m_released > i; }) ||
            m_finished)
          break;
      }
      if (send(fd, m_pieces[i].data(), m_pieces[i].size(), MSG_NOSIGNAL) != ssize_t(m_pieces[i].size())) break;
      // Each piece on the wire before the next one goes.
      const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      int queued = 1;
      while (ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    }
    if (m_paced) {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_changed.wait_for(lock, std::chrono::milliseconds(kPeerWaitMs), [&] { return m_finished; });
    }
    ::close(fd);
  }

  const int m_listener;
  const std::vector<std::string>& m_pieces;
  const bool m_paced;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_released = 0;
  bool m_finished = false;
  std::string m_request;
  std::thread m_thread;  // last: starts once the rest is set
};

int AlarmState(CNetworkCamera& cam, int id) {
  CVQ_PluginAlarms::VQAlarmsInfo info;
  return cam.GetAlarm(id, info) ? info.state : -1;
}

// The text a poll searches: up to its first NUL, as a C string.
std::string AsText(const std::string& bytes) { return std::string(bytes.c_str()); }

// The input state a text names: 1 for "on" anywhere, else 0 for "off", else -1.
int Named(const std::string& text, const char* on, const char* off) {
  if (text.find(on) != std::string::npos) return 1;
  if (text.find(off) != std::string::npos) return 0;
  return -1;
}

// The motion state a piece leaves: the state it names last (a piece naming both
// reports the motion first and ends where the camera ends), or -1 for neither.
int NamedLast(const std::string& text, const char* on, const char* off) {
  const size_t lastOn = text.rfind(on);
  const size_t lastOff = text.rfind(off);
  if (lastOn == std::string::npos && lastOff == std::string::npos) return -1;
  if (lastOn == std::string::npos) return 0;
  if (lastOff == std::string::npos) return 1;
  return lastOff > lastOn ? 0 : 1;
}

// The first piece's body: what follows its blank line, when the piece holds one.
std::string AfterHeader(const std::string& piece) {
  if (const size_t end = piece.find("\r\n\r\n"); end != std::string::npos) return piece.substr(end + 4);
  if (const size_t end = piece.find("\n\n"); end != std::string::npos) return piece.substr(end + 2);
  return piece;
}

// Whether the last poll read a piece: a poll without one counts down the Evolution
// family's failures and drops the Halocam's connection. (A peer held up past the
// poll's wait is no fault of the camera's; such a run ends there.)
bool ReadAPiece(const CGeyeEvoMiniCam& cam) {
  return cam.m_motionFailCountdown == CGeyeEvoMiniCam::kMotionFailPolls && cam.m_motionSocket != -1;
}
bool ReadAPiece(const CGrandeyeCamera& cam) { return cam.m_motionSocket != -1; }

template <class Camera>
void PollMotion(const std::vector<std::string>& pieces, const char* requestLine) {
  uint16_t port;
  const int listener = Listener(port);
  Camera cam(4, "admin", "pw", port, "127.0.0.1");
  SetCapabilities(0, 0x1, 0, &cam);
  SetMetaDataClbk(&CheckRecord, nullptr, nullptr, &cam);
  cam.StartMetadata(cam.m_metadataWidth, cam.m_metadataHeight);
  cam.RefreshMotionAlarms();
  int expected = AlarmState(cam, 0);
  {
    Peer peer(listener, pieces, true);
    for (size_t i = 0; i < pieces.size(); ++i) {
      // Each piece goes once the poll before has returned, and one send on loopback
      // arrives whole: poll i reads exactly piece i.
      peer.Release(i + 1);
      cam.PollMotion();
      if (!ReadAPiece(cam)) break;  // besides, a new connection would find no peer
      const int named = NamedLast(AsText(i == 0 ? AfterHeader(pieces[0]) : pieces[i]), "alarm=1", "alarm=0");
      if (named != -1) expected = named;
      Check(AlarmState(cam, 0) == expected);
    }
    Check(peer.Request().rfind(requestLine, 0) == 0);
    if (cam.m_motionSocket != -1) ::close(cam.m_motionSocket);
    cam.m_motionSocket = -1;
  }
}

void PollInput(const std::vector<std::string>& pieces, const std::string& all) {
  uint16_t port;
  const int listener = Listener(port);
  CGeyeEvoCam cam(4, "admin", "pw", port, "127.0.0.1");
  cam.RefreshIOAlarms();
  const int before = AlarmState(cam, CGeyeEvoCam::kInputAlarmBase + 1);
  int result;
  {
    Peer peer(listener, pieces, false);
    result = cam.PollIOInputs();
    Check(peer.Request().rfind("GET /io/input.cgi?timeout=10000 HTTP/1.0\r\n", 0) == 0);
  }
  Check(result == 0 || (result == 1 && all.find("IO data unavailable") != std::string::npos));
  const int after = AlarmState(cam, CGeyeEvoCam::kInputAlarmBase + 1);
  // An answer that fits the buffer and announces no length is read whole, to the
  // peer's close, and searched header and all.
  if (all.size() < 1024 && all.find("Content-Length: ") == std::string::npos) {
    const std::string text = AsText(all);
    const bool unavailable = text.find("IO data unavailable") != std::string::npos;
    Check(result == (unavailable ? 1 : 0));
    const int named = unavailable ? -1 : Named(text, "state0:H", "state0:L");
    Check(after == (named != -1 ? named : before));
  } else if (all.find("state0:") == std::string::npos) {
    Check(after == before);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::vector<std::string> pieces;
  std::string all;
  for (size_t i = 1; i < size && pieces.size() < kMaxPieces;) {
    const size_t n = data[i++];
    const size_t take = n < size - i ? n : size - i;
    if (take == 0) continue;  // an empty piece would leave a poll waiting for nothing
    pieces.emplace_back(reinterpret_cast<const char*>(data + i), take);
    all += pieces.back();
    i += take;
  }
  if (pieces.empty()) return 0;
  switch (data[0] % 3) {
    case 0: PollMotion<CGeyeEvoMiniCam>(pieces, "GET /io/motiondata.cgi HTTP/1.0\r\n"); break;
    case 1: PollInput(pieces, all); break;
    default: PollMotion<CGrandeyeCamera>(pieces, "GET /io/motiondata.cgi HTTP/1.0\r\n"); break;
  }
  return 0;
}

/*
 * Opens a TCP connection, sends one GET request and reads the answer up to the end of its head,
 * without blocking longer than the caller allows. Sockets are non-blocking: Connection tries the
 * operation first and goes to Wait only when the kernel has nothing to offer. Wait polls the
 * socket together with the Waker, whose flag and event descriptor let another thread end the wait.
 * HttpGetHead ties these together with ParseHttpHead and leaves the connection open on success, so
 * the caller can go on reading the body. Failures come back as a NetResult with a readable reason
 * in why.
 */
#include "host/HttpClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "host/Base64.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative time-out as "wait for ever". Fractions are cut
// off, so 0.9 ms left counts as 0.
int MsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Carriage returns are removed only at the end, where they remain after a CR LF line has been cut
// at its LF.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::string AddressText(uint32_t hostOrderAddress) {
  in_addr a{};
  a.s_addr = htonl(hostOrderAddress);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool ParseIPv4Address(const std::string& text, uint32_t& hostOrderAddress) {
  if (strcasecmp(text.c_str(), "localhost") == 0) {
    hostOrderAddress = 0x7f000001u;
    return true;
  }
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  hostOrderAddress = ntohl(a.s_addr);
  return true;
}

bool ParseHttpUrl(const std::string& url, std::string& host, uint16_t& port, std::string& path) {
  static const char kScheme[] = "http://";
  // The scheme is matched without regard to case; any other one, https included, is refused.
  if (strncasecmp(url.c_str(), kScheme, sizeof kScheme - 1) != 0) return false;
  const size_t start = sizeof kScheme - 1;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  // User information is dropped before the port is looked for. In "user:pw@cam" the last colon
  // belongs to the password, and "pw@cam" would otherwise be taken for a bad port.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);
  port = 0;
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    const std::string p = authority.substr(colon + 1);
    // At most five digits reach stoul, so it cannot throw; 65536 to 99999 are then refused by the
    // range check. A colon with nothing after it is an error, not a default port.
    if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long v = std::stoul(p);
    if (v == 0 || v > 65535) return false;
    port = static_cast<uint16_t>(v);
    authority.resize(colon);
  }
  if (authority.empty()) return false;
  host = authority;
  path = end < url.size() ? url.substr(end) : "/";
  if (path[0] != '/') path.insert(0, "/");
  const size_t hash = path.find('#');
  if (hash != std::string::npos) path.resize(hash);
  return true;
}

// Non-blocking, so that the read in Reset returns at once when no wake is pending.
Waker::Waker() { m_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Waker::~Waker() {
  if (m_fd >= 0) close(m_fd);
}

void Waker::Wake() {
  // The flag is set before the descriptor becomes readable, since a waiter that poll releases
  // checks the flag and not the descriptor.
  m_woken.store(true, std::memory_order_release);
  if (m_fd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_fd, &one, sizeof one);
  }
}

void Waker::Reset() {
  m_woken.store(false, std::memory_order_release);
  if (m_fd >= 0) {
    uint64_t v = 0;
    // One read sets the event counter back to zero however many wakes came before. Left unread, it
    // would make every later poll return at once.
    [[maybe_unused]] ssize_t n = read(m_fd, &v, sizeof v);
  }
}

// A wake is not used up here: until Reset is called, further sleeps return false immediately.
bool Waker::Sleep(int ms) const {
  if (Woken()) return false;
  // poll ignores a negative descriptor, so without an event descriptor this is a plain timed
  // sleep.
  pollfd p{m_fd, POLLIN, 0};
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const int left = MsLeft(deadline);
    if (left <= 0) return !Woken();
    const int r = poll(&p, 1, left);
    if (r > 0 || Woken()) return false;
    if (r < 0 && errno != EINTR) return !Woken();
  }
}

void Connection::Close() {
  if (m_fd >= 0) {
    close(m_fd);
    m_fd = -1;
  }
}

NetResult Connection::Wait(short events, int timeoutMs, const Waker& stop) {
  // The deadline is fixed once, so interrupted or repeated polls do not lengthen the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (stop.Woken()) return NetResult::kStopped;
    pollfd p[2] = {{m_fd, events, 0}, {stop.Fd(), POLLIN, 0}};
    const int r = poll(p, stop.Fd() >= 0 ? 2 : 1, MsLeft(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return NetResult::kError;
    }
    // Checked before the socket's result, so a stop wins when both are ready.
    if (stop.Woken()) return NetResult::kStopped;
    if (r == 0) return NetResult::kTimeout;
    // Error and hang-up events count as ready too; the caller's next socket call then finds out
    // what happened.
    if (p[0].revents != 0) return NetResult::kOk;
    // Reached when only the waker's descriptor was ready but its flag is not set, as can happen
    // during a Reset. The wait goes on until the deadline.
    if (MsLeft(deadline) == 0) return NetResult::kTimeout;
  }
}

NetResult Connection::Open(uint32_t hostOrderAddress, uint16_t port, int timeoutMs, const Waker& stop,
                           std::string& why) {
  Close();
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (m_fd < 0) {
    why = std::string("socket: ") + std::strerror(errno);
    return NetResult::kError;
  }
  const int one = 1;
  setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(hostOrderAddress);
  const std::string where = AddressText(hostOrderAddress) + ":" + std::to_string(port);
  if (connect(m_fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno == ECONNREFUSED) {
      why = "connection to " + where + " refused";
      Close();
      return NetResult::kRefused;
    }
    if (errno != EINPROGRESS) {
      why = "connect to " + where + ": " + std::strerror(errno);
      Close();
      return NetResult::kError;
    }
    // The connect is under way. The socket turns writable when it ends, whether it succeeded or
    // failed.
    const NetResult w = Wait(POLLOUT, timeoutMs, stop);
    if (w != NetResult::kOk) {
      why = w == NetResult::kTimeout ? "no connection to " + where + " within " + std::to_string(timeoutMs) + " ms"
                                     : "connect to " + where + " stopped";
      Close();
      return w;
    }
    int err = 0;
    socklen_t len = sizeof err;
    // This is where the outcome of the connect is learned; without it a refused connection would
    // pass as open.
    getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
      why = err == ECONNREFUSED ? "connection to " + where + " refused" : "connect to " + where + ": " + std::strerror(err);
      Close();
      return err == ECONNREFUSED ? NetResult::kRefused : NetResult::kError;
    }
  }
  return NetResult::kOk;
}

NetResult Connection::SendAll(const std::string& data, int timeoutMs, const Waker& stop, std::string& why) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE, which by
    // default ends the process. The kernel may take only part of the data, so done marks where to
    // continue.
    const ssize_t n = send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Only the remaining time is passed on: the limit covers the whole request, not each piece.
      const NetResult w = Wait(POLLOUT, MsLeft(deadline), stop);
      if (w != NetResult::kOk) {
        why = w == NetResult::kTimeout ? "request not taken within " + std::to_string(timeoutMs) + " ms" : "stopped";
        return w;
      }
      continue;
    }
    why = std::string("send: ") + std::strerror(errno);
    return errno == EPIPE || errno == ECONNRESET ? NetResult::kClosed : NetResult::kError;
  }
  return NetResult::kOk;
}

NetResult Connection::Read(uint8_t* buf, size_t cap, size_t& got, int timeoutMs, const Waker& stop,
                           std::string& why) {
  got = 0;
  for (;;) {
    // Reading comes before waiting, so bytes that have already arrived are returned without a
    // poll.
    const ssize_t n = recv(m_fd, buf, cap, 0);
    if (n > 0) {
      got = static_cast<size_t>(n);
      return NetResult::kOk;
    }
    if (n == 0) {
      why = "connection closed by the camera";
      return NetResult::kClosed;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const NetResult w = Wait(POLLIN, timeoutMs, stop);
      if (w == NetResult::kOk) continue;
      why = w == NetResult::kTimeout ? "nothing received for " + std::to_string(timeoutMs) + " ms" : "stopped";
      return w;
    }
    why = std::string("receive: ") + std::strerror(errno);
    return errno == ECONNRESET ? NetResult::kClosed : NetResult::kError;
  }
}

std::string HttpHead::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

bool ParseHttpHead(const std::string& text, HttpHead& head) {
  head = HttpHead{};
  size_t lineEnd = text.find('\n');
  const std::string status = Trim(text.substr(0, lineEnd));
  // "HTTP/1.x NNN reason"
  if (status.size() < 12 || status.compare(0, 5, "HTTP/") != 0) return false;
  const size_t sp = status.find(' ');
  // Three digits must follow the first space. In "HTTP/1.0 200 OK" that space is at 8, the digits
  // are at 9 to 11, the next space is at 12 and the reason starts at 13.
  if (sp == std::string::npos || sp + 4 > status.size()) return false;
  for (size_t i = sp + 1; i < sp + 4; ++i)
    if (status[i] < '0' || status[i] > '9') return false;
  // Refuses a longer number such as "2000"; a status without any reason text is accepted.
  if (sp + 4 < status.size() && status[sp + 4] != ' ') return false;
  head.status = std::stoi(status.substr(sp + 1, 3));
  head.reason = sp + 5 <= status.size() ? status.substr(std::min(sp + 5, status.size())) : "";
  while (lineEnd != std::string::npos) {
    const size_t start = lineEnd + 1;
    lineEnd = text.find('\n', start);
    const std::string line = Trim(text.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start));
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    head.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return true;
}

NetResult HttpGetHead(Connection& conn, const HttpRequest& req, int connectTimeoutMs, int answerTimeoutMs,
                      const Waker& stop, HttpHead& head, std::vector<uint8_t>& rest, std::string& why) {
  rest.clear();
  NetResult r = conn.Open(req.address, req.port, connectTimeoutMs, stop, why);
  if (r != NetResult::kOk) return r;
  // Asking with HTTP/1.0 keeps the answer free of chunked transfer coding, which this code does
  // not decode.
  std::string request = "GET " + req.path + " HTTP/1.0\r\nHost: " + req.hostHeader +
                        "\r\nUser-Agent: plugin-host\r\nConnection: close\r\n";
  if (!req.user.empty()) request += "Authorization: Basic " + Base64Encode(req.user + ":" + req.password) + "\r\n";
  request += "\r\n";
  // Starts after the connection is open, so sending and reading share this limit while connecting
  // has its own.
  const auto deadline = Clock::now() + std::chrono::milliseconds(answerTimeoutMs);
  r = conn.SendAll(request, answerTimeoutMs, stop, why);
  if (r != NetResult::kOk) return r;
  std::string text;
  uint8_t buf[4096];
  for (;;) {
    size_t got = 0;
    const int left = MsLeft(deadline);
    if (left <= 0) {
      why = "no answer within " + std::to_string(answerTimeoutMs) + " ms";
      return NetResult::kTimeout;
    }
    r = conn.Read(buf, sizeof buf, got, left, stop, why);
    if (r == NetResult::kTimeout) {
      why = "no answer within " + std::to_string(answerTimeoutMs) + " ms";
      return r;
    }
    if (r == NetResult::kClosed && text.empty()) {
      why = "the camera closed the connection without an answer";
      return r;
    }
    // A close with text already received goes on with got at 0 and is reported at the end of the
    // loop.
    if (r != NetResult::kOk && r != NetResult::kClosed) return r;
    const size_t before = text.size();
    text.append(reinterpret_cast<const char*>(buf), got);
    // The head ends at the first empty line (CR LF CR LF, or bare LF LF).
    const size_t from = before >= 3 ? before - 3 : 0;
    size_t end = text.find("\r\n\r\n", from);
    size_t endLen = 4;
    const size_t lf = text.find("\n\n", from);
    // The earlier of the two endings counts, so an LF LF inside the body is not mistaken for the
    // end of the head.
    if (lf != std::string::npos && (end == std::string::npos || lf < end)) {
      end = lf;
      endLen = 2;
    }
    if (end != std::string::npos) {
      if (!ParseHttpHead(text.substr(0, end + endLen), head)) {
        why = "the answer is not HTTP";
        return NetResult::kBadAnswer;
      }
      // These are the first bytes of the body, already taken from the socket; the caller has to
      // use them before reading on.
      rest.assign(text.begin() + static_cast<std::ptrdiff_t>(end + endLen), text.end());
      return NetResult::kOk;
    }
    // Five bytes are enough to recognise another protocol, so there is no need to read on until
    // the limit or the time-out.
    if (text.size() >= 5 && text.compare(0, 5, "HTTP/") != 0) {
      why = "the answer is not HTTP";
      return NetResult::kBadAnswer;
    }
    // Tested after the search, so text can pass the limit by one buffer at most: 16384 + 4096 =
    // 20480 bytes.
    if (text.size() > kMaxHttpHeadBytes) {
      why = "answer head longer than " + std::to_string(kMaxHttpHeadBytes) + " bytes";
      return NetResult::kBadAnswer;
    }
    if (r == NetResult::kClosed) {
      why = "the camera closed the connection in the middle of its answer";
      return NetResult::kBadAnswer;
    }
  }
}

}  // namespace host

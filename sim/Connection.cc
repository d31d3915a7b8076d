/*
 * Handles one accepted client socket from request to close. ReadRequest gathers bytes until the
 * header block is complete, lets ParseHead fill the Request, and leaves surplus bytes in its body,
 * from where ReadBody continues. Send and Wait then carry the answer, both giving up once the peer
 * is gone or the stopper fires. The blocking polls also watch the stopper's wake descriptor, so a
 * stop interrupts them. The descriptor lives in a SocketSlot shared with other holders, whose
 * mutex keeps Close and Shutdown apart.
 */
#include "sim/Connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <strings.h>

namespace camsim {

namespace {

constexpr size_t kMaxHeaderBlock = 16384;
constexpr int kRequestTimeoutMs = 10000;

// Finds the end of the header block: "\r\n\r\n", or "\n\n" from clients that
// end lines with a bare line feed. Returns its length, 0 while incomplete.
size_t HeaderEnd(const std::string& data) {
  // "\r\n\r\n" does not contain "\n\n", so the two searches never report the same spot. "GET /
  // HTTP/1.0\r\n\r\n" has crlf at 14 and gives 18.
  const size_t crlf = data.find("\r\n\r\n");
  const size_t lf = data.find("\n\n");
  // The earlier terminator wins; otherwise a bare line feed header followed by a body containing
  // "\r\n\r\n" would swallow part of that body.
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) return crlf + 4;
  if (lf != std::string::npos) return lf + 2;
  return 0;
}

void ParseHead(Request& req) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < req.head.size()) {
    size_t nl = req.head.find('\n', pos);
    if (nl == std::string::npos) nl = req.head.size();
    std::string line = req.head.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = nl + 1;
  }
  if (lines.empty()) return;
  const std::string& first = lines[0];
  const size_t sp1 = first.find(' ');
  // Without a first space, sp1 + 1 would wrap round to 0, so the second search is skipped.
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /a?b=1 HTTP/1.0" sp1 is 3 and sp2 is 10, so the target is the 6 characters from 4; it
  // then splits into path "/a" and query "b=1".
  if (sp1 != std::string::npos) req.target = first.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
  if (sp2 != std::string::npos) req.version = first.substr(sp2 + 1);
  const size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos) req.query = req.target.substr(q + 1);
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    // This also drops the blank line that ends the block.
    if (colon == std::string::npos) continue;
    std::string value = lines[i].substr(colon + 1);
    // Only blanks before the value go; trailing ones stay part of it.
    const size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? "" : value.substr(start);
    req.headers.emplace_back(lines[i].substr(0, colon), value);
  }
}

}  // namespace

void SocketSlot::Close(bool reset) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Makes a second close harmless: both Connection's and the slot's destructor call this, possibly
  // after Reset().
  if (m_fd < 0) return;
  if (reset) {
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(m_fd);
  // Once closed, the number may be given to another descriptor, so it must be forgotten before the
  // lock is released.
  m_fd = -1;
}

// Leaves the descriptor open, so its number cannot be reused while the serving thread still works
// with it.
void SocketSlot::Shutdown() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
}

std::string Request::Header(const std::string& name, bool* present) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) {
      if (present != nullptr) *present = true;
      return v;
    }
  if (present != nullptr) *present = false;
  return "";
}

// Empty items are skipped and only the first "=" splits: "a&&b=c=d" gives ("a",""), ("b","c=d").
// Nothing is percent-decoded.
std::vector<std::pair<std::string, std::string>> Request::QueryItems() const {
  std::vector<std::pair<std::string, std::string>> items;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string item = query.substr(pos, amp - pos);
    if (!item.empty()) {
      const size_t eq = item.find('=');
      items.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    }
    pos = amp + 1;
  }
  return items;
}

// The first item with the key wins; value is left untouched when there is none.
bool Request::QueryValue(const std::string& key, std::string& value) const {
  for (const auto& [k, v] : QueryItems())
    if (k == key) {
      value = v;
      return true;
    }
  return false;
}

Connection::Connection(std::shared_ptr<SocketSlot> slot, Stopper& stopper, std::string local, std::string peer)
    : m_slot(std::move(slot)), m_stopper(stopper), m_local(std::move(local)), m_peer(std::move(peer)) {}

Connection::~Connection() { m_slot->Close(false); }

bool Connection::ReadRequest(Request& req, std::string& error) {
  // One deadline covers the whole header block; arriving bytes do not extend it, so a client that
  // trickles bytes is cut off too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestTimeoutMs);
  std::string data;
  char buf[4096];
  for (;;) {
    // Searches all data again after each read, because the terminator may be split between two of
    // them.
    const size_t end = HeaderEnd(data);
    if (end > 0) {
      req.head = data.substr(0, end);
      req.body = data.substr(end);
      ParseHead(req);
      if (req.method.empty() || req.target.empty()) {
        error = "malformed request line";
        return false;
      }
      return true;
    }
    // Tested after the search, so a block of exactly 16384 bytes still passes. It also keeps room
    // below above zero; a recv of 0 bytes would look like a closed peer.
    if (data.size() >= kMaxHeaderBlock) {
      error = "header block longer than 16 KiB";
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      error = data.empty() ? "no request within 10 s" : "request incomplete after 10 s";
      return false;
    }
    pollfd fds[2] = {{m_slot->Fd(), POLLIN, 0}, {m_stopper.WakeFd(), POLLIN, 0}};
    const int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN) != 0) {
      error = "stopping";
      return false;
    }
    // Goes round to the deadline test, which words the error.
    if (r == 0) continue;
    const size_t room = std::min(sizeof buf, kMaxHeaderBlock - data.size());
    const ssize_t n = recv(m_slot->Fd(), buf, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n == 0 ? (data.empty() ? "closed without a request" : "closed inside the request") : "receive error";
      return false;
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

// Returns true without reading when body already holds length bytes, as when the whole body
// arrived with the header.
bool Connection::ReadBody(std::string& body, size_t length, int idleMs, std::string& error) {
  char buf[16384];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMs);
  while (body.size() < length) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      error = "no body byte for " + std::to_string(idleMs) + " ms";
      return false;
    }
    pollfd fds[2] = {{m_slot->Fd(), POLLIN, 0}, {m_stopper.WakeFd(), POLLIN, 0}};
    const int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN) != 0) {
      error = "stopping";
      return false;
    }
    if (r == 0) continue;
    // Never asks for more than is missing, so bytes after the body stay in the socket. With 4000
    // of 20000 bytes present, the first read asks for 16000.
    const size_t room = std::min(sizeof buf, length - body.size());
    const ssize_t n = recv(m_slot->Fd(), buf, room, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n == 0 ? "closed by the client" : "receive error";
      return false;
    }
    body.append(buf, static_cast<size_t>(n));
    // Each chunk restarts the clock, so idleMs limits the silence between chunks and not the total
    // time.
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(idleMs);
  }
  return true;
}

// send may take only part of the data, so the loop advances by what was taken and looks at the
// stopper between parts. MSG_NOSIGNAL turns a vanished peer into an error return instead of a
// SIGPIPE.
bool Connection::SendAll(const char* data, size_t size) {
  while (size > 0) {
    if (m_stopper.Stopped()) return false;
    const ssize_t n = send(m_slot->Fd(), data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // includes the send time-out: a peer that stopped reading
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Connection::Send(const std::string& data) {
  if (m_resetOnFirstWrite) {
    // Cuts the answer in the middle: 5 bytes send 2, while a single byte is sent whole. This mode
    // takes precedence over the slow mode.
    const size_t half = data.size() > 1 ? data.size() / 2 : data.size();
    SendAll(data.data(), half);
    Reset();
    return false;
  }
  // -1 means normal sending, 0 sends byte by byte without a pause, and above 0 pauses after each
  // byte: 100 bytes at 20 ms take about 2 s.
  if (m_slowMs >= 0) {
    for (char c : data) {
      if (!SendAll(&c, 1)) return false;
      if (m_slowMs > 0 && !Wait(m_slowMs)) return false;
    }
    return true;
  }
  return SendAll(data.data(), data.size());
}

bool Connection::Wait(int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
  for (;;) {
    // Comes before the deadline test, so even Wait(0) reports a stop or a connection already
    // closed by Close() or Reset().
    if (m_stopper.Stopped() || m_slot->Fd() < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return true;
    pollfd fds[2] = {{m_slot->Fd(), POLLIN, 0}, {m_stopper.WakeFd(), POLLIN, 0}};
    const int r = poll(fds, 2, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN) != 0) return false;
    if (r == 0) return true;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return false;
    // Readable: end of stream, or bytes the client sent after its request,
    // which an answering camera ignores.
    char buf[1024];
    // Takes the bytes out of the socket; left there, they would make each following poll return at
    // once and the loop spin. A client that shuts down only its sending side also reads as 0 here
    // and counts as closed.
    const ssize_t n = recv(m_slot->Fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return false;
  }
}

// extraHeaders goes in as given, so each of its lines must bring its own "\r\n". Without a length,
// the client can tell the end of the body only by the connection closing.
std::string HttpAnswer(int code, const std::string& reason, const std::string& contentType, const std::string& body,
                       const std::string& extraHeaders, bool withLength) {
  std::string a = "HTTP/1.0 " + std::to_string(code) + " " + reason + "\r\n";
  a += extraHeaders;
  a += "Content-Type: " + contentType + "\r\n";
  if (withLength) a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  a += "\r\n";
  a += body;
  return a;
}

}  // namespace camsim

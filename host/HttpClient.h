#pragma once
// The host's own HTTP/1.0 client pieces for its protocol modules: TCP
// connections whose every wait is bounded and can be cut short from another
// thread, the GET request, and the answer's status line and headers.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace host {

std::string AddressText(uint32_t hostOrderAddress);
// Dotted IPv4 text (or "localhost") to a host-order address. No name look-up.
bool ParseIPv4Address(const std::string& text, uint32_t& hostOrderAddress);

// http://host[:port]/path?query. port is 0 when the URL gives none; path is
// "/" when it is empty.
bool ParseHttpUrl(const std::string& url, std::string& host, uint16_t& port, std::string& path);

// Cuts waits short from another thread: every wait of a Connection polls the
// waker's descriptor too.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void Wake();
  void Reset();
  bool Woken() const { return m_woken.load(std::memory_order_acquire); }
  int Fd() const { return m_fd; }
  // Sleeps up to ms; false when woken.
  bool Sleep(int ms) const;

 private:
  int m_fd = -1;
  std::atomic<bool> m_woken{false};
};

enum class NetResult {
  kOk,
  kRefused,  // nothing listens there
  kTimeout,  // no answer within the time allowed
  kStopped,  // the waker woke
  kClosed,   // the peer closed the connection
  kError,    // any other socket failure
  kBadAnswer,  // the peer answered something that is not HTTP
};

class Connection {
 public:
  Connection() = default;
  ~Connection() { Close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  NetResult Open(uint32_t hostOrderAddress, uint16_t port, int timeoutMs, const Waker& stop, std::string& why);
  NetResult SendAll(const std::string& data, int timeoutMs, const Waker& stop, std::string& why);
  // Reads what is there, up to cap bytes, waiting at most timeoutMs for the first.
  NetResult Read(uint8_t* buf, size_t cap, size_t& got, int timeoutMs, const Waker& stop, std::string& why);
  void Close();
  bool IsOpen() const { return m_fd >= 0; }

 private:
  // Waits for events on the socket or the waker; kOk when the socket is ready.
  NetResult Wait(short events, int timeoutMs, const Waker& stop);
  int m_fd = -1;
};

struct HttpHead {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  // First header of that name (case-insensitive), "" when absent.
  std::string Header(const std::string& name) const;
};

// Status line and header lines, the text before the empty line.
bool ParseHttpHead(const std::string& text, HttpHead& head);

struct HttpRequest {
  uint32_t address = 0;  // host order
  uint16_t port = 80;
  std::string hostHeader;
  std::string path = "/";
  std::string user, password;  // no authorisation header when user is empty
};

constexpr size_t kMaxHttpHeadBytes = 16384;

// Sends the GET request and reads the answer up to the end of its head, within
// timeoutMs in all. Bytes read past the head are left in rest.
NetResult HttpGetHead(Connection& conn, const HttpRequest& req, int connectTimeoutMs, int answerTimeoutMs,
                      const Waker& stop, HttpHead& head, std::vector<uint8_t>& rest, std::string& why);

}  // namespace host

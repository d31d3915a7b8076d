#include "framework/HttpClient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "framework/HostLookup.h"
#include "framework/StopToken.h"
#include "kx410.h"

namespace {

constexpr uint16_t kDefaultPort = 80;
constexpr char kContentLength[] = "Content-Length: ";
constexpr size_t kContentLengthTokenLength = sizeof(kContentLength) - 1;
// A Content-Length value text (up to its "\n") of this many characters or more is not used.
constexpr size_t kMaxContentLengthText = 16;

// The fixed request lines, in the order cameras have always been sent them.
constexpr std::string_view kLinesBeforeConnection =
    "Accept-Language: en\r\n"
    "Accept-Encoding: gzip, deflate\r\n"
    "Cache-Control: no-cache\r\n"
    "Proxy-Connection: Keep-Alive\r\n";
constexpr std::string_view kKeepAliveLine = "Connection: Keep-Alive\r\n";
constexpr std::string_view kUserAgentLine =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows NT; DigExt; DTS Agent;)\r\n";
constexpr std::string_view kLinesAfterHost =
    "Content-Type: application/x-www-form-urlencoded\r\n"
    "Accept: image/gif, image/x-bitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
    "application/vnd.ms-excel, application/msword, application/x-comet, */*\r\n"
    "\r\n";

// A control character in the URL would end the request line early
// and let the rest of the text be sent as request lines of its own.
bool HasControlCharacter(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

struct Target {
  std::string host;
  std::string_view path;  // from the first "/" on, as given; empty when the URL has none
  uint16_t port = 0;
  std::string user;
  std::string password;
};

// Splits an "http://[user[:password]@]host[:port]/path" URL. Credentials found in the
// URL replace the arguments. Returns false for a scheme other than "http", an empty host,
// or a port of 0 or above 65535.
bool ParseUrl(std::string_view url, Target& t) {
  std::string_view scheme;
  std::string_view rest = url;
  if (const size_t s = url.find("://"); s != std::string_view::npos) {
    scheme = url.substr(0, s);
    rest = url.substr(s + 3);
  }

  std::string_view hostPart = rest;
  if (const size_t at = rest.find('@'); at != std::string_view::npos) {
    const size_t colon = rest.find(':');
    const size_t slash = rest.find('/');
    if (colon < at && (slash == std::string_view::npos || colon < slash)) {
      t.user.assign(rest.substr(0, colon));
      t.password.assign(rest.substr(colon + 1, at - colon - 1));
    } else {
      t.user.assign(rest.substr(0, at));
    }
    hostPart = rest.substr(at + 1);
  }

  const size_t slash = hostPart.find('/');
  const size_t colon = hostPart.find(':');
  unsigned long port = kDefaultPort;
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    t.host.assign(hostPart.substr(0, colon));
    // Leading decimal digits of the port text; none give 0.
    port = 0;
    for (size_t i = colon + 1; i < hostPart.size() && hostPart[i] >= '0' && hostPart[i] <= '9'; ++i) {
      port = port * 10 + static_cast<unsigned long>(hostPart[i] - '0');
      if (port > 65535) return false;  // would wrap to another port
    }
  } else {
    t.host.assign(hostPart.substr(0, slash));
  }
  if (slash != std::string_view::npos) t.path = hostPart.substr(slash);

  if (!EqualsIgnoringCase(scheme, "http") || t.host.empty() || port == 0) return false;
  t.port = static_cast<uint16_t>(port);
  return true;
}

struct Kx410Text {
  void operator()(char* p) const { KX410_Delete(p, true); }
};

// Base64 of "user:password" with the padding the joined length calls for.
std::string BasicCredentials(const std::string& user, const std::string& password) {
  std::string joined;
  joined.reserve(user.size() + 1 + password.size());
  joined.append(user).append(1, ':').append(password);
  const size_t n = joined.size();

  std::string encoded;
  std::unique_ptr<char, Kx410Text> text(base64Encode(joined.data(), static_cast<unsigned>(n)));
  if (text) encoded.assign(text.get());
  // The pad positions are ours to set whatever the library put there.
  const size_t pad = (3 - n % 3) % 3;
  if (pad != 0 && encoded.size() >= pad) encoded.replace(encoded.size() - pad, pad, pad, '=');
  return encoded;
}

std::string BuildRequest(const Target& t, HttpMode mode) {
  std::string request;
  request.reserve(512 + t.path.size() + t.host.size() + 4 * (t.user.size() + t.password.size()) / 3);
  request.append("GET ");
  // No caller builds a URL without a path; "/" keeps the request line well-formed.
  request.append(t.path.empty() ? std::string_view("/") : t.path);
  request.append(" HTTP/1.0\r\n");
  if (!t.user.empty()) request.append("Authorization: Basic ").append(BasicCredentials(t.user, t.password)).append("\r\n");
  request.append(kLinesBeforeConnection);
  if (mode == HTTP_MODE_KEEP_ALIVE) request.append(kKeepAliveLine);
  request.append(kUserAgentLine);
  request.append("Host: ").append(t.host).append("\r\n");
  request.append(kLinesAfterHost);
  return request;
}

// The host as a dotted IPv4 address, else the first IPv4 address of its name
// in the resolver's order. 255.255.255.255 counts as no address.
bool ResolveIPv4(const std::string& host, in_addr& out) {
  if (inet_aton(host.c_str(), &out) != 0) return out.s_addr != INADDR_NONE;
  return LookUpHostIPv4(host.c_str(), out) && out.s_addr != INADDR_NONE;
}

bool SetTimeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// A blocking connect that a signal interrupted goes on in the kernel: wait for its outcome
// (bounded by the system's connect time-out, as the uninterrupted call is).
bool ConnectBlocking(int fd, const sockaddr_in& addr) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINTR) return false;
  pollfd p{fd, POLLOUT, 0};
  int r;
  do r = poll(&p, 1, -1);
  while (r < 0 && errno == EINTR);
  int err = 0;
  socklen_t len = sizeof err;
  return r == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// The connect of a thread that has a stop token: started non-blocking and waited for
// on the socket and the token together, so a stop ends it at once. Otherwise it ends
// as the blocking call does, with the system's connect time-out. The socket is put
// back in blocking mode for the rest of the exchange.
bool ConnectStoppable(int fd, const sockaddr_in& addr, const StopToken& stop) {
  int on = 1;
  if (ioctl(fd, FIONBIO, &on) != 0) return false;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return false;
    pollfd p[2] = {{fd, POLLOUT, 0}, {stop.WakeFd(), POLLIN, 0}};
    int r;
    do r = poll(p, 2, -1);
    while (r < 0 && errno == EINTR);
    if (r <= 0 || (p[1].revents & POLLIN) != 0) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  int off = 0;
  return ioctl(fd, FIONBIO, &off) == 0;
}

// Opens a blocking IPv4 TCP connection with the send time-out set. Returns the socket or -1.
int OpenConnection(const in_addr& address, uint16_t port) {
  const StopToken* stop = CurrentStopToken();
  if (stop != nullptr && stop->IsRequested()) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  int nonBlocking = 0;
  pollfd p{fd, POLLRDNORM | POLLRDBAND, 0};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr = address;
  int polled;
  do polled = poll(&p, 1, 0);  // only an error of the poll matters
  while (polled < 0 && errno == EINTR);
  const bool stoppable = stop != nullptr && stop->WakeFd() >= 0;
  if (ioctl(fd, FIONBIO, &nonBlocking) != 0 || polled < 0 ||
      !(stoppable ? ConnectStoppable(fd, addr, *stop) : ConnectBlocking(fd, addr)) ||
      !SetTimeout(fd, SO_SNDTIMEO, kHttpSendTimeoutMs)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

constexpr int kWaitStopped = -2;

// Waits up to timeoutMs for data. 1: readable (or an error or hang-up the receive will
// report); 0: time-out; -1: the poll failed; kWaitStopped: the thread's stop token was
// requested (checked first, so a stop wins over data that arrived with it).
int WaitReadable(int fd, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const StopToken* stop = CurrentStopToken();
  if (stop != nullptr && stop->IsRequested()) return kWaitStopped;
  const int wakeFd = stop != nullptr ? stop->WakeFd() : -1;
  pollfd p[2] = {{fd, POLLRDNORM | POLLRDBAND, 0}, {wakeFd, POLLIN, 0}};
  const nfds_t count = wakeFd >= 0 ? 2 : 1;
  int wait = timeoutMs;
  for (;;) {
    const int r = poll(p, count, wait);
    if (count == 2 && (p[1].revents & POLLIN) != 0) return kWaitStopped;
    if (r > 0) return 1;
    if (r == 0) return 0;
    if (errno != EINTR) return -1;
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    wait = spent >= timeoutMs ? 0 : static_cast<int>(timeoutMs - spent);
  }
}

// What the read loop has learnt about the answer so far. Every search covers all bytes
// received; the scans restart just before the previous end, which finds the same first
// occurrence as a search from the start.
struct AnswerScan {
  bool headerFound = false;
  int headerLength = 0;
  long contentLengthAt = -1;    // offset of the "Content-Length: " token, -1 until seen
  bool contentLengthUnusable = false;
  long long contentLength = -1;  // the announced value, -1 until read
  long long expectedTotal = -1;  // -1 while unknown

  // answer[0, total) holds the answer; answer[0, before) was scanned by earlier calls.
  void FindHeaderEnd(const char* answer, long before, long total) {
    const long crlfFrom = before > 3 ? before - 3 : 0;
    if (const void* p = memmem(answer + crlfFrom, total - crlfFrom, "\r\n\r\n", 4)) {
      headerFound = true;
      headerLength = static_cast<int>(static_cast<const char*>(p) - answer) + 4;
      return;
    }
    const long lfFrom = before > 1 ? before - 1 : 0;
    if (const void* p = memmem(answer + lfFrom, total - lfFrom, "\n\n", 2)) {
      headerFound = true;
      headerLength = static_cast<int>(static_cast<const char*>(p) - answer) + 2;
    }
  }

  void FindContentLength(const char* answer, long before, long total) {
    if (contentLengthAt < 0) {
      const long from = before > long(kContentLengthTokenLength) - 1 ? before - long(kContentLengthTokenLength) + 1 : 0;
      const void* p = memmem(answer + from, total - from, kContentLength, kContentLengthTokenLength);
      if (p == nullptr) return;
      contentLengthAt = static_cast<const char*>(p) - answer;
    }
    const long valueAt = contentLengthAt + long(kContentLengthTokenLength);
    const long window = total - valueAt < long(kMaxContentLengthText) ? total - valueAt : long(kMaxContentLengthText);
    if (window <= 0) return;
    const void* nl = memchr(answer + valueAt, '\n', window);
    if (nl == nullptr) {
      if (window == long(kMaxContentLengthText)) contentLengthUnusable = true;
      return;
    }
    long long value = 0;  // at most 15 digits
    for (const char* c = answer + valueAt; c < nl && *c >= '0' && *c <= '9'; ++c) value = value * 10 + (*c - '0');
    contentLength = value;
  }

  // The total is known once the value is read and, when the header block is looked
  // for, its end has arrived too: a camera that writes its header in pieces may send
  // the "Content-Length:" line well before the blank line.
  void SettleExpectedTotal(bool findHeader) {
    if (contentLength < 0 || expectedTotal >= 0) return;
    if (findHeader && !headerFound) return;
    expectedTotal = contentLength + headerLength;
  }
};

}  // namespace

int HttpReadAnswer(int* socket, bool openedByCall, char* answer, int* size, int* headerLength,
                   HttpMode mode, int readAnswer, int timeoutMs) {
  if (socket == nullptr || size == nullptr || headerLength == nullptr) return 0;
  *headerLength = 0;
  const int fd = *socket;
  auto dropOwn = [&] {
    if (!openedByCall) return;
    if (fd >= 0) ::close(fd);
    *socket = -1;
  };
  if (readAnswer != 0 && answer == nullptr) {
    dropOwn();
    return 0;
  }
  if (!SetTimeout(fd, SO_RCVTIMEO, kHttpReceiveTimeoutMs)) {
    dropOwn();
    return 0;
  }
  if (timeoutMs < 0) timeoutMs = 0;  // a negative poll time-out would wait for ever

  // Room for answer bytes; one more byte always stays free for the NUL.
  const long capacity = *size > 0 ? long(*size) - 1 : long(kHttpDefaultAnswerCapacity);
  const bool findHeader = openedByCall || mode == HTTP_MODE_KEEP_ALIVE;
  long received = 0;
  bool receiveError = false;
  if (readAnswer != 0) {
    answer[0] = '\0';
    AnswerScan scan;
    for (;;) {
      const long room = capacity - received;
      if (room <= 0) break;
      // Equality, not "at least": an answer longer than it announced is read to another end.
      if (scan.expectedTotal >= 0 && received == scan.expectedTotal) break;
      const int ready = WaitReadable(fd, timeoutMs);
      // A stop ends the read as a failed wait would: what came so far is not used.
      if (ready < 0) {
        dropOwn();
        *size = static_cast<int>(received);
        return 0;
      }
      if (ready == 0) break;
      ssize_t n;
      do n = recv(fd, answer + received, static_cast<size_t>(room), 0);
      while (n < 0 && errno == EINTR);
      if (n == 0) {  // the camera closed the connection
        dropOwn();
        *size = static_cast<int>(received);
        return static_cast<int>(received);
      }
      if (n < 0) {
        receiveError = true;
        break;
      }
      answer[received + n] = '\0';
      const long before = received;
      received += n;
      if (findHeader && !scan.headerFound) {
        scan.FindHeaderEnd(answer, before, received);
        if (scan.headerFound) *headerLength = scan.headerLength;
      }
      if (scan.contentLength < 0 && !scan.contentLengthUnusable) scan.FindContentLength(answer, before, received);
      scan.SettleExpectedTotal(findHeader);
      if (mode == HTTP_MODE_STREAM) break;
    }
  }

  // An answer that completed just as the thread was asked to stop is not used either.
  const bool stopped = StopRequestedOnThisThread();
  if (receiveError || stopped || (mode != HTTP_MODE_STREAM && mode != HTTP_MODE_KEEP_ALIVE)) dropOwn();
  if (stopped) {
    *size = static_cast<int>(received);
    return 0;
  }
  if (receiveError) return 0;
  *size = static_cast<int>(received);
  return 1;
}

int HttpBuildRequest(const char* url, const char* user, const char* password, HttpMode mode, std::string& request,
                     std::string& host, uint16_t& port) {
  if (url == nullptr) return 0;
  const std::string_view urlText(url, strnlen(url, kHttpMaxUrlLength + 1));
  const std::string_view userText = user ? std::string_view(user, strnlen(user, kHttpMaxCredentialLength + 1)) : "";
  const std::string_view passwordText =
      password ? std::string_view(password, strnlen(password, kHttpMaxCredentialLength + 1)) : "";
  if (urlText.empty() || urlText.size() > size_t(kHttpMaxUrlLength) ||
      userText.size() > size_t(kHttpMaxCredentialLength) || passwordText.size() > size_t(kHttpMaxCredentialLength))
    return 0;
  // The credentials travel Base64-encoded, where no byte of theirs can add a line.
  if (HasControlCharacter(urlText)) return 0;

  Target target;
  target.user.assign(userText);
  target.password.assign(passwordText);
  if (!ParseUrl(urlText, target)) return 0;
  request = BuildRequest(target, mode);
  host = std::move(target.host);
  port = target.port;
  return 1;
}

int HttpGet(const char* url, const char* user, const char* password, char* answer, int* size,
            int* headerLength, int* socket, HttpMode mode, int readAnswer, int timeoutMs) {
  if (socket == nullptr || size == nullptr || headerLength == nullptr) return 0;
  *headerLength = 0;
  if (*socket != -1) return HttpReadAnswer(socket, false, answer, size, headerLength, mode, readAnswer, timeoutMs);
  if (readAnswer != 0 && answer == nullptr) return 0;

  int fd = -1;
  try {
    std::string request;
    std::string host;
    uint16_t port = 0;
    if (!HttpBuildRequest(url, user, password, mode, request, host, port)) return 0;

    in_addr address{};
    if (!ResolveIPv4(host, address)) {
      *socket = -1;
      return 0;
    }
    fd = OpenConnection(address, port);
    if (fd < 0) {
      *socket = -1;
      return 0;
    }
    CheckSocketWritable(fd);
    if (fd < 0) {
      *socket = -1;
      return 0;
    }
    ssize_t sent;
    do sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL);  // one send; a short one is not repeated
    while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      ::close(fd);
      *socket = -1;
      return 0;
    }
  } catch (...) {
    if (fd >= 0) ::close(fd);
    *socket = -1;
    return 0;
  }
  *socket = fd;
  return HttpReadAnswer(socket, true, answer, size, headerLength, mode, readAnswer, timeoutMs);
}

void CheckSocketWritable(int& socket) {
  pollfd p{socket, POLLWRNORM, 0};
  int r;
  do r = poll(&p, 1, 0);
  while (r < 0 && errno == EINTR);
  if (r != 1) {
    if (socket >= 0) ::close(socket);
    socket = -1;
  }
}

void ReplaceAll(const char* text, const char* token, const char* replacement, char* out) {
  if (text == nullptr || out == nullptr) return;
  if (replacement == nullptr) replacement = "";
  const size_t textLength = strlen(text);
  const size_t tokenLength = token ? strlen(token) : 0;
  const size_t replacementLength = strlen(replacement);

  size_t resultLength = textLength;
  if (tokenLength != 0)
    for (const char* p = strstr(text, token); p != nullptr; p = strstr(p + tokenLength, token))
      resultLength = resultLength - tokenLength + replacementLength;

  // Work from a copy when writing out would overwrite text not yet read (out == text included).
  std::string copy;
  const auto textBegin = reinterpret_cast<uintptr_t>(text);
  const auto outBegin = reinterpret_cast<uintptr_t>(out);
  if (outBegin <= textBegin + textLength && textBegin <= outBegin + resultLength) {
    copy.assign(text, textLength);
    text = copy.c_str();
  }

  if (tokenLength == 0) {
    memcpy(out, text, textLength + 1);
    return;
  }
  char* o = out;
  const char* rest = text;
  for (const char* p = strstr(rest, token); p != nullptr; p = strstr(rest, token)) {
    memcpy(o, rest, size_t(p - rest));
    o += p - rest;
    memcpy(o, replacement, replacementLength);
    o += replacementLength;
    rest = p + tokenLength;
  }
  memcpy(o, rest, strlen(rest) + 1);
}

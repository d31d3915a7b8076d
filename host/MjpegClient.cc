/*
 * Fetches MJPEG pictures over HTTP from one camera and hands them to a callback, either out of one
 * multipart answer or with one request per picture. Connect makes the first request on the
 * caller's thread, so that its CamError code tells the real outcome, and then starts Run on a
 * thread that keeps reading and asks again after a loss. In stream mode a Session passes from Open
 * through Connect to Run and StreamUntilBroken, where a MultipartReader cuts its bytes into parts.
 * m_stop ends the waits on both threads, and m_controlMutex keeps Connect and Disconnect from
 * changing m_thread at the same time.
 */
#include "host/MjpegClient.h"

#include <arpa/inet.h>
#include <strings.h>

#include <chrono>
#include <memory>
#include <utility>

#include "framework/CamError.h"
#include "host/MultipartReader.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kReadChunk = 65536;

// A declared type decides alone: "IMAGE/JPEG" passes and "text/xml" fails whatever the bytes are.
// Without a type the bytes must start with the JPEG start marker FF D8; the length test comes
// first so that an empty body is never read.
bool IsPicture(const std::string& contentType, const uint8_t* data, size_t length) {
  if (strncasecmp(contentType.c_str(), "image/", 6) == 0) return true;
  if (!contentType.empty()) return false;
  return length >= 2 && data[0] == 0xFF && data[1] == 0xD8;
}

int CodeOf(NetResult r) {
  switch (r) {
    case NetResult::kOk: return CAMERR_SUCCESSFUL;
    case NetResult::kRefused: return CAMERR_CONNECTION_REFUSED;
    case NetResult::kStopped: return CAMERR_NOT_CONNECTED;
    case NetResult::kBadAnswer: return CAMERR_PROTOCOL_ERROR;
    case NetResult::kTimeout:
    case NetResult::kClosed:
    case NetResult::kError: return CAMERR_COMMUNICATION_ERROR;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new NetResult is not mapped.
  return CAMERR_COMMUNICATION_ERROR;
}

}  // namespace

MjpegClient::MjpegClient(MjpegSettings settings, PictureFn onPicture, LogFn log)
    : m_settings(std::move(settings)), m_onPicture(std::move(onPicture)), m_log(std::move(log)) {
  std::string host, path;
  uint16_t urlPort = 0;
  // An early return leaves m_requestValid false, and Connect then answers CAMERR_INVALID_DATA
  // without touching the network.
  if (!ParseHttpUrl(m_settings.url, host, urlPort, path)) return;
  uint32_t address = 0;
  if (m_settings.address != 0) {
    address = ntohl(m_settings.address);
  } else if (!ParseIPv4Address(host, address)) {
    // No address from the plug-in and none in the URL (a host name is not
    // looked up here): there is nowhere to connect to.
    return;
  }
  // Only the low 16 bits of the setting count: 65616 gives 80, and 65536 gives 0 and so falls back
  // to the URL's port.
  const uint16_t port = (m_settings.port & 0xffff) != 0 ? static_cast<uint16_t>(m_settings.port & 0xffff)
                        : urlPort != 0                   ? urlPort
                                                         : 80;
  m_request.address = address;
  m_request.port = port;
  // The Host header keeps the URL's host even when the settings give another address to connect
  // to. The port is added unless it is HTTP's default, as in "cam:8080".
  m_request.hostHeader = port == 80 ? host : host + ":" + std::to_string(port);
  m_request.path = path;
  m_request.user = m_settings.user;
  m_request.password = m_settings.password;
  m_requestValid = true;
  m_target = AddressText(address) + ":" + std::to_string(port) + path;
}

// Destroying a std::thread that is still joinable terminates the process, so the thread is joined
// here at the latest.
MjpegClient::~MjpegClient() { Disconnect(); }

void MjpegClient::Log(const std::string& text) {
  if (!m_log) return;
  // A throwing log function must not upset the caller: in Run the exception would end the stream
  // thread's loop.
  try {
    m_log(text);
  } catch (...) {
  }
}

int MjpegClient::Open(Session& s, std::string& why) {
  HttpHead head;
  // HttpGetHead may already have read the first bytes of the body; they land in s.rest and have to
  // be used before anything more is read from s.conn.
  const NetResult r = HttpGetHead(s.conn, m_request, m_settings.connectTimeoutMs, m_settings.answerTimeoutMs, m_stop,
                                  head, s.rest, why);
  if (r != NetResult::kOk) return CodeOf(r);
  if (head.status == 401) {
    why = "the camera refused the user name or password (401 " + head.reason + ")";
    return CAMERR_WRONG_USERNAME_OR_PASSWORD;
  }
  if (head.status != 200) {
    why = "the camera answered " + std::to_string(head.status) + " " + head.reason;
    return CAMERR_CAMERA_ERROR;
  }
  if (m_settings.snapshotMode) return CAMERR_SUCCESSFUL;
  const std::string type = head.Header("Content-Type");
  // Evaluated left to right: BoundaryOf runs only for a multipart type and fills s.boundary, which
  // StreamUntilBroken needs.
  if (strncasecmp(type.c_str(), "multipart/", 10) != 0 || !MultipartReader::BoundaryOf(type, s.boundary)) {
    why = "the answer is no picture stream (Content-Type \"" + type.substr(0, 80) + "\")";
    return CAMERR_PROTOCOL_ERROR;
  }
  return CAMERR_SUCCESSFUL;
}

int MjpegClient::FetchSnapshot(std::string& why) {
  Session s;
  // Taken before the request, so head and body share one time limit: with 5000 ms and a head that
  // took 1200 ms, about 3800 ms are left for the body.
  const auto deadline = Clock::now() + std::chrono::milliseconds(m_settings.answerTimeoutMs);
  HttpHead head;
  NetResult r = HttpGetHead(s.conn, m_request, m_settings.connectTimeoutMs, m_settings.answerTimeoutMs, m_stop, head,
                            s.rest, why);
  if (r != NetResult::kOk) return CodeOf(r);
  if (head.status == 401) {
    why = "the camera refused the user name or password (401 " + head.reason + ")";
    return CAMERR_WRONG_USERNAME_OR_PASSWORD;
  }
  if (head.status != 200) {
    why = "the camera answered " + std::to_string(head.status) + " " + head.reason;
    return CAMERR_CAMERA_ERROR;
  }
  long long expected = -1;
  const std::string lengthText = head.Header("Content-Length");
  if (!lengthText.empty()) {
    // Eighteen digits always fit a long long, so stoll cannot overflow; signs and blanks are
    // refused as well.
    if (lengthText.size() > 18 || lengthText.find_first_not_of("0123456789") != std::string::npos) {
      why = "bad Content-Length \"" + lengthText.substr(0, 40) + "\"";
      return CAMERR_PROTOCOL_ERROR;
    }
    expected = std::stoll(lengthText);
  }
  // The body grows in place behind the bytes that came with the head.
  std::vector<uint8_t>& body = s.rest;
  std::vector<uint8_t> chunk(kReadChunk);
  for (;;) {
    // Tested before the first read, so a picture that arrived whole with the head needs no further
    // read. Bytes beyond the declared length are cut off.
    if (expected >= 0 && body.size() >= static_cast<size_t>(expected)) {
      body.resize(static_cast<size_t>(expected));
      break;
    }
    // A declared length over the limit is refused before the body is read; without one, the limit
    // is checked again after each chunk.
    if (body.size() > m_settings.maxPictureBytes || (expected >= 0 && static_cast<size_t>(expected) > m_settings.maxPictureBytes)) {
      why = "picture longer than " + std::to_string(m_settings.maxPictureBytes) + " bytes";
      return CAMERR_PROTOCOL_ERROR;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      why = "picture not complete within " + std::to_string(m_settings.answerTimeoutMs) + " ms";
      return CAMERR_COMMUNICATION_ERROR;
    }
    size_t got = 0;
    r = s.conn.Read(chunk.data(), chunk.size(), got, static_cast<int>(left), m_stop, why);
    if (r == NetResult::kClosed && expected < 0) break;  // no length: the picture ends with the connection
    if (r != NetResult::kOk) {
      if (r == NetResult::kClosed) why = "the camera closed the connection in the middle of the picture";
      return CodeOf(r);
    }
    body.insert(body.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
  }
  // An empty body is refused even when its type says image, so the picture function gets at least
  // one byte from here.
  if (!IsPicture(head.Header("Content-Type"), body.data(), body.size()) || body.empty()) {
    why = "the answer is no picture (Content-Type \"" + head.Header("Content-Type").substr(0, 80) + "\")";
    return CAMERR_PROTOCOL_ERROR;
  }
  m_pictures.fetch_add(1);
  // Exceptions from the picture function stop here; the picture still counts as delivered.
  try {
    if (m_onPicture) m_onPicture(body.data(), body.size(), false);
  } catch (...) {
  }
  return CAMERR_SUCCESSFUL;
}

int MjpegClient::Connect() {
  std::lock_guard<std::mutex> lock(m_controlMutex);
  if (m_thread.joinable()) {
    // A thread whose stop signal is set is ending or has ended. It is joined before Reset below,
    // because clearing the signal earlier could let the old thread miss it and run on.
    if (!m_stop.Woken()) return CAMERR_SUCCESSFUL;  // already streaming (or asking again on its own)
    m_thread.join();
  }
  // Clears a stop request left over from before this call; one that comes later cuts the request
  // below short.
  m_stop.Reset();
  m_connected.store(false);
  if (!m_requestValid) {
    Log("cannot use the stream URL \"" + m_settings.url + "\": it needs http:// and an IPv4 address");
    return CAMERR_INVALID_DATA;
  }
  std::string why;
  std::unique_ptr<Session> session;
  int code;
  if (m_settings.snapshotMode) {
    // The first snapshot is delivered from here, on the calling thread, before Run starts.
    code = FetchSnapshot(why);
  } else {
    session = std::make_unique<Session>();
    code = Open(*session, why);
  }
  if (code != CAMERR_SUCCESSFUL) {
    Log("no stream from " + m_target + ": " + why);
    return code;
  }
  // Set before the thread starts: stored afterwards, it could overwrite a false that Run has
  // already written on losing the stream.
  m_connected.store(true, std::memory_order_release);
  try {
    // If the thread cannot be created the constructor throws, and session still owns the object
    // and frees it. Once the thread exists, Run owns it, so release gives it up here without
    // touching it.
    m_thread = std::thread(&MjpegClient::Run, this, session.get());
  } catch (...) {
    m_connected.store(false);
    Log("cannot start the stream thread for " + m_target);
    return CAMERR_INTERNAL_ERROR;
  }
  session.release();  // the thread owns it now
  return CAMERR_SUCCESSFUL;
}

// Takes no lock, so it can interrupt a Connect that is holding m_controlMutex.
void MjpegClient::SetToDisconnect() { m_stop.Wake(); }

int MjpegClient::Disconnect() {
  std::lock_guard<std::mutex> lock(m_controlMutex);
  // Wake comes before join, otherwise join would wait for a thread that has no reason to end. The
  // picture and log functions must not call this from the client's thread, which cannot join
  // itself.
  m_stop.Wake();
  if (m_thread.joinable()) m_thread.join();
  m_connected.store(false, std::memory_order_release);
  return CAMERR_SUCCESSFUL;
}

void MjpegClient::StreamUntilBroken(Session& s, std::string& why) {
  MultipartReader reader(
      s.boundary,
      [this](const std::string& type, const uint8_t* data, size_t length) {
        // Runs inside reader.Feed on the client's thread. An exception let through would leave the
        // reader before it has moved past the part, so it is swallowed here.
        const bool picture = IsPicture(type, data, length);
        if (picture) m_pictures.fetch_add(1);
        try {
          if (m_onPicture) m_onPicture(data, length, !picture);
        } catch (...) {
        }
      },
      m_settings.maxPictureBytes);
  // The bytes read along with the head come first; skipping them would lose the start of the
  // stream. Feed also answers false on a proper closing boundary, hence the two texts.
  if (!s.rest.empty() && !reader.Feed(s.rest.data(), s.rest.size())) {
    why = reader.Broken() ? "bad picture stream: " + reader.Error() : "the camera ended the stream";
    return;
  }
  s.rest.clear();
  std::vector<uint8_t> buf(kReadChunk);
  for (;;) {
    size_t got = 0;
    // The idle limit applies to each read, not to the whole stream.
    const NetResult r = s.conn.Read(buf.data(), buf.size(), got, m_settings.idleTimeoutMs, m_stop, why);
    if (r != NetResult::kOk) return;
    if (!reader.Feed(buf.data(), got)) {
      why = reader.Broken() ? "bad picture stream: " + reader.Error() : "the camera ended the stream";
      return;
    }
  }
}

void MjpegClient::Run(Session* first) {
  std::unique_ptr<Session> session(first);
  try {
    std::string lastFailure;
    bool lost = false;
    auto lastStart = Clock::now();
    while (!m_stop.Woken()) {
      if (m_settings.snapshotMode) {
        // Paced from start to start: with a 200 ms interval, a fetch of 150 ms is followed by a 50
        // ms pause and one of 300 ms by none.
        const auto next = lastStart + std::chrono::milliseconds(m_settings.snapshotIntervalMs);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        if (wait > 0 && !m_stop.Sleep(static_cast<int>(wait))) break;
        lastStart = Clock::now();
        std::string why;
        const int code = FetchSnapshot(why);
        if (m_stop.Woken()) break;
        if (code == CAMERR_SUCCESSFUL) {
          if (lost) Log("pictures from " + m_target + " again");
          lost = false;
          m_connected.store(true, std::memory_order_release);
        } else {
          // Logged once per outage; lost stays set until a picture arrives again.
          if (!lost) Log("no picture from " + m_target + ": " + why);
          lost = true;
          m_connected.store(false, std::memory_order_release);
          if (!m_stop.Sleep(m_settings.retryDelayMs)) break;
        }
        continue;
      }
      if (session) {
        std::string why;
        StreamUntilBroken(*session, why);
        session.reset();
        // A requested stop is no loss, so it is neither logged nor followed by a new request.
        if (m_stop.Woken()) break;
        m_connected.store(false, std::memory_order_release);
        Log("stream from " + m_target + " lost: " + why + "; asking again");
        lastFailure.clear();
      }
      // The pause precedes each new request, also the first after a loss, so a camera that keeps
      // dropping the stream is not asked in a tight loop.
      if (!m_stop.Sleep(m_settings.retryDelayMs)) break;
      auto next = std::make_unique<Session>();
      std::string why;
      const int code = Open(*next, why);
      if (m_stop.Woken()) break;
      if (code == CAMERR_SUCCESSFUL) {
        m_reconnects.fetch_add(1);
        m_connected.store(true, std::memory_order_release);
        Log("stream from " + m_target + " back");
        session = std::move(next);
      } else if (why != lastFailure) {
        Log("asking " + m_target + " again failed: " + why);
        lastFailure = why;
      }
    }
  } catch (...) {
  }
  // Reached however the loop ends, also after an exception, which must not leave a thread
  // function.
  m_connected.store(false, std::memory_order_release);
}

}  // namespace host

#include "sim/Camera.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <random>
#include <strings.h>

#include "sim/Base64.h"
#include "sim/FirmwareCheck.h"
#include "sim/KnownRequests.h"
#include "sim/Log.h"
#include "sim/MetadataMessages.h"
#include "sim/Scene.h"
#include "sim/StrictRequest.h"

namespace camsim {

namespace {

const char kVideoBoundary[] = "camsimframe";
const char kMetadataBoundary[] = "camsimmeta";
constexpr int kMaxInputWaitMs = 60000;
constexpr int kDefaultInputWaitMs = 10000;
// Streams look at the clock at least this often, so overrides set at run time
// show within a quarter second.
constexpr double kStreamTickSeconds = 0.25;
// A firmware upload body may be this long at most.
constexpr size_t kMaxUploadBytes = 256u << 20;
// With --no-content-length an answered connection stays open this long at most
// unless the client closes it first.
constexpr int kHoldOpenMs = 60000;

// The head gives no length, so the stream's body runs until the connection closes.
std::string StreamHead(const char* boundary) {
  return std::string("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=") + boundary +
         "\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n\r\n";
}

// The length counts the body alone; the line break after it belongs to the boundary that follows.
std::string Part(const char* boundary, const char* contentType, const std::string& body) {
  return std::string("--") + boundary + "\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + "\r\n";
}

// Lines of "x" ending in a line feed: filler with no text a camera client looks for.
std::string Padding(size_t bytes) {
  std::string p(bytes, 'x');
  for (size_t i = 63; i < bytes; i += 64) p[i] = '\n';
  return p;
}

std::string UtcNowText() {
  // One clock reading feeds both the seconds and the milliseconds. Two readings could fall on
  // either side of a full second and print a time almost a second off.
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  const long ms = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

const char* FaultName(FaultKind k) {
  switch (k) {
    case FaultKind::Silence: return "silence";
    case FaultKind::Reset: return "reset";
    case FaultKind::Slow: return "slow";
    case FaultKind::Garbage: return "garbage";
    case FaultKind::Oversize: return "oversize";
    case FaultKind::Close: return "close";
    case FaultKind::Deny: return "deny";
  }
  return "?";
}

// The port of the listener a connection came in on ("ADDR:PORT").
uint16_t LocalPort(const Connection& conn) {
  const std::string& local = conn.Local();
  return static_cast<uint16_t>(std::strtoul(local.c_str() + local.rfind(':') + 1, nullptr, 10));
}

// The negated test also sends NaN to 0. Long waits are cut before the conversion, so a change that
// is never due cannot overflow the int. Rounding up keeps a short rest from becoming 0 and the
// caller from spinning: 0.0004 s gives 1 ms, 3 s gives 250 ms.
int WaitMs(double seconds) {
  if (!(seconds > 0)) return 0;
  if (seconds > kStreamTickSeconds) seconds = kStreamTickSeconds;
  return static_cast<int>(std::ceil(seconds * 1000));
}

}  // namespace

// The fault rules get a copy of their own because TakeFault counts them down, while m_config stays
// constant and can be read without a lock.
Camera::Camera(const CameraConfig& config)
    : m_config(config), m_start(std::chrono::steady_clock::now()),
      m_frames(config.width, config.height, config.quality), m_faults(config.faults) {}

// The steady clock keeps schedules and streams even when the system's time is set.
double Camera::Now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

int Camera::MotionAt(double t) const {
  // Read once into a local, so the test and the answer use the same value even if ServeSet stores
  // another in between.
  const int o = m_motionOverride;
  return o >= 0 ? o : m_config.motion.StateAt(t);
}

double Camera::NextMotionChange(double t) const {
  // An override has no end of its own, hence no next change. Callers must not sleep on this time
  // alone; WaitMs shortens their wait so that a new override is seen.
  return m_motionOverride >= 0 ? Schedule::kNever : m_config.motion.NextChangeAfter(t);
}

int Camera::InputAt(double t) const {
  const int o = m_inputOverride;
  return o >= 0 ? o : m_config.input.StateAt(t);
}

double Camera::NextInputChange(double t) const {
  return m_inputOverride >= 0 ? Schedule::kNever : m_config.input.NextChangeAfter(t);
}

std::string Camera::MacWithColons() const {
  std::string out;
  // Takes the digits in pairs: "0011aa" becomes "00:11:aa".
  for (size_t i = 0; i < m_config.mac.size(); i += 2) {
    if (!out.empty()) out.push_back(':');
    out += m_config.mac.substr(i, 2);
  }
  return out;
}

std::string Camera::IdentityBody(const std::vector<std::pair<std::string, std::string>>& asked) const {
  std::vector<std::pair<std::string, std::string>> params = {{"cameraname", m_config.name},
                                                              {"macaddress", MacWithColons()},
                                                              {"softwareversion", m_config.firmware},
                                                              {"hwmodel", m_config.model}};
  // A configured parameter with a built-in key takes over that line in place; a new key goes to
  // the end. When a key is configured twice, the later value wins.
  for (const auto& [k, v] : m_config.params) {
    bool replaced = false;
    for (auto& p : params)
      if (p.first == k) {
        p.second = v;
        replaced = true;
      }
    if (!replaced) params.emplace_back(k, v);
  }
  const char* const end = m_config.identityCrlf ? "\r\n" : "\n";
  std::string body;
  if (asked.empty()) {
    for (const auto& [k, v] : params) body += k + "=" + v + end;
    return body;
  }
  // The answer keeps the order of the question. A key the camera does not know is left out without
  // an error, and a key asked for twice is answered twice. Only the keys of the query count, not
  // their values.
  for (const auto& a : asked)
    for (const auto& [k, v] : params)
      if (k == a.first) {
        body += k + "=" + v + end;
        break;
      }
  return body;
}

std::string Camera::DiscoveryAnswer() const {
  // The flag decides, not the text, so an answer configured as empty is sent empty. The built text
  // needs SetPort to have run, as the port is 0 until then, and it gives the MAC without the
  // colons of the identity answer.
  if (m_config.discoveryAnswerSet) return m_config.discoveryAnswer;
  return "cameraname=" + m_config.name + "\nwebserverport=" + std::to_string(m_port) +
         "\nmacaddress=" + m_config.mac + "\nnetmask=255.0.0.0\nsoftware=" + m_config.firmware +
         "\nHWMODEL=" + m_config.model + "\n";
}

Camera::Auth Camera::CheckAuth(const Request& req, std::string& user) const {
  bool present = false;
  const std::string value = req.Header("Authorization", &present);
  if (!present) return Auth::Missing;
  if (value.size() < 6 || strncasecmp(value.c_str(), "Basic ", 6) != 0) return Auth::Malformed;
  std::string token = value.substr(6);
  while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.pop_back();
  std::string joined;
  if (!Base64Decode(token, joined)) return Auth::Malformed;
  // Splits at the first colon, so a password may hold colons itself: "u:a:b" is user "u" with
  // password "a:b". The user is filled in from here on even when the verdict is Wrong, which lets
  // the log name it.
  const size_t colon = joined.find(':');
  if (colon == std::string::npos) return Auth::Malformed;
  user = joined.substr(0, colon);
  return user == m_config.user && joined.compare(colon + 1, std::string::npos, m_config.password) == 0
             ? Auth::Good
             : Auth::Wrong;
}

std::optional<FaultKind> Camera::TakeFault(const std::string& path) {
  std::lock_guard<std::mutex> lock(m_faultMutex);
  for (auto& rule : m_faults) {
    if (rule.count == 0) continue;
    if (!rule.pathPrefix.empty() && path.rfind(rule.pathPrefix, 0) != 0) continue;
    if (rule.skip > 0) {
      --rule.skip;
      return std::nullopt;
    }
    if (rule.count > 0) --rule.count;
    return rule.kind;
  }
  return std::nullopt;
}

void Camera::Serve(Connection& conn) {
  Request req;
  std::string error;
  if (!conn.ReadRequest(req, error)) {
    if (Verbose() && !conn.Stopping()) LogText("camsim " + conn.Local() + " <- " + conn.Peer() + ": " + error + "\n");
    return;
  }
  std::string user;
  const Auth auth = CheckAuth(req, user);
  // A request a strict camera refuses is answered at once: no fault rule is used
  // up. camsim's own /camsim/ paths keep their plain clients.
  const std::string refusal = m_config.strict && req.path.rfind("/camsim/", 0) != 0
                                  ? StrictRequestFault(req, m_config.address, LocalPort(conn))
                                  : std::string();
  std::optional<FaultKind> fault;
  if (refusal.empty()) fault = TakeFault(req.path);

  if (Verbose()) {
    std::string block = "camsim " + conn.Local() + " <- " + conn.Peer() + ":\n";
    size_t pos = 0;
    while (pos < req.head.size()) {
      size_t nl = req.head.find('\n', pos);
      if (nl == std::string::npos) nl = req.head.size() - 1;
      std::string line = req.head.substr(pos, nl - pos + 1);
      pos = nl + 1;
      if (line == "\r\n" || line == "\n") break;
      if (line.back() == '\n') line.pop_back();
      // Credentials are never printed; the verdict is.
      if (strncasecmp(line.c_str(), "Authorization:", 14) == 0) {
        static const char* const kVerdict[] = {"good", "missing", "wrong", "malformed"};
        line = "Authorization: *** (user \"" + user + "\": " + kVerdict[static_cast<int>(auth)] + ")" +
               (!line.empty() && line.back() == '\r' ? "\r" : "");
      }
      block += "  " + Printable(line) + "\n";
    }
    if (!req.body.empty()) block += "  (" + std::to_string(req.body.size()) + " bytes after the header)\n";
    if (fault) block += std::string("  fault: ") + FaultName(*fault) + "\n";
    LogText(block);
  }

  Exchange ex{conn, req, auth};
  if (!refusal.empty()) {
    // Always on standard error: a test that meets a refusal shows why.
    LogText("camsim " + conn.Local() + " <- " + conn.Peer() + ": refused (strict): " + Printable(refusal) + "\n");
    SendFixed(ex, 400, "Bad Request", "text/plain", refusal + "\n");
    return;
  }
  if (fault) {
    switch (*fault) {
      case FaultKind::Close:
        conn.Close();
        return;
      case FaultKind::Silence:
        while (conn.Wait(1000)) {
        }
        return;
      case FaultKind::Garbage:
        SendGarbage(conn);
        return;
      case FaultKind::Deny:
        ex.auth = Auth::Wrong;
        break;
      case FaultKind::Reset:
        conn.SetResetOnFirstWrite();
        break;
      case FaultKind::Slow:
        conn.SetSlow(m_config.slowMs);
        break;
      case FaultKind::Oversize:
        ex.oversize = m_config.oversizeBytes;
        break;
    }
  }
  Route(ex);
}

void Camera::SendGarbage(Connection& conn) {
  std::mt19937 rng(std::random_device{}());
  std::string bytes(m_config.garbageBytes, '\0');
  for (auto& b : bytes) b = static_cast<char>(rng() & 0xff);
  // Random bytes could happen to begin like a real answer; clearing the first one rules that out.
  if (bytes.size() >= 5 && bytes.compare(0, 5, "HTTP/") == 0) bytes[0] = 0;
  conn.Send(bytes);
}

bool Camera::SendFixed(Exchange& ex, int code, const std::string& reason, const std::string& contentType,
                       const std::string& body, const std::string& extraHeaders) {
  // Only the CGI answers go without a length: camsim's own paths and the upload
  // answer keep theirs, so tools and libcurl are not held up.
  const bool open = m_config.noContentLength && DriverClientPath(ex.req.path);
  std::string answer = HttpAnswer(code, reason, contentType, body, extraHeaders, !open);
  if (ex.oversize > answer.size()) {
    // Pad the body so the whole answer, Content-Length digits included, has the
    // oversize length; the digits can grow once, so two rounds settle it.
    size_t pad = ex.oversize - answer.size();
    for (int round = 0; round < 3 && answer.size() != ex.oversize; ++round) {
      answer = HttpAnswer(code, reason, contentType, body + Padding(pad), extraHeaders, !open);
      pad += ex.oversize - answer.size();
    }
  }
  if (!ex.conn.Send(answer)) return false;
  // Like a camera that leaves the end of its answer to the client: the
  // connection stays until the client closes it.
  for (int held = 0; open && held < kHoldOpenMs && ex.conn.Wait(250); held += 250) {
  }
  return true;
}

bool Camera::SendStreamHead(Exchange& ex, const std::string& head, const std::string& firstPiece) {
  std::string first = head;
  // The filler goes between the head and the first piece, so both stay intact. With 1000 asked
  // for, a head of 100 and a piece of 10, it is 890 bytes. The comparison before it keeps the
  // subtraction from wrapping.
  if (ex.oversize > head.size() + firstPiece.size()) first += Padding(ex.oversize - head.size() - firstPiece.size());
  first += firstPiece;
  return ex.conn.Send(first);
}

// Sends the 401 itself, so a caller that gets false must return without answering again. An empty
// configured user turns the check off. anonymousOk excuses missing credentials only; wrong or
// malformed ones are still refused.
bool Camera::Allowed(Exchange& ex, bool anonymousOk) {
  const bool ok = ex.auth == Auth::Good || m_config.user.empty() || (anonymousOk && ex.auth == Auth::Missing);
  if (!ok)
    SendFixed(ex, 401, "Not Authorized", "text/plain", "401 Not Authorized\n",
              "WWW-Authenticate: Basic realm=\"camsim\"\r\n");
  return ok;
}

void Camera::Route(Exchange& ex) {
  const Request& req = ex.req;
  const std::string& path = req.path;
  const bool get = req.method == "GET";
  auto known = [&](bool anonymousOk) {
    if (!get) {
      SendFixed(ex, 405, "Method Not Allowed", "text/plain", "405 Method Not Allowed\n");
      return false;
    }
    return Allowed(ex, anonymousOk);
  };

  if (path == "/admin/getparam.cgi") {
    if (!known(false)) return;
    const std::string body = m_config.identitySet ? m_config.identity : IdentityBody(req.QueryItems());
    SendFixed(ex, 200, "OK", "text/plain", body);
  } else if (path == "/analytics/setanalyticsconfig.cgi" || path == "/admin/motionmetadata.cgi") {
    // The driver sends these two without credentials; a camera takes them so.
    if (!known(true)) return;
    SendFixed(ex, 200, "OK", "text/plain", "OK\n");
  } else if (path == "/io/motiondata.cgi") {
    if (known(false)) ServeMotion(ex);
  } else if (path == "/io/input.cgi") {
    if (known(false)) ServeInput(ex);
  } else if (path == "/video.cgi" || path == "/mjpg/video.cgi") {
    if (known(false)) ServeVideo(ex, m_config.videoMetadata);
  } else if (path == "/mjpg/snapshot.cgi") {
    if (known(false)) ServeSnapshot(ex);
  } else if (path == "/camsim/metadata.cgi") {
    if (known(false)) ServeMetadata(ex);
  } else if (path == "/camsim/set") {
    if (known(false)) ServeSet(ex);
  } else if (path == "/alta/update.cgi") {
    ServeUpload(ex);
  } else if (path == "/admin/reboot.cgi") {
    if (known(false)) ServeReboot(ex);
  } else if (path == "/presets/viewpreset.cgi" || path == "/admin/setpreset.cgi" || path == "/com/ptz.cgi" ||
             path == "/admin/setparam.cgi") {
    if (known(false)) ServeHalocamControl(ex);
  } else {
    SendFixed(ex, 404, "Not Found", "text/plain", "404 Not Found\n");
  }
}

// Endless answer: the motion state at once, then again on every change (and,
// with --motion-repeat, every so often), until the client closes (or, with
// --motion-end, until it has lasted that long).
void Camera::ServeMotion(Exchange& ex) {
  auto piece = [](int state) { return std::string(state ? "alarm=1\r\n" : "alarm=0\r\n"); };
  const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nCache-Control: no-cache\r\n\r\n";
  double t = Now();
  int state = MotionAt(t);
  double lastSent = t;
  if (!SendStreamHead(ex, head, piece(state))) return;
  const double repeat = m_config.motionRepeat;
  const double end = m_config.motionEnd > 0 ? t + m_config.motionEnd : Schedule::kNever;
  for (;;) {
    t = Now();
    if (t >= end) return;
    double next = std::min(NextMotionChange(t), end);
    if (repeat > 0) next = std::min(next, lastSent + repeat);
    if (!ex.conn.Wait(WaitMs(next - t))) return;
    t = Now();
    const int now = MotionAt(t);
    if (now != state || (repeat > 0 && t - lastSent >= repeat)) {
      state = now;
      lastSent = t;
      if (!ex.conn.Send(piece(state))) return;
    }
  }
}

// Long poll: a state the camera has not answered yet goes out at once; the same
// state again waits for a change or for the request's time-out. With
// --input-hold every request waits so, whatever was answered before.
void Camera::ServeInput(Exchange& ex) {
  long waitMs = kDefaultInputWaitMs;
  std::string v;
  if (ex.req.QueryValue("timeout", v)) {
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    // Text with no leading number keeps the default: "abc" waits 10000 ms, "-5" becomes 0 and
    // "99999" becomes 60000.
    if (end != v.c_str()) waitMs = std::clamp(n, 0L, static_cast<long>(kMaxInputWaitMs));
  }
  double t = Now();
  int state = InputAt(t);
  // Stores the new state and fetches the old one in a single step, so two requests at once cannot
  // both take a new state for unanswered. The record belongs to the camera, not to a client: what
  // one client was told counts as answered for the next.
  const bool answeredBefore = m_inputAnswered.exchange(state) == state;
  if (answeredBefore || m_config.inputHold) {
    const double until = t + static_cast<double>(waitMs) / 1000.0;
    while (t < until) {
      // Aims for the deadline or the next scheduled change, whichever is nearer. Reaching the
      // deadline is no error: the unchanged state is answered again.
      const double step = std::min(until, NextInputChange(t)) - t;
      if (!ex.conn.Wait(WaitMs(step))) return;
      t = Now();
      if (InputAt(t) != state) break;
    }
    state = InputAt(t);
    m_inputAnswered = state;
  }
  const char* body = state == kInputUnavailable ? "IO data unavailable\r\n"
                     : state == kInputHigh      ? "state0:H\r\n"
                                                : "state0:L\r\n";
  SendFixed(ex, 200, "OK", "text/plain", body);
}

// Histogram and box follow from t, so they fit the picture drawn for the same t; the time stamp is
// the wall clock's when the message is built. Without motion the message carries 0 and no boxes.
std::string Camera::MetadataNow(double t) const {
  if (MotionAt(t)) return MetadataMessage(MotionHistogram(t), {MovingBox(t)}, HistogramSpelling::Capital, UtcNowText());
  return MetadataMessage(0, {}, HistogramSpelling::Capital, UtcNowText());
}

std::string Camera::VideoPart(uint64_t index, double t, bool withMetadata) {
  const auto picture = m_frames.Picture(index, t, MotionAt(t) != 0);
  // A picture that could not be made is left out and the stream goes on; metadata, if wanted,
  // still follows as a part under the same boundary.
  std::string part = picture ? Part(kVideoBoundary, "image/jpeg", *picture) : std::string();
  if (withMetadata) part += Part(kVideoBoundary, "application/xml", MetadataNow(t));
  return part;
}

void Camera::ServeVideo(Exchange& ex, bool withMetadata) {
  // Must be above 0, since every picture's time is its index divided by this.
  const double fps = m_config.fps;
  // Pictures are numbered from the camera's start, not the client's, so clients watching together
  // get the same numbers. At 10 a second, a client arriving at 2.37 s starts with picture 23,
  // drawn for 2.3 s, and the next is due at 2.4 s.
  uint64_t index = static_cast<uint64_t>(Now() * fps);
  if (!SendStreamHead(ex, StreamHead(kVideoBoundary), VideoPart(index, index / fps, withMetadata))) return;
  for (;;) {
    ++index;
    for (double left = index / fps - Now(); left > 0; left = index / fps - Now())
      if (!ex.conn.Wait(WaitMs(left))) return;
    // A client that reads slowly gets the current picture, not a backlog.
    const uint64_t current = static_cast<uint64_t>(Now() * fps);
    // If sending picture 24 at 10 a second blocks until 5.02 s, the index goes to 25 and then
    // jumps to 50.
    if (current > index) index = current;
    if (!ex.conn.Send(VideoPart(index, index / fps, withMetadata))) return;
  }
}

void Camera::ServeSnapshot(Exchange& ex) {
  const double t = Now();
  // Numbered as in the video stream, so a snapshot matches the picture the stream is due to show
  // at that moment.
  const auto picture = m_frames.Picture(static_cast<uint64_t>(t * m_config.fps), t, MotionAt(t) != 0);
  if (!picture) {
    SendFixed(ex, 500, "Internal Server Error", "text/plain", "no picture\n");
    return;
  }
  SendFixed(ex, 200, "OK", "image/jpeg", *picture);
}

void Camera::ServeMetadata(Exchange& ex) {
  const double period = 1.0 / m_config.metadataFps;
  double t = Now();
  double due = t;
  if (!SendStreamHead(ex, StreamHead(kMetadataBoundary), Part(kMetadataBoundary, "application/xml", MetadataNow(t))))
    return;
  for (;;) {
    // Adding to the due time rather than to the current time keeps small delays from piling up:
    // with a period of 0.5 s, a message due at 1.0 s but sent at 1.02 s is still followed by one
    // due at 1.5 s.
    due += period;
    for (double left = due - Now(); left > 0; left = due - Now())
      if (!ex.conn.Wait(WaitMs(left))) return;
    t = Now();
    if (t - due > period) due = t;  // behind a slow reader: no backlog
    if (!ex.conn.Send(Part(kMetadataBoundary, "application/xml", MetadataNow(t)))) return;
  }
}

// /camsim/set?motion=on|off|auto&input=high|low|unavailable|auto
void Camera::ServeSet(Exchange& ex) {
  int motion = -2, input = -2;  // -2: not given
  for (const auto& [k, v] : ex.req.QueryItems()) {
    if (k == "motion") {
      // 1, 0 and -1 are stored as they are, -1 handing control back to the schedule; -3 marks a
      // value that was not understood.
      motion = v == "on" || v == "1" ? 1 : v == "off" || v == "0" ? 0 : v == "auto" ? -1 : -3;
    } else if (k == "input") {
      input = v == "high" || v == "H" ? kInputHigh
              : v == "low" || v == "L" ? kInputLow
              : v == "unavailable"     ? kInputUnavailable
              : v == "auto"            ? -1
                                       : -3;
    } else {
      motion = -3;
    }
  }
  // Both values are judged before either is stored, so motion=on&input=x answers 400 and leaves
  // the motion as it was.
  if (motion == -3 || input == -3 || (motion == -2 && input == -2)) {
    SendFixed(ex, 400, "Bad Request", "text/plain",
              "use motion=on|off|auto and/or input=high|low|unavailable|auto\n");
    return;
  }
  if (motion != -2) m_motionOverride = motion;
  if (input != -2) m_inputOverride = input;
  SendFixed(ex, 200, "OK", "text/plain", "OK\n");
}

// A firmware upload: one multipart POST per file. The request's header lines and
// the body are checked byte for byte (sim/FirmwareCheck.h); every upload that gets
// past the credentials leaves one verdict line on standard error:
//   camsim ADDR:PORT firmware upload N "NAME" SIZE bytes: good
//   camsim ADDR:PORT firmware upload N: bad: REASON
void Camera::ServeUpload(Exchange& ex) {
  if (ex.req.method != "POST") {
    SendFixed(ex, 405, "Method Not Allowed", "text/plain", "405 Method Not Allowed\n");
    return;
  }
  if (!Allowed(ex, false)) return;
  // Counted only after the method and the credentials have passed. The atomic step gives uploads
  // that run side by side different numbers.
  const int number = ++m_uploads;
  const std::string who = "camsim " + ex.conn.Local() + " firmware upload " + std::to_string(number);
  // Logs the reason and sends it to the client; the caller must return right after it.
  auto refuse = [&](int code, const std::string& reason, const std::string& why) {
    LogText(who + ": bad: " + Printable(why) + "\n");
    SendFixed(ex, code, reason, "text/plain", why + "\n");
  };
  size_t length = 0;
  const std::string headerFault = CheckUploadHeaders(ex.req, length);
  if (!headerFault.empty()) {
    refuse(400, "Bad Request", headerFault);
    return;
  }
  // Tested before the client is told to continue and before the rest of the body is read, so a
  // huge announcement costs no memory. Exactly 268435456 bytes still passes.
  if (length > kMaxUploadBytes) {
    refuse(413, "Request Entity Too Large", "body of " + std::to_string(length) + " bytes");
    return;
  }
  // The interim answer is sent only if no body bytes came along with the header, since a client
  // that has already begun does not need it. The final answer still follows.
  if (m_config.firmwareContinue && ex.req.body.empty() && !ex.conn.Send("HTTP/1.1 100 Continue\r\n\r\n")) {
    LogText(who + ": bad: connection ended before the body\n");
    return;
  }
  // Starts with the bytes that arrived with the header; ReadBody has to add only the rest. More
  // than the announced length is refused first.
  std::string body = ex.req.body;
  if (body.size() > length) {
    refuse(400, "Bad Request", "more than the announced " + std::to_string(length) + " bytes");
    return;
  }
  std::string error;
  if (!ex.conn.ReadBody(body, length, m_config.uploadIdleMs, error)) {
    refuse(400, "Bad Request",
           "body ended after " + std::to_string(body.size()) + " of " + std::to_string(length) + " bytes (" + error + ")");
    return;
  }
  const UploadVerdict v = CheckUploadBody(body, m_config.firmwareExpect);
  if (!v.good) {
    refuse(400, "Bad Request", v.name.empty() ? v.reason : "\"" + v.name + "\": " + v.reason);
    return;
  }
  LogText(who + " \"" + Printable(v.name) + "\" " + std::to_string(v.content.size()) + " bytes: good\n");
  // The configured code is sent even though the upload was good, so a client can be shown a 503
  // while the log says good. A code not in the table gets the reason "Answer".
  const int code = m_config.firmwareAnswer;
  static const std::pair<int, const char*> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"}, {400, "Bad Request"},
      {403, "Forbidden"}, {404, "Not Found"}, {500, "Internal Server Error"}, {503, "Service Unavailable"}};
  std::string reason = "Answer";
  for (const auto& [c, r] : kReasons)
    if (c == code) reason = r;
  SendFixed(ex, code, reason, "text/plain", code == 200 ? "OK\n" : std::to_string(code) + " " + reason + "\n");
}

// A Halocam's presets, pan/tilt/zoom and settings. Such a camera has ten
// presets, numbered from 1, and moves by relative steps only; it takes the
// request and answers OK, and nothing here changes the pictures.
void Camera::ServeHalocamControl(Exchange& ex) {
  const std::string& path = ex.req.path;
  std::string v;
  std::string fault;
  if (path == "/presets/viewpreset.cgi" || path == "/admin/setpreset.cgi") {
    long num = 0;
    if (ex.req.QueryValue("num", v)) num = std::strtol(v.c_str(), nullptr, 10);
    if (num < 1 || num > 10) fault = "no preset \"" + v + "\": presets are 1 to 10";
  } else if (path == "/com/ptz.cgi") {
    if (!ex.req.QueryValue("rpan", v) && !ex.req.QueryValue("rtilt", v) && !ex.req.QueryValue("rzoom", v))
      fault = "no relative move (rpan, rtilt or rzoom)";
  } else if (!ex.req.QueryValue("mounttype", v)) {
    fault = "no known parameter";
  }
  if (!fault.empty()) {
    SendFixed(ex, 400, "Bad Request", "text/plain", fault + "\n");
    return;
  }
  SendFixed(ex, 200, "OK", "text/plain", "OK\n");
}

void Camera::ServeReboot(Exchange& ex) {
  // Nothing restarts: the clock, the overrides and the upload count run on.
  LogText("camsim " + ex.conn.Local() + " reboot requested\n");
  SendFixed(ex, 200, "OK", "text/plain", "OK\n");
}

}  // namespace camsim

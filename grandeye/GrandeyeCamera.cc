#include "grandeye/GrandeyeCamera.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "framework/Export.h"
#include "framework/HttpClient.h"
#include "grandeye/MotionAnswer.h"

namespace {

constexpr int kRequestTimeoutMs = 2000;
constexpr int kMotionAnswerBytes = 1024;
constexpr size_t kWorkerStackBytes = 65536;

const char kPresetGoUrl[] = "http://<IP><PORT>/presets/viewpreset.cgi?camera=<CAMERA>&num=<PRESET>";
const char kPresetSaveUrl[] = "http://<IP><PORT>/admin/setpreset.cgi?camera=<CAMERA>&num=<PRESET>&used=1";
const char kPanTiltUrl[] = "http://<IP><PORT>/com/ptz.cgi?camera=<CAMERA>&rtilt=<TILT>&rpan=<PAN>";
const char kZoomUrl[] = "http://<IP><PORT>/com/ptz.cgi?camera=<CAMERA>&rzoom=<ZOOM>";
const char kSetParamUrl[] = "http://<IP><PORT>/admin/setparam.cgi?";
const char kMotionUrl[] = "http://<IP><PORT>/io/motiondata.cgi";
const char kSnapshotUrl[] = "http://<IP>/mjpg/snapshot.cgi?camera=<CAMERA>";
const char kVideoUrl[] = "http://<IP>/mjpg/video.cgi?camera=<CAMERA>";

// ReplaceAll on a std::string: the buffer is sized for the worst case of the
// replacement (every character of the text a token).
std::string Replace(const std::string& text, const char* token, const std::string& value) {
  const size_t tokenLen = std::strlen(token);
  // With a 4-character token and an 11-character value, each text character gets 11 / 4 + 1 = 3
  // bytes, so a token's 12 bytes hold its replacement. The final + 1 is for the terminating zero,
  // and the inner test avoids dividing by an empty token's length.
  std::vector<char> out(text.size() * (value.size() / (tokenLen ? tokenLen : 1) + 1) + value.size() + 1);
  ReplaceAll(text.c_str(), token, value.c_str(), out.data());
  return std::string(out.data());
}

std::string Decimal(int v) { return std::to_string(v); }

}  // namespace

CGrandeyeCamera::CGrandeyeCamera(int id, const char* user, const char* password, uint16_t port,
                                 const char* address)
    : CNetworkCamera(id, user, password, port, address) {}

CGrandeyeCamera::~CGrandeyeCamera() {
  // The worker calls back through a plain pointer to this object, so it must be joined before
  // anything else is torn down. After an EndActivity the thread pointer is already null and this
  // returns early.
  StopWorker(true);
  m_ptzThread.reset();
  // The modules call into this object from their threads: end them while it is
  // still whole (the export Quit has disconnected them already).
  StopMotionThread();
  for (unsigned ch = 0; ch < kChannels; ++ch) SetProtocolOf(ch, nullptr);
  // A motion connection still kept is closed with the device.
  if (m_motionSocket != -1) {
    ::close(m_motionSocket);
    m_motionSocket = -1;
  }
}

void CGrandeyeCamera::EndActivity() {
  StopWorker(true);
  m_ptzThread.reset();
  CNetworkCamera::EndActivity();
}

// Tokens it does not know, such as <PRESET>, <PAN> or <ZOOM>, stay in the result for the caller to
// replace.
std::string CGrandeyeCamera::FillUrl(const char* templ) const {
  std::string url = Replace(templ, "<IP>", IpText());
  char port[16];
  if (m_port != 0)
    std::snprintf(port, sizeof port, ":%u", unsigned(m_port));
  else
    port[0] = '\0';
  url = Replace(url, "<PORT>", port);
  return Replace(url, "<CAMERA>", Decimal(m_cameraNumber.load()));
}

int CGrandeyeCamera::SendRequest(const std::string& url, int answerSize, bool readAnswer) {
  std::vector<char> answer(answerSize > 0 ? size_t(answerSize) : 1);
  int size = answerSize;
  int header = 0;
  int sock = -1;
  const int r = HttpGet(url.c_str(), m_user, m_password, answerSize > 0 ? answer.data() : nullptr, &size, &header,
                        &sock, HTTP_MODE_CLOSE, readAnswer ? 1 : 0, kRequestTimeoutMs);
  if (sock != -1) ::close(sock);
  // HttpGet answers non-zero for success, the reverse of the CAMERR codes, so the result is
  // translated here.
  return r != 0 ? CAMERR_SUCCESSFUL : CAMERR_COMMUNICATION_ERROR;
}

// The picture size is encoded in the number itself. In the Normal view, video channel 2 gives 2 at
// width 640, 10 at 320, 20 above 1000 and 16 at other widths; channels from 4 up give -1. The
// Panoramic view treats channels from 2 up alike, and Fish Eye ignores the channel and matches
// exact widths, with 27 for the rest.
int CGrandeyeCamera::CameraNumber(int view, uint16_t w, uint16_t v) {
  switch (view) {
    case 1:  // Normal
      if (v >= 4) return -1;
      if (w > 1000) return v + 18;
      if (w == 640) return v;
      if (w == 320) return v + 8;
      return v + 14;
    case 2:  // Panoramic
      if (w > 1000) return v == 0 ? 22 : v == 1 ? 23 : 24;
      return v == 0 ? 6 : v == 1 ? 7 : 4;
    case 4:  // Fish Eye
      switch (w) {
        case 2144: return 13;
        case 1424: return 25;
        case 1024: return 12;
        case 640: return 26;
        default: return 27;
      }
    default:
      return -1;
  }
}

int CGrandeyeCamera::UpdateData() {
  // The settings as they stand now, built from and committed as one copy; a
  // setter that runs meanwhile is a change for the next UpdateData.
  const StreamSnapshot applied = StreamSettingsNow();
  const StreamConfig& s = applied.streams[0];
  const bool changed = s != m_prevStreams[0] || applied.videoChannel != m_prevVideoChannel ||
                       int(applied.audioChannel) != m_prevAudioChannel || m_streamsDirty;
  const bool webBased = s.protocol == "Web based";
  const bool motionJpeg = s.protocol == "Motion Jpeg";
  if (changed && s.codec == CODEC_JPEG && (webBased || motionJpeg)) {
    const int n = CameraNumber(s.addInfo, s.width, applied.videoChannel);
    std::string url = Replace(webBased ? kSnapshotUrl : kVideoUrl, "<IP>", IpText());
    url = Replace(url, "<CAMERA>", Decimal(n));
    CVQ_CommProtWrap* module = CVQ_CommProtWrap::Create(
        "Web based", m_ip.load(), 0, m_user, m_password, url.c_str(), s.videoPort, webBased ? 1 : 0,
        webBased ? nullptr : &CNetworkCamera::OnWebFrame, 0, webBased ? nullptr : this);
    SetProtocolOf(0, std::shared_ptr<IVQ_CommProtocol>(module));
    m_cameraNumber = n;
  }
  return CommitSettings(applied);
}

int CGrandeyeCamera::GoToPreset(int preset) {
  // Presets count from 0 here and from 1 in the request: preset 0 is sent as num=1. SavePreset
  // shifts the same way, so both name the same position.
  return SendRequest(Replace(FillUrl(kPresetGoUrl), "<PRESET>", Decimal(preset + 1)), 500, false);
}

int CGrandeyeCamera::SavePreset(int preset) {
  return SendRequest(Replace(FillUrl(kPresetSaveUrl), "<PRESET>", Decimal(preset + 1)), 500, false);
}

int CGrandeyeCamera::SendPanTilt(int pan, int tilt) {
  // The three steps as "%1.1f" writes them in the classic locale, whatever
  // decimal separator the host process has set.
  const char* panStep = pan < -10 ? "2.0" : pan > 10 ? "-2.0" : "0.0";
  const char* tiltStep = tilt < -10 ? "-2.0" : tilt > 10 ? "2.0" : "0.0";
  std::string url = Replace(FillUrl(kPanTiltUrl), "<TILT>", tiltStep);
  return SendRequest(Replace(url, "<PAN>", panStep), 0, false);
}

int CGrandeyeCamera::SendZoom(int zoom) {
  // Only the direction of the speed counts: 2 and 50 both send -100, while -1, 0 and 1 send 0.
  const int step = zoom > 1 ? -100 : zoom < -1 ? 100 : 0;
  return SendRequest(Replace(FillUrl(kZoomUrl), "<ZOOM>", Decimal(step)), 0, false);
}

int CGrandeyeCamera::SetMountingType(int type) {
  m_mountingType = type;
  // The type is stored in any case, but the camera is told only while stream 0 shows the Panoramic
  // view (2).
  if (StreamField(0, &StreamConfig::addInfo) != 2) return CAMERR_SUCCESSFUL;
  std::string param = Replace("<CODE>=<VALUE>", "<CODE>", "mounttype");
  // Type 2 is sent as mounttype=0, and other types as mounttype=1.
  param = Replace(param, "<VALUE>", Decimal(type != 2 ? 1 : 0));
  return SendRequest(FillUrl(kSetParamUrl) + param, 500, true);
}

int CGrandeyeCamera::RefreshMotionAlarms() {
  AddAlarm(0, "Motion area 0", 0, 0);
  return CAMERR_SUCCESSFUL;
}

void CGrandeyeCamera::ParseMotionData(const char* text) {
  const MotionStates m = ReadMotionStates(text);
  for (int i = 0; i < m.count; ++i) {
    // Applied one by one in the order found, so a piece with both states raises alarm 0 and level
    // 100 first, then clears both.
    SetAlarmState(0, m.states[i], 0, 0, nullptr);
    SetMotionLevel(m.states[i] != 0 ? 100 : 0);
  }
}

int CGrandeyeCamera::PollMotion() {
  std::vector<char> answer(kMotionAnswerBytes);
  int size = kMotionAnswerBytes;
  int header = 0;
  const int r = HttpGet(FillUrl(kMotionUrl).c_str(), m_user, m_password, answer.data(), &size, &header,
                        &m_motionSocket, HTTP_MODE_STREAM, 1, kRequestTimeoutMs);
  if (r != 0 && size > 0) {
    // The header length is only set on the piece that carried the header.
    const int skip = header > 0 && header <= size ? header : 0;
    // With a header of 120 bytes in a piece of 127, parsing starts at byte 120; a later piece
    // without a header is parsed from its first byte.
    ParseMotionData(answer.data() + skip);
    return CAMERR_SUCCESSFUL;
  }
  // A failed or empty read drops the kept connection, and the -1 lets the next poll begin without
  // a socket.
  if (m_motionSocket != -1) {
    ::close(m_motionSocket);
    m_motionSocket = -1;
  }
  return r != 0 ? CAMERR_SUCCESSFUL : CAMERR_COMMUNICATION_ERROR;
}

int CGrandeyeCamera::Stop() { return CNetworkCamera::Stop(); }
int CGrandeyeCamera::PanTilt(int pan, int tilt) { return CNetworkCamera::PanTilt(pan, tilt); }
int CGrandeyeCamera::Zoom(int type, int speed) { return CNetworkCamera::Zoom(type, speed); }

void CGrandeyeCamera::StopWorker(bool wait) {
  m_ptzRunning = false;
  if (!wait || !m_ptzThread) return;
  // The request cuts short the worker's sleep of up to 500 ms or its running HTTP call, so the
  // join below need not wait them out.
  if (m_ptzStop) m_ptzStop->Request();
  try {
    if (m_ptzThread->joinable()) m_ptzThread->join();
  } catch (...) {
    // A failed wait is ignored; the flag is already cleared.
  }
}

int CGrandeyeCamera::Connect(unsigned channel) {
  const int r = CNetworkCamera::Connect(channel);
  if (r != CAMERR_SUCCESSFUL) return r;
  // One worker at a time: a worker still running from an earlier Connect is
  // stopped and waited for before the new one starts.
  StopWorker(true);
  // Set before the thread exists, because the worker tests the flag first and would end at once if
  // it were still false.
  m_ptzRunning = true;
  try {
    auto stop = std::make_shared<StopToken>();
    boost::thread::attributes attrs;
    attrs.set_stack_size(kWorkerStackBytes);
    // The thread shares the token, so it outlives any later replacement.
    m_ptzThread = std::make_shared<boost::thread>(attrs, [this, stop] { PtzWorker(this, stop.get()); });
    m_ptzStop = std::move(stop);
  } catch (...) {
    // No worker: the stream stays connected; pan, tilt and zoom are not sent.
    m_ptzRunning = false;
    m_ptzThread.reset();
    m_ptzStop.reset();
  }
  return r;
}

int CGrandeyeCamera::SetToDisconnect(unsigned channel) {
  // Only signals: the worker sees the flag at its next loop test. Disconnect does the waiting.
  m_ptzRunning = false;
  return CNetworkCamera::SetToDisconnect(channel);
}

int CGrandeyeCamera::Disconnect(unsigned channel) {
  SetToDisconnect(channel);
  StopWorker(true);
  return CNetworkCamera::Disconnect(channel);
}

int PtzWorker(CGrandeyeCamera* camera, const StopToken* stop) {
  const ScopedStopToken installed(stop);
  auto sleep = [stop](int ms) {
    if (stop != nullptr)
      stop->SleepFor(ms);
    else
      boost::this_thread::sleep_for(boost::chrono::milliseconds(ms));
  };
  try {
    // The flag is shared by successive workers, while the token belongs to one. A worker whose
    // token was requested therefore ends even if a later Connect has set the flag again.
    while (camera->m_ptzRunning.load() && !(stop != nullptr && stop->IsRequested())) {
      if (camera->IsCamConnected()) {
        const int pan = camera->m_panSpeed.load();
        const int tilt = camera->m_tiltSpeed.load();
        const int zoom = camera->m_zoomSpeed.load();
        // Pan and tilt come before zoom, which is sent only while both are 0. With all three at 0
        // nothing is sent.
        if (pan != 0 || tilt != 0)
          camera->SendPanTilt(pan, tilt);
        else if (zoom != 0)
          camera->SendZoom(zoom);
        sleep(100);
      } else {
        sleep(500);
      }
    }
  } catch (...) {
    // Nothing may leave the worker thread.
  }
  return 1;
}

CORVANE_EXPORT void* createDevice_0(int id, const char* user, const char* password, uint16_t port,
                                    const char* address) {
  FIREWALL_BEGIN
  return new CGrandeyeCamera(id, user, password, port, address);
  FIREWALL_END(nullptr)
}

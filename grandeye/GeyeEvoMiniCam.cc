#include "grandeye/GeyeEvoMiniCam.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "framework/Clock.h"
#include "framework/DeviceCallScope.h"
#include "framework/HttpClient.h"
#include "framework/StopToken.h"
#include "grandeye/EvoIdentity.h"
#include "grandeye/EvoMetadata.h"
#include "grandeye/MotionAnswer.h"

namespace {

// URL and answer buffers of the camera requests.
constexpr int kUrlBuffer = 1024;
constexpr int kIdentityAnswerBuffer = 500;
constexpr int kMetadataAnswerBuffer = 1024;
constexpr int kMotionAnswerBuffer = 3072;

// Stream flags handed to the host's "RTSP" module.
constexpr int kFlagAudio = 0x880;     // the first RTSP channel carries the audio
constexpr int kFlagPsia = 0x2000;     // stream of the PSIA URL form
constexpr int kFlagMetadata = 0x20;   // stream that carries the analytics metadata

// Default RTSP ports of the two URL forms.
constexpr uint16_t kRtspPort = 554;
constexpr uint16_t kPsiaPort = 8554;
constexpr uint16_t kMjpegRtspPort = 8555;

// "Stream" choices of the capability description (addInfo).
constexpr int kStreamMain = 2;
constexpr int kStreamSecond = 3;
constexpr int kStreamMjpeg = 4;
constexpr int kStreamLast = 8;  // 5 to 8 are VCam1 to VCam4

// Stream names of the "video.sdp" URL form, by addInfo - 2.
constexpr const char* kSdpNames[] = {"FE1", "FE2", "MJPEG", "VC1", "VC2", "VC3", "VC4"};

int TransportMode(const std::string& transport) {
  if (transport == "RTSP/RTP over HTTP") return 2;
  if (transport == "RTP_RTSP_TCP") return 4;
  return 0;
}

void CloseSocket(int& s) {
  if (s != -1) {
    ::close(s);
    s = -1;
  }
}

// The answer bytes HttpGet reported, within the buffer.
std::string_view Received(const char* answer, int size, int capacity) {
  if (size < 0) size = 0;
  if (size > capacity - 1) size = capacity - 1;
  return std::string_view(answer, static_cast<size_t>(size));
}

}  // namespace

CGeyeEvoMiniCam::CGeyeEvoMiniCam(int id, const char* user, const char* password, uint16_t port,
                                 const char* address)
    : CNetworkCamera(id, user, password, port, address) {
  m_motionSocket = -1;
  m_lastMotionReport = 0;
  m_metadataChannel = kNoChannel;
  // Alarms and auxiliary states of this family never age out.
  m_expireAlarms = false;
  m_metadataActive = false;
  m_expireAux = false;
  // Motion boxes come in 1/10000 of the picture.
  m_metadataWidth = m_metadataHeight = 10000;
  m_metadataBuffer.assign(kEvoMetadataBufferSize, '\0');
  m_metadataFill = 0;
}

CGeyeEvoMiniCam::~CGeyeEvoMiniCam() {
  // The housekeeping thread and the protocol modules call into this object; they
  // are ended before its fields go (the export Quit has done so already). So is a
  // running firmware upload; when this runs inside its callback, the upload
  // thread leaves on its own once the callback returns.
  m_upload->Close();
  StopMotionThread();
  for (unsigned ch = 0; ch < kChannels; ++ch) SetProtocolOf(ch, nullptr);
  CloseSocket(m_motionSocket);
}

void CGeyeEvoMiniCam::EndActivity() {
  m_upload->Close();
  CNetworkCamera::EndActivity();
}

std::string CGeyeEvoMiniCam::CameraUrl(const char* templ) const {
  // The template, a dotted address and ":65535" stay far below the buffer size.
  char url[kUrlBuffer];
  ReplaceAll(templ, "<IP>", IpText().c_str(), url);
  char port[8] = "";
  if (m_port != 0) std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(m_port));
  ReplaceAll(url, "<PORT>", port, url);
  return url;
}

// ---- Identification ----

int CGeyeEvoMiniCam::ReadDeviceIdentity() {
  const std::string url =
      CameraUrl("http://<IP><PORT>/admin/getparam.cgi?cameraname&macaddress&softwareversion&hwmodel");
  char answer[kIdentityAnswerBuffer] = {};
  int size = kIdentityAnswerBuffer;
  int headerLength = 0;
  int socket = -1;
  const int ok = HttpGet(url.c_str(), m_user, m_password, answer, &size, &headerLength, &socket,
                         HTTP_MODE_CLOSE, 1, kIdentityTimeoutMs);
  CloseSocket(socket);
  if (ok == 0) return CAMERR_COMMUNICATION_ERROR;

  EvoIdentity identity{m_manufacturer, m_model, m_firmwareVersion, m_macAddress, m_identityJson};
  const int r = ParseEvoIdentityAnswer(Received(answer, size, kIdentityAnswerBuffer), identity);
  if (r != CAMERR_SUCCESSFUL) return r;
  std::lock_guard<std::mutex> lock(m_identityMutex);
  m_manufacturer = std::move(identity.manufacturer);
  m_model = std::move(identity.model);
  m_firmwareVersion = std::move(identity.firmwareVersion);
  m_macAddress = std::move(identity.macAddress);
  m_identityJson = std::move(identity.identityJson);
  return CAMERR_SUCCESSFUL;
}

// ---- Streams ----

int CGeyeEvoMiniCam::SetupStreams() {
  // A stream selector out of range becomes the main stream, in the settings
  // themselves; the set-up then works on a copy, with the channel numbers read
  // once beside it, as a host thread may change them meanwhile.
  StreamSnapshot applied;
  applied.videoChannel = m_videoChannel.load();
  applied.audioChannel = m_audioChannel.load();
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    for (StreamConfig& s : m_streams)
      if (static_cast<unsigned>(s.addInfo) < kStreamMain || static_cast<unsigned>(s.addInfo) > kStreamLast)
        s.addInfo = kStreamMain;
    applied.streams = m_streams;
  }
  const std::vector<StreamConfig>& streams = applied.streams;
  const bool audioConfigured = applied.audioChannel != 0xffff;
  const bool metadataWanted = m_metaDataClbk.Get().fn != nullptr;
  // The Mini and the 5 serve the PSIA URLs; every other model text video.sdp.
  const bool psia = m_model == "Evolution Mini" || m_model == "Evolution 5";
  bool audioTaken = false;
  bool metadataTaken = false;
  const std::string ipText = IpText();

  for (unsigned t = 0; t < streams.size(); ++t) {
    const StreamConfig& s = streams[t];

    if (s == m_prevStreams[t] && applied.videoChannel == m_prevVideoChannel &&
        static_cast<int>(applied.audioChannel) == m_prevAudioChannel && !m_streamsDirty)
      continue;

    if (s.codec == CODEC_JPEG && s.protocol == "Motion Jpeg") {
      // MJPEG over HTTP, always on the camera's port 80.
      const std::string url = CameraUrl("http://<IP>/video.cgi");
      CVQ_CommProtWrap* w = CVQ_CommProtWrap::Create("Web based", m_ip.load(), 0, m_user, m_password,
                                                     url.c_str(), s.videoPort, 0, &CNetworkCamera::OnWebFrame,
                                                     static_cast<int>(t), this);
      SetProtocolOf(t, std::shared_ptr<IVQ_CommProtocol>(w));
      continue;
    }
    if (s.protocol.empty()) {
      SetProtocolOf(t, nullptr);  // the channel has no stream
      continue;
    }

    int flags = TransportMode(s.protocol);
    if (audioConfigured && !audioTaken) {
      flags += kFlagAudio;
      audioTaken = true;
    }
    std::string url;
    uint16_t defaultPort = kRtspPort;
    if (!psia) {
      url = "rtsp://" + ipText + "/video.sdp?name=" + kSdpNames[s.addInfo - kStreamMain];
      if (s.addInfo == kStreamMjpeg) defaultPort = kMjpegRtspPort;
    } else if (s.addInfo == kStreamMjpeg) {
      url = CameraUrl("rtsp://<IP>/PSIA/Streaming/channels/0?videocodectype=MJPEG");
      defaultPort = kMjpegRtspPort;
      flags += kFlagPsia;
    } else {
      char chan[kUrlBuffer];
      const std::string templ = CameraUrl("rtsp://<IP>/PSIA/Streaming/channels/<CHAN>?videoCodecType=H.264");
      ReplaceAll(templ.c_str(), "<CHAN>", s.addInfo == kStreamSecond ? "3" : "2", chan);
      url = chan;
      defaultPort = kPsiaPort;
      if (metadataWanted && !metadataTaken) {
        flags += kFlagMetadata;
        m_metadataChannel = static_cast<int>(t);
        metadataTaken = true;
      }
      flags += kFlagPsia;
    }
    const uint16_t port = s.videoPort != 0 ? s.videoPort : defaultPort;
    CVQ_CommProtWrap* w = CVQ_CommProtWrap::Create("RTSP", m_ip.load(), flags, m_user, m_password, url.c_str(),
                                                   port, 0, nullptr, static_cast<int>(t), nullptr);
    SetProtocolOf(t, std::shared_ptr<IVQ_CommProtocol>(w));
  }
  return CommitSettings(applied);
}

int CGeyeEvoMiniCam::EnableMotionMetadata() {
  char answer[kMetadataAnswerBuffer];
  // Both requests go without credentials: the camera takes them so.
  const std::string first = CameraUrl("http://<IP>/analytics/setanalyticsconfig.cgi?motionmode=2");
  int size = kMetadataAnswerBuffer;
  int headerLength = 0;
  int socket = -1;
  int ok = HttpGet(first.c_str(), "", "", answer, &size, &headerLength, &socket, HTTP_MODE_CLOSE, 1,
                   kRequestTimeoutMs);
  CloseSocket(socket);
  if (ok == 0) return CAMERR_COMMUNICATION_ERROR;

  // Profile 2 is the second fisheye stream.
  const bool second = m_metadataChannel >= 0 && m_metadataChannel < static_cast<int>(kChannels) &&
                      StreamField(static_cast<unsigned>(m_metadataChannel), &StreamConfig::addInfo) == kStreamSecond;
  char url[kUrlBuffer];
  const std::string templ = CameraUrl("http://<IP><PORT>/admin/motionmetadata.cgi?AddMetadata=Fisheye<PROFILE>");
  ReplaceAll(templ.c_str(), "<PROFILE>", second ? "2" : "1", url);
  size = kMetadataAnswerBuffer;
  headerLength = 0;
  socket = -1;
  ok = HttpGet(url, "", "", answer, &size, &headerLength, &socket, HTTP_MODE_CLOSE, 1,
               kMetadataProfileTimeoutMs);
  CloseSocket(socket);
  return ok != 0 ? CAMERR_SUCCESSFUL : CAMERR_COMMUNICATION_ERROR;
}

// ---- Connection ----

int CGeyeEvoMiniCam::Connect(unsigned channel) {
  if (m_connectedMask.load() == 0) {
    m_motionFailCountdown = kMotionFailPolls;
    // Every channel is rebuilt on a first connect.
    m_streamsDirty = true;
    // The camera's name is looked up again, as before any channel connects: a
    // name that did not resolve when the device was made may resolve now.
    ResolveAddress();
    if (StopRequestedOnThisThread()) return CAMERR_COMMUNICATION_ERROR;
    const int r = ReadDeviceIdentity();
    if (r != CAMERR_SUCCESSFUL) return r;
    SetupStreams();
  }
  if (IsMetadataChannel(channel)) {
    {
      // The channel's module is not connected yet, so no chunk can be arriving.
      std::lock_guard<std::mutex> lock(m_metadataBufferMutex);
      m_metadataFill = 0;
      m_metadataBuffer[0] = '\0';
    }
    EnableMotionMetadata();  // without it the camera sends no metadata; the stream still connects
  }
  return CNetworkCamera::Connect(channel);
}

int CGeyeEvoMiniCam::Disconnect(unsigned channel) {
  CNetworkCamera::Disconnect(channel);
  if (IsMetadataChannel(channel)) {
    m_metadataActive = false;
    SetMetadataActive(false);
  } else if (m_connectedMask.load() == 0 && m_metadataActive.exchange(false)) {
    // Metadata came from a stream other than the metadata channel's (or there is
    // no metadata channel): with no stream left nothing delivers it any more, and
    // the motion poll must report the level again after the next connect.
    SetMetadataActive(false);
  }
  // The framework has stopped the housekeeping thread when the last channel went.
  // The kept motion connection is the thread's: it is closed here once no thread
  // but the caller's may still read it (StopMotionThread again only waits for what
  // is left); a thread still on its way out closes it itself (OnHousekeepingEnded).
  if (m_connectedMask.load() == 0 && StopMotionThread()) CloseSocket(m_motionSocket);
  return CAMERR_SUCCESSFUL;
}

void CGeyeEvoMiniCam::OnHousekeepingEnded() { CloseSocket(m_motionSocket); }

// ---- Motion ----

int CGeyeEvoMiniCam::PollMotion() {
  const std::string url = CameraUrl("http://<IP><PORT>/io/motiondata.cgi");
  std::unique_ptr<char[]> answer(new char[kMotionAnswerBuffer]);
  answer[0] = '\0';
  int size = kMotionAnswerBuffer;
  int headerLength = 0;
  // A kept connection is read on: the camera's answer never ends, each new piece
  // holds the motion state again.
  const int ok = HttpGet(url.c_str(), m_user, m_password, answer.get(), &size, &headerLength, &m_motionSocket,
                         HTTP_MODE_STREAM, 1, kRequestTimeoutMs);
  int result = CAMERR_SUCCESSFUL;
  if (ok == 0) {
    result = CAMERR_COMMUNICATION_ERROR;
    --m_motionFailCountdown;
  } else if (size <= 0) {
    --m_motionFailCountdown;
  } else {
    const std::string_view text = Received(answer.get(), size, kMotionAnswerBuffer);
    const size_t skip = headerLength > 0 && static_cast<size_t>(headerLength) <= text.size()
                            ? static_cast<size_t>(headerLength) : 0;
    ParseMotionData(answer.get() + skip);
    m_motionFailCountdown = kMotionFailPolls;
  }
  if (m_motionFailCountdown <= 0 && m_motionSocket != -1) {
    CloseSocket(m_motionSocket);
    m_motionFailCountdown = kMotionFailPolls;
  }
  answer.reset();
  // Stopping: nothing more is reported from this poll.
  if (StopRequestedOnThisThread()) return result;

  if (!m_metadataActive.load()) {
    const int64_t now = NowFileTime();
    if (m_lastMotionReport < now - kMotionReportGap) {
      m_lastMotionReport = now;
      ReportMotionLevel(-1);
    }
  }
  return result;
}

void CGeyeEvoMiniCam::ParseMotionData(const char* text) {
  const MotionStates m = ReadMotionStates(text);
  for (int i = 0; i < m.count; ++i) {
    const uint8_t state = m.states[i];
    SetAlarmState(0, state, 0, 0, nullptr);
    // Once the metadata stream runs, the level comes from its messages alone.
    if (!m_metadataActive.load()) {
      m_lastMotionReport = NowFileTime();
      ReportMotionLevel(state != 0 ? 100 : 0);
    }
  }
}

int CGeyeEvoMiniCam::RefreshMotionAlarms() {
  // Reported to the host only when new or changed.
  AddAlarm(0, "Motion area 0", 0, 0);
  return CAMERR_SUCCESSFUL;
}

// ---- Analytics metadata ----

int CGeyeEvoMiniCam::OnMetaData(const uint8_t* data, int length, int, int, int, int part) {
  // A part value of 3 marks the chunk that may complete a message; other chunks are
  // only collected. Metadata counts as running (the level then comes from its
  // messages alone) from the first chunk a module's metadata stream delivers,
  // whatever its part. Metadata-flagged data of an MJPEG stream (the "Web based"
  // hand-off, always part 0) is never scanned and so must not silence the motion
  // poll's level.
  const bool scanned = part == 3;
  if (!InWebMetadataHandOff() && !m_metadataActive.load()) {
    SetMetadataActive(true);
    m_metadataActive = true;
  }
  if (m_metaDataClbk.Get().fn == nullptr) return CAMERR_NOT_IMPLEMENTED;

  // The messages' records go to the host once the buffer lock is released: a
  // Connect from the host's metadata function takes it.
  const RecordsAfterLock deliverAfterBuffer(this);
  std::lock_guard<std::mutex> lock(m_metadataBufferMutex);
  if (!AppendEvoMetadataChunk(m_metadataBuffer, m_metadataFill, data, length)) return CAMERR_SUCCESSFUL;
  if (!scanned) return CAMERR_SUCCESSFUL;
  ScanEvoMetadata(m_metadataBuffer, m_metadataFill,
                  [this](std::string_view message) { ParseMetaDataMessage(message); });
  return CAMERR_SUCCESSFUL;
}

int CGeyeEvoMiniCam::ParseMetaDataMessage(std::string_view message) {
  int level = 0;
  if (!ParseEvoMetadataMessage(message, level, m_metadataBoxes)) return CAMERR_SUCCESSFUL;
  SetMotionBoxes(m_metadataBoxes, level);
  ReportMotionLevel(level);
  return CAMERR_SUCCESSFUL;
}

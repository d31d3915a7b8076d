#include "framework/NetworkCamera.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "framework/DeviceCallScope.h"
#include "framework/FrameAnalysis.h"
#include "framework/HostLookup.h"
#include "framework/ImportThread.h"
#include "framework/JoinDeferral.h"
#include "framework/MotionThread.h"
#include "framework/StopToken.h"

namespace {

// Copies a host text into a fixed field; a text of 256 characters or more (or a
// null pointer) leaves the field empty: such texts are dropped whole, never cut.
void CopyCredential(char (&field)[257], const char* text) {
  field[0] = '\0';
  if (text == nullptr) return;
  const size_t n = strnlen(text, 256);
  if (n >= 256) return;
  std::memcpy(field, text, n + 1);
}

// Copies at most maxChars characters and a NUL.
void CopyCut(char* out, const std::string& text, size_t maxChars) {
  const size_t n = std::min(text.size(), maxChars);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

// IPv4 look-up: the numeric form first, then the first address of the name.
// stopped: a stop of the calling thread ended the name's look-up.
uint32_t LookUpIPv4(const std::string& address, bool& stopped) {
  stopped = false;
  in_addr numeric{};
  if (inet_pton(AF_INET, address.c_str(), &numeric) == 1) return numeric.s_addr;
  // inet_addr also takes the shorter numeric forms ("10.1", "0x7f.1"); keep them.
  const in_addr_t legacy = inet_addr(address.c_str());
  if (legacy != INADDR_NONE) return legacy;
  in_addr named{};
  return LookUpHostIPv4(address.c_str(), named, &stopped) ? named.s_addr : INADDR_NONE;
}

}  // namespace

CNetworkCamera::CNetworkCamera(int id, const char* user, const char* password, uint16_t port,
                               const char* address)
    : CVQ_PluginAlarms(id, this),
      m_urls(kChannels),
      m_streams(kChannels),
      m_prevStreams(kChannels),
      m_protocols(kChannels) {
  Reset();
  m_id = id;
  if (address != nullptr) {
    m_address = address;
    // Creating the device is the host's request: no stop of the calling thread
    // (a housekeeping thread, from a callback) cuts its look-up short.
    const ScopedStopToken hostRequest(nullptr);
    ResolveAddress();
  }
  m_port = port;
  m_secure = false;
  m_motionThread = nullptr;
  m_motionEnabled = 0;
  m_ioEnabled = 0;
  m_configPollRounds = 0;
  m_configPollCount = 0;
  CopyCredential(m_user, user);
  CopyCredential(m_password, password);
  m_lastPeriodic = 0;
  m_motionThreadEnabled = true;
  m_capabilities = 0;
  m_metadataEnabled = true;
  m_metadataWidth = m_metadataHeight = 100;
  m_metadataObjectsActive = false;
  m_expireAux = true;
  m_importRemoteRecording = -1;
  m_moveArmed = 0;
  for (auto& p : m_moveSpeedPercent) p = 100;
  m_certificateState = 0;
}

CNetworkCamera::~CNetworkCamera() {
  m_quitting = 1;
  {
    std::lock_guard<std::mutex> lock(m_auxMutex);
    m_auxInputs.clear();
  }
  EndImport(*this);
  // Members go in reverse declaration order; m_motionThread was already stopped
  // and deleted by DisconnectAll (the export Quit runs it first), and the models'
  // destructors waited for every stopped thread that could be waited for.
  StopMotionThread();
  std::vector<CVQMotionThread*> left;
  {
    std::lock_guard<std::mutex> lock(m_stoppedThreadsMutex);
    left.swap(m_stoppedThreads);
  }
  for (CVQMotionThread* t : left) delete t;
}

void CNetworkCamera::Reset() {
  m_quitting = 0;
  m_ip = 0;
  m_streamsDirty = false;
  m_user[0] = '\0';
  m_password[0] = '\0';
  ClearCallbacksButAlarm();
  m_videoChannel = 0xffff;
  m_audioChannel = 0xffff;
  m_prevVideoChannel = 0xffff;
  m_prevAudioChannel = 0xffff;
  m_mountingType = 1;
  m_prevMountingType = 1;
  m_connectedMask = 0;
  m_panSpeed = 0;
  m_tiltSpeed = 0;
  m_zoomSpeed = 0;
  m_autoIris = 1;
  m_iris = 0;
  m_autoFocus = 1;
  m_focus = 0;
  m_importSupported = false;
  m_importRunning = false;
}

void CNetworkCamera::ClearCallbacksButAlarm() {
  m_videoClbk.Set({});
  m_audioClbk.Set({});
  m_disconnectClbk.Set({});
  m_domeDataClbk.Set({});
  m_auxClbk.Set({});
  m_metaDataClbk.Set({});
  m_configChangedClbk.Set({});
  m_fwUploadClbk.Set({});
  m_errorLogClbk.Set({});
  m_importClbk.Set({});
}

void CNetworkCamera::DropHostCallbacks() {
  m_alarmClbk.Set({});
  ClearCallbacksButAlarm();
}

void CNetworkCamera::EndActivity() {
  for (unsigned ch = 0; ch < kChannels; ++ch) SetProtocolOf(ch, nullptr);
}

bool CNetworkCamera::ResolveAddress() {
  // The look-up may take a while: no lock is held during it.
  if (!m_address.empty()) {
    bool stopped = false;
    const uint32_t ip = LookUpIPv4(m_address, stopped);
    if (stopped) return false;
    m_ip = ip;
  }
  in_addr a{};
  a.s_addr = m_ip.load();
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    if (m_ipText == text) return false;
    m_ipText = text;
  }
  m_streamsDirty = true;
  return true;
}

std::vector<StreamConfig> CNetworkCamera::AllStreamSettings() const {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return m_streams;
}

CNetworkCamera::StreamSnapshot CNetworkCamera::StreamSettingsNow() const {
  StreamSnapshot now;
  now.videoChannel = m_videoChannel.load();
  now.audioChannel = m_audioChannel.load();
  now.streams = AllStreamSettings();
  return now;
}

std::string CNetworkCamera::IpText() const {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return m_ipText;
}

const char* CNetworkCamera::IpTextPointer() const {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return m_ipText.c_str();
}

const char* CNetworkCamera::ProtocolPointer(unsigned channel) const {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return channel < m_streams.size() ? m_streams[channel].protocol.c_str() : nullptr;
}

const char* CNetworkCamera::UrlPointer(unsigned channel) const {
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  return channel < m_urls.size() ? m_urls[channel].c_str() : nullptr;
}

int CNetworkCamera::GetDeviceInformation(char* manufacturer, char* model, char* firmwareVersion,
                                         char* macAddress, char* identityJson) {
  std::lock_guard<std::mutex> lock(m_identityMutex);
  CopyCut(manufacturer, m_manufacturer, 99);
  CopyCut(model, m_model, 99);
  CopyCut(firmwareVersion, m_firmwareVersion, 99);
  CopyCut(macAddress, m_macAddress, 99);
  CopyCut(identityJson, m_identityJson, 2047);
  return CAMERR_SUCCESSFUL;
}

void CNetworkCamera::Quit() { m_quitting = 1; }

void CNetworkCamera::WaitUntilNoCallInside() const {
  // Rare (an end deferred from a callback) and short: the calls it waits for are
  // returning from their host callback.
  while (m_exportsInside.load() != 0 || m_moduleCallsInside.load() != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  WaitForModuleReleases();
}

void CNetworkCamera::WaitForModuleReleases() const {
  while (m_modulesReleasing.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- Locking wrappers ----
// Each wrapper is an ExportCall: host callbacks its operation makes under the
// device lock (metadata records) go out once the lock is released, before the
// wrapper returns.
// The locked exports that talk to the camera run with the device's connect stop
// installed: a stop from another host thread ends their requests at once instead
// of waiting behind the lock for them.
int CNetworkCamera::ConnectLocked(unsigned channel) {
  const ExportCall call(this);
  // A housekeeping thread stopped without a wait (from one of its callbacks) is
  // waited for first: the connection sets up what its last tick may still use.
  ReapStoppedMotionThreads();
  const uint64_t entered = m_connectStop.Enter();
  std::lock_guard<std::mutex> lock(m_deviceMutex);
  m_connectStop.Arm(entered);
  const ScopedStopToken stoppable(&m_connectStop.Token());
  return Connect(channel);
}
// A callback of the housekeeping thread may call an export that takes the device
// lock: the stop asks the thread to end under the lock and waits for it only once
// the lock is released.
int CNetworkCamera::DisconnectLocked(unsigned channel) {
  const ExportCall call(this);
  ConnectStop::LockedStop stopping(m_connectStop);
  // Reaches the module even while another host thread holds the lock in Connect.
  SetToDisconnect(channel);
  int r;
  {
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    stopping.LockTaken();
    const JoinDeferral holdingDeviceLock;
    r = Disconnect(channel);
  }
  ReapStoppedMotionThreads();
  return r;
}
int CNetworkCamera::DeviceDisconnectLocked() {
  const ExportCall call(this);
  ConnectStop::LockedStop stopping(m_connectStop);
  int r;
  {
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    stopping.LockTaken();
    const JoinDeferral holdingDeviceLock;
    r = DeviceDisconnect();
  }
  ReapStoppedMotionThreads();
  return r;
}
int CNetworkCamera::DeviceConnectLocked() {
  const ExportCall call(this);
  const uint64_t entered = m_connectStop.Enter();
  std::lock_guard<std::mutex> lock(m_deviceMutex);
  m_connectStop.Arm(entered);
  const ScopedStopToken stoppable(&m_connectStop.Token());
  return DeviceConnect();
}
int CNetworkCamera::UpdateDataLocked() {
  const ExportCall call(this);
  const uint64_t entered = m_connectStop.Enter();
  std::lock_guard<std::mutex> lock(m_deviceMutex);
  m_connectStop.Arm(entered);
  const ScopedStopToken stoppable(&m_connectStop.Token());
  return UpdateData();
}
int CNetworkCamera::SetToDisconnectStopping(unsigned channel) {
  m_connectStop.Request();
  return SetToDisconnect(channel);
}
int CNetworkCamera::DeviceSetToDisconnectStopping() {
  m_connectStop.Request();
  return DeviceSetToDisconnect();
}

// ---- Callback setters ----
void CNetworkCamera::SetVideoClbk(VideoClbk fn, void* ctxA, void* ctxB) { m_videoClbk.Set({fn, ctxA, ctxB}); }
void CNetworkCamera::SetAudioClbk(AudioClbk fn, void* ctxA, void* ctxB) { m_audioClbk.Set({fn, ctxA, ctxB}); }
void CNetworkCamera::SetDisconnectClbk(DisconnectClbk fn, void* ctxA, void* ctxB) {
  m_disconnectClbk.Set({fn, ctxA, ctxB});
}
void CNetworkCamera::SetDomeDataClbk(DomeDataClbk fn, void* ctxA, void* ctxB) {
  m_domeDataClbk.Set({fn, ctxA, ctxB});
}
void CNetworkCamera::SetAuxClbk(AuxClbk fn, AuxStateClbk stateFn, void* ctx1, void* ctx2) {
  m_auxClbk.Set({fn, stateFn, ctx1, ctx2});
}
void CNetworkCamera::SetMetaDataClbk(MetaDataClbk fn, void* ctxA, void* ctxB) {
  m_metaDataClbk.Set({fn, ctxA, ctxB});
}
void CNetworkCamera::SetConfigChangedClbk(ConfigChangedClbk fn, void* ctxA, void* ctxB) {
  m_configChangedClbk.Set({fn, ctxA, ctxB});
}
void CNetworkCamera::SetFwUploadClbk(FwUploadClbk fn, void* ctxA, void* ctxB) {
  m_fwUploadClbk.Set({fn, ctxA, ctxB});
}
void CNetworkCamera::SetErrorLogClbk(ErrorLogClbk fn, void* ctx) { m_errorLogClbk.Set({fn, ctx}); }
void CNetworkCamera::SetCapabilities(int, uint64_t capabilities, int) { m_capabilities = capabilities; }

// ---- Operations whose default is a constant answer ----
int CNetworkCamera::PollIOInputs() { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::PollMotion() { return CAMERR_SUCCESSFUL; }
int CNetworkCamera::IsKeyFrame(const uint8_t* data, int length, FrameInfo* info) {
  return KeyFrameTest(data, length, info);
}
int CNetworkCamera::OnFirstChannelConnected() { return CAMERR_NOT_IMPLEMENTED; }
bool CNetworkCamera::GetConfigText(std::string&) { return false; }
int CNetworkCamera::RefreshMotionAlarms() { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SavePreset(int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::GoToPreset(int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SetDomeAuxState(int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SetWiperState(int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SetWashDome(int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SendOSDCommand(int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SetThermalDome(int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::ScrollThermalDome() { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SetAuxValue(int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::GetConfigInfo(int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::RefreshIOAlarms() { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SendTalk(int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::TalkTurnOnOff(int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::PtzTour(int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::OnMetaData(const uint8_t*, int, int, int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SET_DeviceBlob(int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SET_ChannelBlob(int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SET_EncoderBlob(int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SET_ProtocolBlob(int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::GetConfiguration(int, int, int, int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SendConfiguration(int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::FirmwareUpgrade(const char*, int, int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SendText(int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::ChangeDevicePwd(int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SendVideo(int, int, int, int, int, int, int, int, int, int, int, int, int, int) {
  return CAMERR_NOT_IMPLEMENTED;
}
int CNetworkCamera::SendAudioLocal(int, int, int, int, int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::GetILocalView() { return CAMERR_SUCCESSFUL; }
int CNetworkCamera::SendConfig_Ombrix(int) { return CAMERR_NOT_IMPLEMENTED; }

// "Not Implemented" with its NUL is 16 bytes, yet only a buffer larger than 20
// bytes receives it; the size is compared unsigned.
static int WriteNotImplemented(char* out, int outSize) {
  if (static_cast<unsigned>(outSize) > 20u && out != nullptr) std::memcpy(out, "Not Implemented", 16);
  return CAMERR_NOT_IMPLEMENTED;
}
int CNetworkCamera::SendJSON_Ombrix(int, char* out, int outSize) { return WriteNotImplemented(out, outSize); }
int CNetworkCamera::GetConfig_Ombrix(char* out, int outSize) { return WriteNotImplemented(out, outSize); }

// Registration of the device's event functions on its protocol modules, the
// settings commit, and the event functions the modules call on their threads.
#include "framework/DeviceCallScope.h"
#include "framework/NetworkCamera.h"

int CNetworkCamera::UpdateData() { return CommitSettings(StreamSettingsNow()); }

int CNetworkCamera::CommitSettings(const StreamSnapshot& applied) {
  const ErrorLogRegistration errorLog = m_errorLogClbk.Get();
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    auto module = ProtocolOf(ch);
    if (!module) continue;
    module->SetVideoClbk(&CNetworkCamera::OnProtocolVideo, this);
    module->SetAudioClbk(&CNetworkCamera::OnProtocolAudio, this);
    module->SetAlarmClbk(&CNetworkCamera::OnProtocolAlarm, &CNetworkCamera::OnProtocolAlarmState, this);
    module->SetSpareClbk(&CNetworkCamera::OnProtocolIgnored, this);
    module->SetAuxClbk(&CNetworkCamera::OnProtocolAux, &CNetworkCamera::OnProtocolAuxState, this);
    module->SetDomeDataClbk(&CNetworkCamera::OnProtocolDomeData, this);
    module->SetMetaDataClbk(&CNetworkCamera::OnProtocolMetaData, this);
    module->SetConfigChangedClbk(&CNetworkCamera::OnProtocolConfigChanged, this);
    module->SetErrorLogClbk(errorLog.fn, errorLog.ctx);
  }
  m_prevStreams = applied.streams;
  m_prevVideoChannel = applied.videoChannel;
  m_prevAudioChannel = applied.audioChannel;  // widened unsigned: none is 65535
  m_prevMountingType = m_mountingType;
  m_streamsDirty = false;
  return CAMERR_SUCCESSFUL;
}

// Only the first connected module, in channel order, gets the message, and its result is returned.
// With none connected nothing is sent and the call still succeeds.
int CNetworkCamera::SendMsg(int a, int b, int, int, int) {
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    auto module = ProtocolOf(ch);
    if (module && module->IsConnected() != 0) return module->SendMsg(a, b);
  }
  return CAMERR_SUCCESSFUL;
}

std::string CNetworkCamera::GetCertificate() {
  // Any non-zero state yields an empty string without touching the mutex.
  if (m_certificateState.load() != 0) return std::string();
  std::lock_guard<std::mutex> lock(m_certificateMutex);
  return m_certificate;
}

void CNetworkCamera::ApplyCertificate() {
  for (unsigned ch = 0; ch < kChannels; ++ch) {
    // The temporary string lives until the end of this full expression, so the pointer is valid
    // during SetSecureConn but not after it.
    if (auto module = ProtocolOf(ch)) module->SetSecureConn(GetCertificate().c_str());
  }
}

int CNetworkCamera::OnProtocolAlarm(int alarmId, uint8_t present, const char* name, int state, int type,
                                    void* device) {
  auto* cam = static_cast<CNetworkCamera*>(device);
  if (cam == nullptr) return 1;
  const ModuleCall call(cam);
  try {
    if (present != 0)
      cam->AddAlarm(alarmId, name != nullptr ? std::string(name) : std::string(), type,
                    static_cast<uint8_t>(state));
    else
      cam->RemoveAlarm(alarmId);
  } catch (...) {
  }
  return 1;
}

int CNetworkCamera::OnProtocolAlarmState(int state, int alarmId, int value1, int value2, const char* text,
                                         void* device) {
  auto* cam = static_cast<CNetworkCamera*>(device);
  if (cam == nullptr) return 1;
  const ModuleCall call(cam);
  try {
    cam->SetAlarmState(alarmId, static_cast<uint8_t>(state), value1, value2, text);
  } catch (...) {
  }
  return 1;
}

int CNetworkCamera::OnProtocolIgnored(int, void*) { return 1; }

int CNetworkCamera::OnProtocolAux(int auxId, uint8_t present, const char* name, int state, void* device) {
  auto* cam = static_cast<CNetworkCamera*>(device);
  if (cam == nullptr) return 1;
  const ModuleCall call(cam);
  try {
    if (present != 0)
      cam->SetAuxInput(auxId, name != nullptr ? std::string(name) : std::string(), static_cast<uint8_t>(state));
    else
      cam->RemoveAuxInput(auxId);
  } catch (...) {
  }
  return 1;
}

int CNetworkCamera::OnProtocolAuxState(int state, int auxId, void* device) {
  auto* cam = static_cast<CNetworkCamera*>(device);
  if (cam == nullptr) return 1;
  const ModuleCall call(cam);
  try {
    cam->SetAuxState(auxId, static_cast<uint8_t>(state));
  } catch (...) {
  }
  return 1;
}

int CNetworkCamera::OnProtocolDomeData(int value, void* device) {
  auto* cam = static_cast<CNetworkCamera*>(device);
  if (cam == nullptr) return 1;
  const ModuleCall call(cam);
  CallHost(cam->m_domeDataClbk.Get(), value);
  return 1;
}

int CNetworkCamera::OnProtocolMetaData(const uint8_t* data, int length, int w3, int w4, int w5, int part,
                                       void* device) {
  auto* cam = static_cast<CNetworkCamera*>(device);
  if (cam == nullptr) return 1;
  const ModuleCall call(cam);
  try {
    return cam->OnMetaData(data, length, w3, w4, w5, part);
  } catch (...) {
    return CAMERR_INTERNAL_ERROR;
  }
}

int CNetworkCamera::OnProtocolConfigChanged(void* device, const char* configText) {
  auto* cam = static_cast<CNetworkCamera*>(device);
  if (cam == nullptr) return 1;
  const ModuleCall call(cam);
  CallHost(cam->m_configChangedClbk.Get(), configText);
  return 1;
}

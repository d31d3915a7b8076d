// Stream settings and the connection operations of the device's four channels.
#include <cstdlib>
#include <cstring>

#include "framework/DeferredEnd.h"
#include "framework/DeviceCallScope.h"
#include "framework/JoinDeferral.h"
#include "framework/MotionThread.h"
#include "framework/NetworkCamera.h"
#include "framework/StopToken.h"

namespace {

// Decimal value as atoi reads it (leading blanks, optional sign, digits), but
// without atoi's undefined behaviour on overflow: the low bits are kept.
long DecimalValue(const char* text) {
  return std::strtol(text, nullptr, 10);
}

bool IsRtspFamily(const std::string& transport) {
  static const char* const kNames[] = {"RTSP",    "RTP_RTSP_TCP", "RTP/RTCP",           "RTSP/RTP over HTTP",
                                       "RTP_UDP", "RTP_TCP",      "RTP_RTSP_HTTP_TCP", "RTP_MULTICAST"};
  for (const char* n : kNames)
    if (transport == n) return true;
  return false;
}

}  // namespace

std::shared_ptr<IVQ_CommProtocol> CNetworkCamera::ProtocolOf(unsigned channel) const {
  if (channel >= m_protocols.size()) return nullptr;
  std::lock_guard<std::mutex> lock(m_protocolsMutex);
  return m_protocols[channel];
}

void CNetworkCamera::SetProtocolOf(unsigned channel, std::shared_ptr<IVQ_CommProtocol> module) {
  if (channel >= m_protocols.size()) return;
  std::shared_ptr<IVQ_CommProtocol> old;
  {
    std::lock_guard<std::mutex> lock(m_protocolsMutex);
    old = std::move(m_protocols[channel]);
    m_protocols[channel] = std::move(module);
  }
  // The replaced module (if this was its last reference) is destroyed here,
  // after the new one was created and outside the table lock; from inside a
  // module's event function, on a thread of its own, as its release may wait for
  // that module's thread.
  if (old && DeviceCallScope::Inside(this, DeviceCallScope::kModule)) ReleaseModuleOnOwnThread(*this, std::move(old));
}

void CNetworkCamera::PublishFrameSettings(unsigned channel) {  // under m_settingsMutex
  if (channel >= kChannels) return;
  m_frameSettings[channel].codec.store(m_streams[channel].codec, std::memory_order_relaxed);
  m_frameSettings[channel].width.store(m_streams[channel].width, std::memory_order_relaxed);
  m_frameSettings[channel].height.store(m_streams[channel].height, std::memory_order_relaxed);
}

// ---- Settings ----
// Each setter changes its record under the settings lock; see NetworkCamera.h.

int CNetworkCamera::SetCodec(int codec, unsigned channel) {
  if (channel < m_streams.size()) {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    m_streams[channel].codec = codec;
    PublishFrameSettings(channel);
  }
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::SetResolution(const char* text, unsigned channel) {
  if (channel >= m_streams.size()) return CAMERR_INVALID_DATA;
  uint16_t w = 0, h = 0;
  if (text != nullptr) {
    if (std::strcmp(text, "High") == 0 || std::strcmp(text, "Full") == 0) {
      w = h = 3;
    } else if (std::strcmp(text, "Half") == 0) {
      w = h = 1;
    } else if (std::strcmp(text, "Low") == 0) {
      w = h = 2;
    } else if (const char* x = std::strchr(text, 'x')) {
      const std::string before(text, x);
      w = static_cast<uint16_t>(DecimalValue(before.c_str()));
      h = static_cast<uint16_t>(DecimalValue(x + 1));
    }
  }
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_streams[channel].width = w;
  m_streams[channel].height = h;
  PublishFrameSettings(channel);
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::SetProtocol(const char* transport, unsigned channel) {
  if (channel >= m_streams.size()) return CAMERR_INVALID_DATA;
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_streams[channel].protocol = transport != nullptr ? transport : "";
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::SetUrl(const char* url, unsigned channel) {
  if (channel >= m_urls.size()) return CAMERR_INVALID_DATA;
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_urls[channel] = url != nullptr ? url : "";
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::SetAddInfo(int addInfo, unsigned channel) {
  if (channel >= m_streams.size()) return CAMERR_INVALID_DATA;
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_streams[channel].addInfo = addInfo;
  return CAMERR_SUCCESSFUL;
}

void CNetworkCamera::SetVideoPort(uint16_t port, unsigned channel) {
  if (channel >= m_streams.size()) return;
  std::lock_guard<std::mutex> lock(m_settingsMutex);
  m_streams[channel].videoPort = port;
}

uint16_t CNetworkCamera::GetVideoPort(unsigned channel) { return StreamField(channel, &StreamConfig::videoPort); }

int CNetworkCamera::SetVideoChannel(uint16_t channel, int) {
  m_videoChannel = channel;
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::SetAudioChannel(const char* text, int enable) {
  const uint16_t value =
      (text == nullptr || enable == 0) ? uint16_t(0xffff) : static_cast<uint16_t>(DecimalValue(text));
  if (value == m_audioChannel.load()) return CAMERR_SUCCESSFUL;
  m_audioChannel = value;
  for (unsigned ch = 0; ch < m_protocols.size(); ++ch) {
    if (ProtocolOf(ch) && IsRtspFamily(StreamField(ch, &StreamConfig::protocol))) return 1;
  }
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::SetMountingType(int type) {
  m_mountingType = type;
  return CAMERR_SUCCESSFUL;
}

// ---- Connection ----

int CNetworkCamera::Connect(unsigned channel) {
  if (channel >= m_protocols.size()) return CAMERR_INVALID_DATA;
  if (ResolveAddress()) UpdateData();
  // A stop of the host's ended a camera request of this connect (the look-up
  // above, or a model's before it): nothing is connected.
  if (StopRequestedOnThisThread()) return CAMERR_COMMUNICATION_ERROR;
  int r = CAMERR_SUCCESSFUL;
  auto module = ProtocolOf(channel);
  if (module) {
    r = module->Connect();
    if (r != CAMERR_SUCCESSFUL && r != CAMERR_NO_AUDIO_DATA) return r;
  }
  if (m_connectedMask.load() == 0) {
    // Idle to active: metadata writer, housekeeping thread, model hook.
    StartMetadata(m_metadataWidth, m_metadataHeight);
    if (m_motionThread == nullptr) {
      m_lastPeriodic = 0;
      if (m_motionThreadEnabled) {
        {
          // Counted before it starts, so that it sees itself among the running.
          std::lock_guard<std::mutex> lock(m_stoppedThreadsMutex);
          ++m_housekeepingRunning;
        }
        try {
          m_motionThread = new CVQMotionThread(this);
        } catch (...) {
          // No housekeeping thread could be started: undo the module's
          // connection so the device stays idle, and report it.
          {
            std::lock_guard<std::mutex> lock(m_stoppedThreadsMutex);
            --m_housekeepingRunning;
          }
          m_motionThread = nullptr;
          if (module) module->Disconnect();
          return CAMERR_INTERNAL_ERROR;
        }
      }
    }
    OnFirstChannelConnected();
  }
  m_connectedMask.fetch_or(1u << channel);
  return r;
}

int CNetworkCamera::SetToDisconnect(unsigned channel) {
  if (auto module = ProtocolOf(channel)) return module->SetToDisconnect();
  // No module to tell: nothing to stop.
  return CAMERR_SUCCESSFUL;
}

bool CNetworkCamera::StopMotionThread() {
  if (CVQMotionThread* thread = m_motionThread.exchange(nullptr)) {
    // The stop wakes the sleep and ends a camera request under way at once.
    thread->RequestStop();
    try {
      std::lock_guard<std::mutex> lock(m_stoppedThreadsMutex);
      m_stoppedThreads.push_back(thread);
    } catch (...) {
      // No room to keep it: wait for it here, as long as that cannot deadlock.
      if (!thread->IsCurrentThread() && !JoinDeferral::Active()) delete thread;
    }
  }
  return ReapStoppedMotionThreads();
}

int CNetworkCamera::Disconnect(unsigned channel) {
  SetToDisconnect(channel);
  if (channel >= m_protocols.size()) return CAMERR_INVALID_DATA;
  int r = CAMERR_SUCCESSFUL;
  if (auto module = ProtocolOf(channel)) r = module->Disconnect();
  m_connectedMask.fetch_and(~(1u << channel));
  if (m_connectedMask.load() == 0) StopMotionThread();
  return r;
}

int CNetworkCamera::ForceKeyFrame(unsigned channel) {
  if (auto module = ProtocolOf(channel)) return module->ForceKeyFrame();
  return CAMERR_NOT_CONNECTED;
}

int CNetworkCamera::IsConnected(unsigned channel) {
  if (auto module = ProtocolOf(channel)) return module->IsConnected();
  return 0;
}

bool CNetworkCamera::IsCamConnected() {
  for (unsigned ch = 0; ch < kChannels; ++ch)
    if (IsConnected(ch) != 0) return true;
  return false;
}

void CNetworkCamera::DisconnectAll() {
  for (unsigned ch = 0; ch < kChannels; ++ch) Disconnect(ch);
  StopMotionThread();
}

int CNetworkCamera::DeviceConnect() { return CAMERR_SUCCESSFUL; }

int CNetworkCamera::DeviceSetToDisconnect() {
  for (unsigned ch = 0; ch < kChannels; ++ch) SetToDisconnect(ch);
  return static_cast<int>(m_streams.size());
}

int CNetworkCamera::DeviceDisconnect() {
  DisconnectAll();
  return CAMERR_SUCCESSFUL;
}

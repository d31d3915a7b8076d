// Hands frames and packets from the protocol modules to the host, one delivery
// one host call: no copy, no allocation, no lock. Each delivery counts as a
// ModuleCall while it runs.
#include <cstring>

#include "framework/Clock.h"
#include "framework/DeviceCallScope.h"
#include "framework/NetworkCamera.h"

namespace {

// Set while OnWebFrame hands a metadata-flagged part to OnMetaData on this thread.
thread_local bool t_webMetadataHandOff = false;

struct WebMetadataHandOff {
  WebMetadataHandOff() { t_webMetadataHandOff = true; }
  ~WebMetadataHandOff() { t_webMetadataHandOff = false; }
};

}  // namespace

bool CNetworkCamera::InWebMetadataHandOff() { return t_webMetadataHandOff; }

int CNetworkCamera::OnWebFrame(const uint8_t* data, int length, unsigned channel, uint8_t isMetaData,
                               void* device, int codec) {
  auto* cam = static_cast<CNetworkCamera*>(device);
  if (cam == nullptr) return 0;
  const ModuleCall call(cam);
  try {
    if (cam->m_quitting.load(std::memory_order_acquire) != 0) return 0;
    if (channel >= kChannels) return 0;
    if (isMetaData != 0) {
      const uint64_t now = static_cast<uint64_t>(NowFileTime());
      const WebMetadataHandOff handOff;
      cam->OnMetaData(data, length, static_cast<int>(static_cast<uint32_t>(now)),
                      static_cast<int>(static_cast<uint32_t>(now >> 32)), 0, 0);
    }
    const Registration<VideoClbk>& video = cam->m_videoClbk.Get();
    if (video.fn == nullptr) return 1;
    const FrameSettings& s = cam->m_frameSettings[channel];
    FrameInfo info{};
    info.keyFrame = -1;
    const int channelCodec = s.codec.load(std::memory_order_relaxed);
    info.codec = channelCodec == CODEC_AUTO ? codec : channelCodec;
    info.height = s.height.load(std::memory_order_relaxed);
    info.width = s.width.load(std::memory_order_relaxed);
    info.keyFrame = cam->IsKeyFrame(data, length, &info);
    video.fn(video.ctxB, data, length, 0, NowFileTime(), &info, static_cast<int>(channel), video.ctxA);
    return 1;
  } catch (...) {
    return 0;
  }
}

int CNetworkCamera::OnProtocolVideo(const uint8_t* data, int length, int flags, int64_t time, int,
                                    FrameInfo* info, int channel, void* device) {
  auto* cam = static_cast<CNetworkCamera*>(device);
  if (cam == nullptr || channel < 0 || channel >= int(kChannels) || info == nullptr) return 1;
  const ModuleCall call(cam);
  try {
    const FrameSettings& s = cam->m_frameSettings[channel];
    if (info->codec == 0) info->codec = s.codec.load(std::memory_order_relaxed);
    if (info->width == 0) info->width = s.width.load(std::memory_order_relaxed);
    if (info->height == 0) info->height = s.height.load(std::memory_order_relaxed);
    if (info->height == 1080 && info->width == 1920 && info->aspectX == 0 && info->aspectY == 0) {
      info->aspectX = 1920;
      info->aspectY = 1080;
    }
    if (info->keyFrame == -1 || info->keyFrame == 1) info->keyFrame = cam->IsKeyFrame(data, length, info);
    CallHost(cam->m_videoClbk.Get(), data, length, flags, time, info, channel);
  } catch (...) {
  }
  return 1;
}

int CNetworkCamera::OnProtocolAudio(int w1, int w2, int w3, int w4, int w5, int type, int value, uint8_t flag,
                                    const void* payload, int payloadSize, void* device) {
  auto* cam = static_cast<CNetworkCamera*>(device);
  if (cam == nullptr || type == 0) return 1;
  const ModuleCall call(cam);
  AudioInfo info{};
  info.type = type;
  info.flag = flag;
  info.value = value;
  info.byteCount = 0;
  info.word1 = 0;
  info.word2 = 0;
  info.word3 = 100;
  const auto* p = static_cast<const uint8_t*>(payload);
  if (p != nullptr) {
    switch (type) {
      case 2:
        if (payloadSize == 4) info.word1 = static_cast<int32_t>(uint32_t(p[0]) | (uint32_t(p[1]) << 8));
        break;
      case 64:
      case 128:
        if (payloadSize == 4) {
          int32_t v;
          std::memcpy(&v, p, 4);
          info.word2 = static_cast<int32_t>(static_cast<uint16_t>(v / 8000));
        }
        break;
      case 8:
        if (payloadSize >= 1 && payloadSize <= 4) {
          std::memcpy(info.bytes, p, static_cast<size_t>(payloadSize));
          info.byteCount = static_cast<uint16_t>(payloadSize);
        }
        break;
      case 1:
        if (payloadSize == 8) {
          std::memcpy(&info.word2, p, 4);
          std::memcpy(&info.word3, p + 4, 4);
        }
        break;
      default:
        break;
    }
  }
  CallHost(cam->m_audioClbk.Get(), w1, w2, w3, w4, w5, &info);
  return 1;
}

// What the host and the protocol modules hand to a device: the setting texts
// (resolution, transport, URL, audio channel) on any channel number, and frames and
// audio packets through the hand-off paths with every FrameInfo field and channel
// number the input gives. Checks: nothing is read outside a frame, a text or a
// payload (ASan; each is copied to storage of exactly its size), a text set is the
// text read back, the host gets each frame as delivered with a FrameInfo that keeps
// the fields the module filled, and the hand-offs answer as they always do.
//
// Input: a sequence of operations, each an opcode byte, a channel byte and its
// arguments (texts up to a NUL byte; frames and payloads with a length byte first).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/FrameInfo.h"
#include "grandeye/GeyeEvoMiniCam.h"

extern "C" {
int SetCodec(int, unsigned, void*);
int SetResolution(const char*, unsigned, void*);
int SetProtocol(const char*, unsigned, void*);
int SetUrl(const char*, unsigned, void*);
int SetAudioChannel(const char*, int, void*);
const char* GetProtocol(unsigned, void*);
const char* GetUrl(unsigned, void*);
int GetWidth(unsigned, void*);
int GetHeight(unsigned, void*);
void SetVideoClbk(VideoClbk, void*, void*, void*);
void SetAudioClbk(AudioClbk, void*, void*, void*);
void SetMetaDataClbk(MetaDataClbk, void*, void*, void*);
void SetCapabilities(int, uint64_t, int, void*);
}

namespace {

constexpr size_t kMaxOperations = 64;

void Check(bool ok) {
  if (!ok) std::abort();
}

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool More() const { return m_at < m_size; }
  uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
  int32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(Byte()) << (8 * i);
    return static_cast<int32_t>(v);
  }
  // Up to the next NUL byte or the end.
  std::string Text() {
    std::string s;
    while (m_at < m_size && m_data[m_at] != 0) s.push_back(static_cast<char>(m_data[m_at++]));
    if (m_at < m_size) ++m_at;
    return s;
  }
  std::vector<uint8_t> Bytes() {
    const size_t n = Byte();
    const size_t take = n < m_size - m_at ? n : m_size - m_at;
    std::vector<uint8_t> v(m_data + m_at, m_data + m_at + take);
    m_at += take;
    return v;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

// What the host's video callback saw.
struct Delivery {
  const uint8_t* data = nullptr;
  int length = 0;
  int channel = -1;
  FrameInfo info{};
  int calls = 0;
};

int OnVideo(void* ctxB, const uint8_t* data, int length, int, int64_t, FrameInfo* info, int channel, void*) {
  Check(info != nullptr);
  auto* d = static_cast<Delivery*>(ctxB);
  d->data = data;
  d->length = length;
  d->channel = channel;
  d->info = *info;
  ++d->calls;
  return 0;
}

int OnAudio(void* ctxB, int, int, int, int, int, AudioInfo* info, void*) {
  Check(info != nullptr && info->type != 0 && info->byteCount <= 4);
  ++*static_cast<int*>(ctxB);
  return 0;
}

int OnRecord(void*, const char* text, int length, int64_t, int, int, void*) {
  Check(text != nullptr && length >= 0 && std::strlen(text) == static_cast<size_t>(length) + 1);
  return 0;
}

// An exact-size heap copy of a text, so that any read past its NUL shows.
std::unique_ptr<char[]> Exact(const std::string& s) {
  std::unique_ptr<char[]> p(new char[s.size() + 1]);
  std::memcpy(p.get(), s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CGeyeEvoMiniCam cam(1, "u", "p", 80, "127.0.0.1");
  void* const dev = &cam;
  Delivery video;
  int audioCalls = 0;
  SetCapabilities(0, 0x3, 0, dev);
  SetVideoClbk(&OnVideo, nullptr, &video, dev);
  SetAudioClbk(&OnAudio, nullptr, &audioCalls, dev);
  SetMetaDataClbk(&OnRecord, nullptr, nullptr, dev);
  cam.StartMetadata(cam.m_metadataWidth, cam.m_metadataHeight);

  Reader in(data, size);
  for (size_t n = 0; n < kMaxOperations && in.More(); ++n) {
    const uint8_t op = in.Byte();
    const uint8_t channelByte = in.Byte();
    const unsigned channel = channelByte < 0x80 ? channelByte % 8 : 0xffffff00u | channelByte;  // a few beyond the table
    switch (op % 7) {
      case 0: {
        const auto text = Exact(in.Text());
        const int r = SetResolution((channelByte & 0x40) ? nullptr : text.get(), channel, dev);
        if (channel < cam.m_streams.size()) {
          Check(r == 0);
          Check(GetWidth(channel, dev) >= 0 && GetWidth(channel, dev) <= 0xffff);
          Check(GetHeight(channel, dev) >= 0 && GetHeight(channel, dev) <= 0xffff);
        }
        break;
      }
      case 1: {
        const std::string text = in.Text();
        Check(SetProtocol(Exact(text).get(), channel, dev) == 1);
        if (channel < cam.m_streams.size()) Check(text == GetProtocol(channel, dev));
        break;
      }
      case 2: {
        const std::string text = in.Text();
        const int r = SetUrl(Exact(text).get(), channel, dev);
        if (channel < cam.m_urls.size()) Check(r == 0 && text == GetUrl(channel, dev));
        break;
      }
      case 3: {
        const int enable = in.Byte() & 1;
        SetAudioChannel(Exact(in.Text()).get(), enable, dev);
        break;
      }
      case 4:
        SetCodec(in.Word(), channel, dev);
        break;
      case 5: {
        // A module's frame as the "Web based" module hands it over.
        const uint8_t isMetaData = in.Byte() & 1;
        const int codec = in.Word();
        const std::vector<uint8_t> frame = in.Bytes();
        std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size() + 1]);
        if (!frame.empty()) std::memcpy(exact.get(), frame.data(), frame.size());
        const int length = static_cast<int>(frame.size());
        const int before = video.calls;
        Check(CGeyeEvoMiniCam::OnWebFrame(exact.get(), length, channel, isMetaData, dev, codec) ==
              (channel < CNetworkCamera::kChannels ? 1 : 0));
        if (channel < CNetworkCamera::kChannels) {
          Check(video.calls == before + 1 && video.data == exact.get() && video.length == length);
          Check(video.channel == static_cast<int>(channel));
          Check(video.info.keyFrame == 0 || video.info.keyFrame == 1 || video.info.keyFrame == -1);
        } else {
          Check(video.calls == before);
        }
        break;
      }
      case 6: {
        // A module's frame with the FrameInfo it filled in.
        FrameInfo info{};
        info.keyFrame = in.Word();
        info.codec = in.Word();
        info.height = in.Word();
        info.width = in.Word();
        info.aspectX = static_cast<uint16_t>(in.Word());
        info.aspectY = static_cast<uint16_t>(in.Word());
        info.reserved0 = in.Word();
        info.reserved1 = ~info.reserved0;
        for (int32_t& r : info.reserved2) r = info.reserved0 ^ 0x5a5a5a5a;
        const FrameInfo given = info;
        const int signedChannel = static_cast<int8_t>(channelByte);
        const std::vector<uint8_t> frame = in.Bytes();
        std::unique_ptr<uint8_t[]> exact(new uint8_t[frame.size() + 1]);
        if (!frame.empty()) std::memcpy(exact.get(), frame.data(), frame.size());
        const int length = static_cast<int>(frame.size());
        const int before = video.calls;
        Check(CNetworkCamera::OnProtocolVideo(exact.get(), length, 0, 0, 0, &info, signedChannel, dev) == 1);
        const bool inRange = signedChannel >= 0 && signedChannel < static_cast<int>(CNetworkCamera::kChannels);
        Check(video.calls == before + (inRange ? 1 : 0));
        if (inRange) {
          Check(video.data == exact.get() && video.length == length);
          // The codec the module gave stays. Its size and key-frame state stay too unless
          // the key-frame test runs (for a key frame it reads the size from the frame).
          if (given.codec != 0) Check(video.info.codec == given.codec);
          if (given.keyFrame != -1 && given.keyFrame != 1) {
            Check(video.info.keyFrame == given.keyFrame);
            if (given.width != 0) Check(video.info.width == given.width);
            if (given.height != 0) Check(video.info.height == given.height);
          }
          // Only the named fields are the plug-in's to write.
          Check(video.info.reserved0 == given.reserved0 && video.info.reserved1 == given.reserved1);
          Check(std::memcmp(video.info.reserved2, given.reserved2, sizeof given.reserved2) == 0);
        }
        break;
      }
      default: {
        const int type = in.Word();
        const int value = in.Word();
        const uint8_t flag = in.Byte();
        const std::vector<uint8_t> payload = in.Bytes();
        std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size() + 1]);
        if (!payload.empty()) std::memcpy(exact.get(), payload.data(), payload.size());
        const bool none = channelByte & 1;
        const int before = audioCalls;
        Check(CNetworkCamera::OnProtocolAudio(1, 2, 3, 4, 5, type, value, flag, none ? nullptr : exact.get(),
                                              static_cast<int>(payload.size()), dev) == 1);
        Check(audioCalls == before + (type != 0 ? 1 : 0));
        break;
      }
    }
  }
  return 0;
}

// The camera's metadata sink on arbitrary chunk sequences: chunks of any size
// (negative and oversized included) and part value, then a closing message, all
// through to the metadata writer and the host's records. Nothing may be read or
// written outside the buffer or a chunk.
//
// Input: records of [length: int16 little-endian][part: uint8][length bytes]. A
// length beyond the bytes left is filled by repeating them, so large chunks cost
// little input; a negative length is handed over as it is with no bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "grandeye/EvoMetadata.h"
#include "grandeye/GeyeEvoMiniCam.h"

extern "C" {
void SetCapabilities(int, uint64_t, int, void*);
void SetMetaDataClbk(MetaDataClbk, void*, void*, void*);
}

namespace {

constexpr size_t kMaxChunks = 64;
constexpr int kMaxChunkLength = 20000;

int CountRecords(void* ctx, const char* text, int length, int64_t, int, int, void*) {
  // The record must be as long as the host is told.
  if (text == nullptr || length < 0 || std::strlen(text) != static_cast<size_t>(length) + 1) std::abort();
  ++*static_cast<int*>(ctx);
  return 0;
}

const char kClosing[] =
    "<wsnt:NotificationMessage><oncam:Motion Histogram=\"0.5\"><oncam:BoundingBox left=\"0.1\" "
    "top=\"0.2\" right=\"0.3\" bottom=\"0.4\"/></oncam:Motion></wsnt:NotificationMessage>"
    "</tt:Event></tt:MetaDataStream>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Whole input as one message.
  {
    int level = 0;
    std::vector<MotionBox> boxes;
    ParseEvoMetadataMessage(std::string_view(reinterpret_cast<const char*>(data), size), level, boxes);
    if (level <= 0 && !boxes.empty()) std::abort();
  }

  CGeyeEvoMiniCam cam(1, "u", "p", 80, "127.0.0.1");
  int records = 0;
  SetCapabilities(0, 0x3, 0, &cam);
  SetMetaDataClbk(&CountRecords, nullptr, &records, &cam);
  cam.StartMetadata(cam.m_metadataWidth, cam.m_metadataHeight);

  std::vector<uint8_t> chunk;
  size_t at = 0;
  for (size_t n = 0; n < kMaxChunks && at + 3 <= size; ++n) {
    int length = static_cast<int16_t>(data[at] | (data[at + 1] << 8));
    const int part = data[at + 2] % 5;
    at += 3;
    if (length > kMaxChunkLength) length = kMaxChunkLength;
    const uint8_t* bytes = nullptr;
    if (length > 0) {
      const size_t left = size - at;
      const size_t take = std::min(left, static_cast<size_t>(length));
      chunk.assign(static_cast<size_t>(length), 'x');
      for (size_t i = 0; take > 0 && i < chunk.size(); ++i) chunk[i] = data[at + i % take];
      at += take;
      bytes = chunk.data();
    }
    cam.OnMetaData(bytes, length, 0, 0, 0, part);
    if (cam.m_metadataFill >= kEvoMetadataBufferSize || cam.m_metadataBuffer.size() != kEvoMetadataBufferSize ||
        cam.m_metadataBuffer[cam.m_metadataFill] != '\0')
      std::abort();
  }
  // Then a message that completes whatever is held.
  cam.OnMetaData(reinterpret_cast<const uint8_t*>(kClosing), static_cast<int>(sizeof kClosing - 1), 0, 0, 0, 3);
  if (cam.m_metadataFill >= kEvoMetadataBufferSize) std::abort();
  return 0;
}

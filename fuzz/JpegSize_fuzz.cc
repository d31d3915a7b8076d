// The JPEG size reader on arbitrary bytes: it answers 0 or 1 and writes the size
// only when it answers 1.
#include <cstdint>
#include <cstdlib>

#include "framework/FrameAnalysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  FrameInfo info{};
  info.width = -7;
  info.height = -9;
  const int result = ParseJpegSize(size > 0 ? data : nullptr, static_cast<int>(size), &info);
  if (result == 0 && (info.width != -7 || info.height != -9)) std::abort();
  if (result == 1 && (info.width < 0 || info.width > 65535 || info.height < 0 || info.height > 65535))
    std::abort();
  if (result != 0 && result != 1) std::abort();
  return 0;
}

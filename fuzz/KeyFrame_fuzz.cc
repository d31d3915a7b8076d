// The key-frame test over every codec number: the first input byte is the codec,
// the rest is the frame. Each frame is tested as delivered undecided (-1) and as
// marked a key frame by the module (1), which makes H.264 frames go through the
// parameter-set reader whatever they start with.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "framework/FrameAnalysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const int codec = data[0];
  const uint8_t* frame = data + 1;
  const int length = static_cast<int>(size - 1);
  for (int keyFrameIn : {-1, 1}) {
    FrameInfo info{};
    info.keyFrame = keyFrameIn;
    info.codec = codec;
    const int result = KeyFrameTest(length > 0 ? frame : nullptr, length, &info);
    if (result < -1 || result > 1) std::abort();
    // No data: 0, and the record is left alone.
    if (codec == 6 && length > 0 && result != info.keyFrame) std::abort();
    if (codec != 6 && info.keyFrame != keyFrameIn) std::abort();  // only the H.264 rule writes it
    if (info.codec != codec) std::abort();
  }
  return 0;
}

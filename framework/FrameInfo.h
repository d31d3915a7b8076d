#pragma once
// Records handed to the host with every video frame and audio/data packet.
// Layouts are fixed: the host reads them by offset.

#include <cstddef>
#include <cstdint>

struct FrameInfo {
  int32_t keyFrame;   // -1 not yet decided, 0 not a key frame, 1 key frame
  int32_t codec;      // CodecType number
  int32_t reserved0;
  int32_t height;     // pixels, or the channel's resolution code
  int32_t width;      // pixels, or the code
  int32_t reserved1;
  uint16_t aspectX;   // display aspect, horizontal term; 0 = none
  uint16_t aspectY;   // display aspect, vertical term; 0 = none
  int32_t reserved2[4];
};
static_assert(sizeof(FrameInfo) == 44);
static_assert(offsetof(FrameInfo, keyFrame) == 0);
static_assert(offsetof(FrameInfo, codec) == 4);
static_assert(offsetof(FrameInfo, reserved0) == 8);
static_assert(offsetof(FrameInfo, height) == 12);
static_assert(offsetof(FrameInfo, width) == 16);
static_assert(offsetof(FrameInfo, reserved1) == 20);
static_assert(offsetof(FrameInfo, aspectX) == 24);
static_assert(offsetof(FrameInfo, aspectY) == 26);
static_assert(offsetof(FrameInfo, reserved2) == 28);

struct AudioInfo {
  int32_t type;        // packet type from the module, never 0
  uint8_t flag;        // flag byte from the module
  uint8_t reserved[3]; // not written
  int32_t value;       // value word from the module
  uint8_t bytes[6];    // type 8: payload in the first byteCount bytes
  uint16_t byteCount;  // type 8 with 1..4 payload bytes: their count; else 0
  int32_t word1;
  int32_t word2;
  int32_t word3;
};
static_assert(sizeof(AudioInfo) == 32);
static_assert(offsetof(AudioInfo, type) == 0);
static_assert(offsetof(AudioInfo, flag) == 4);
static_assert(offsetof(AudioInfo, value) == 8);
static_assert(offsetof(AudioInfo, bytes) == 12);
static_assert(offsetof(AudioInfo, byteCount) == 18);
static_assert(offsetof(AudioInfo, word1) == 20);
static_assert(offsetof(AudioInfo, word2) == 24);
static_assert(offsetof(AudioInfo, word3) == 28);

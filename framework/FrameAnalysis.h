#pragma once
// Key-frame test and picture-size readers for the frames that protocol modules
// deliver. These routines only look at bytes in the range [data..data+length-1];
// they keep no state, take no lock, allocate nothing and copy nothing, so any
// number of delivering threads may call them at once.

#include <cstdint>

#include "framework/FrameInfo.h"

// The key-frame test, by the codec number in info->codec:
//   4, 11  MPEG-4: 1 when the frame starts 00 00 01 B0, 00 00 01 01 or 00 00 01 20
//   6      H.264: decides info->keyFrame when it is -1 from the first NAL unit
//          (IDR slice or sequence parameter set: 1, anything else: 0, no start
//          code: stays -1); a key frame then goes through ParseH264Sps. The
//          answer is the final info->keyFrame.
//   8      JPEG: ParseJpegSize fills the size; always 1
//   10     1 when bit 0x02 of the byte at offset 4 is clear
//   12     JPEG-like frames: 1 when tagged "#:M1IMG" in an APP0 or comment
//          segment, or when a quantisation table follows the leading ones
//   14     H.265: 1 when the frame starts 00 00 00 01 with an IDR unit
//   other  0
// Null data or length <= 0 answers 0 and leaves info untouched. Only the H.264
// rule writes keyFrame; for the others the caller stores the answer.
// REQUIRES: info points to the frame's record.
int KeyFrameTest(const uint8_t* data, int length, FrameInfo* info);

// Walks an H.264 frame's NAL units (Annex B start codes). Each sequence
// parameter set stores its cropped picture size in info->width/height and, when
// it carries one, its sample aspect ratio in info->aspectX/aspectY. The walk ends
// at the first slice, or right after a parameter set when an access unit
// delimiter came before it; then, if an aspect ratio was read, the aspect is
// turned into the display aspect (sample aspect times size, both terms divided
// by 100 when either exceeds 10000). Answers true when the walk ended so, false
// when the data ran out first (whatever was stored stays stored).
bool ParseH264Sps(const uint8_t* data, int length, FrameInfo* info);

// Finds the start of image and walks the segments after it to a baseline or
// extended sequential start-of-frame header (FF C0 / FF C1), whose height and
// width it stores in info. Answers 1 when found, else 0 (progressive and other
// frame kinds are not recognised; the size is then left alone). The last 8
// bytes of the frame are never taken for the start of a segment.
int ParseJpegSize(const uint8_t* data, int length, FrameInfo* info);

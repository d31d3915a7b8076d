/*
 * Feeds hand-built and real frames to the bit reader, the key-frame rule and the H.264 and JPEG
 * size parsers, and compares what they store with known numbers. A sequence parameter set goes
 * from an Sps through SpsNal and BitWriter into bytes, Cat joins it with other units, and the
 * parser has to give the same size and aspect back. Records start out with marker values, so a
 * field left alone shows as clearly as a wrong one. Fixture frames take the same path, with their
 * expectations read from a manifest. The tests share constant byte strings and no changing state,
 * so they can run in any order.
 */
#include "framework/FrameAnalysis.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "framework/BitReader.h"
#include "tests/support/TestPaths.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The parts are joined in order with nothing between them, so each unit has to bring its own start
// code. An empty part adds nothing.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The terminating zero is left out, because the tag cases count on the frame ending with the last
// character.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// A record with recognisable values in every field the code may write.
FrameInfo Preset(int codec, int keyFrame = -1) {
  // Zeroing comes first, so fields not named here have a known value too. A test that finds 11x22
  // or 3:4 afterwards knows that nothing was stored. A keyFrame of -1 leaves the decision to the
  // code under test, while 0 or 1 is the caller's own mark.
  FrameInfo info{};
  info.keyFrame = keyFrame;
  info.codec = codec;
  info.width = 11;
  info.height = 22;
  info.aspectX = 3;
  info.aspectY = 4;
  return info;
}

// A heap block of exactly the frame's size, so the sanitizer sees any read past it.
Bytes Exact(const Bytes& frame, size_t n) { return Bytes(frame.begin(), frame.begin() + n); }

// MSB-first bit writer for building parameter sets.
class BitWriter {
 public:
  // Writes the low n bits of value, highest first. With n equal to 0 it writes nothing, which
  // PutUe relies on for the value 0.
  void Put(uint64_t value, int n) {
    for (int i = n - 1; i >= 0; --i) PutBit((value >> i) & 1);
  }
  void PutBit(unsigned bit) {
    // A byte is added only when its first bit arrives, so the buffer never ends in a byte without
    // written bits. The new byte is zero, hence only one bits need storing: with used_ at 3 the
    // mask is 0x80 >> 3, or 0x10.
    if (used_ == 0) bytes_.push_back(0);
    if (bit) bytes_.back() |= 0x80 >> used_;
    used_ = (used_ + 1) & 7;
  }
  // Exp-Golomb code: v + 1 in binary, preceded by one zero fewer than it has digits. For v = 5 the
  // code is 6, binary 110, so bits is 3 and 00110 is written. The sum is made in 64 bits so that
  // it cannot wrap to 0, for which __builtin_clzll is undefined.
  void PutUe(uint32_t v) {
    const uint64_t code = uint64_t{v} + 1;
    const int bits = 64 - __builtin_clzll(code);
    Put(0, bits - 1);
    Put(code, bits);
  }
  // Signed values alternate around zero: 1 becomes 1, -1 becomes 2, 2 becomes 3 and -3 becomes 6.
  // The negative side is multiplied in 64 bits, since doubling a large negative int would
  // overflow.
  void PutSe(int32_t v) { PutUe(v > 0 ? 2u * v - 1 : static_cast<uint32_t>(-2 * int64_t{v})); }
  // rbsp_trailing_bits
  void Trailing() {
    // The one bit is written even when the buffer is already aligned, which then adds a whole byte
    // 0x80.
    PutBit(1);
    while (used_ != 0) PutBit(0);
  }
  const Bytes& bytes() const { return bytes_; }
  // Counts the bits written, without the unused rest of the last byte: three bytes with used_ at 5
  // give 24 - 3 = 21.
  int bits() const { return static_cast<int>(bytes_.size() * 8) - (used_ ? 8 - used_ : 0); }

 private:
  Bytes bytes_;
  // Bits taken in the last byte, 0 to 7. Zero means that the last byte is full or that there is
  // none yet, so the next bit opens a new one.
  int used_ = 0;
};

// Fields of a sequence parameter set; the defaults are a 1920x1080 High-profile set.
struct Sps {
  // The profile decides whether SpsNal writes the chroma, bit depth and scaling fields at all. For
  // profiles such as 66 and 77 chromaFormatIdc and scalingMatrix have no effect on the bytes.
  uint32_t profileIdc = 100;
  uint32_t chromaFormatIdc = 1;
  // Scaling lists as delta_scale values; an empty entry is a list not present.
  bool scalingMatrix = false;
  std::vector<std::vector<int>> scalingLists;
  uint32_t pocType = 0;
  uint32_t pocCycleCount = 0;  // type 1: offsets written, each -1
  // Sizes are in macroblocks of 16, less one: (119 + 1) * 16 = 1920 across and (67 + 1) * 16 =
  // 1088 down. The bottom crop of 4, in units of 2 rows for 4:2:0, takes off 8 and leaves 1080.
  uint32_t widthMbsMinus1 = 119;
  uint32_t heightMapUnitsMinus1 = 67;
  bool frameMbsOnly = true;
  bool cropping = true;
  // Crop values count in units, not pixels. The unit depends on the chroma format and, vertically,
  // also on frameMbsOnly, so a case that changes either of them usually needs another cropBottom
  // to stay at 1080.
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 4;
  bool vui = false;
  bool aspectInfo = false;
  uint32_t aspectIdc = 0;
  uint16_t sarWidth = 0, sarHeight = 0;
  // 0x67 is nal_ref_idc 3 with unit type 7, a sequence parameter set. The top bit is the
  // forbidden_zero_bit.
  uint8_t header = 0x67;
};

// 00 00 00 01, the NAL header and the set's fields up to the aspect ratio.
Bytes SpsNal(const Sps& s) {
  // The fields must be written in exactly this order, as nothing in the stream names them; one bit
  // too many or too few shifts all that follow. No emulation-prevention bytes are inserted, so a
  // new case has to use values whose bits do not form a start code inside the set.
  BitWriter w;
  w.Put(0x00000001, 32);
  w.Put(s.header, 8);
  w.Put(s.profileIdc, 8);
  w.Put(0x0028, 16);  // constraint flags 0, level_idc 40
  w.PutUe(0);         // seq_parameter_set_id
  const uint32_t p = s.profileIdc;
  // These profiles carry the chroma format and the fields after it. For the others a decoder
  // assumes 4:2:0, and the picture order fields follow the set's id directly.
  if (p == 100 || p == 110 || p == 122 || p == 244 || p == 44 || p == 83 || p == 86 ||
      p == 118 || p == 128 || p == 138 || p == 139 || p == 134 || p == 135 || p == 144) {
    w.PutUe(s.chromaFormatIdc);
    if (s.chromaFormatIdc == 3) w.PutBit(0);  // separate_colour_plane_flag
    w.PutUe(0);                               // bit_depth_luma_minus8
    w.PutUe(0);                               // bit_depth_chroma_minus8
    w.PutBit(0);                              // qpprime_y_zero_transform_bypass_flag
    w.PutBit(s.scalingMatrix);
    if (s.scalingMatrix) {
      // Six 4x4 lists come first, then the 8x8 ones: two of them normally, six for 4:4:4.
      const int lists = s.chromaFormatIdc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        // The vector may be shorter than the number of lists. Missing entries count as not
        // present, but their flag bit is still written.
        const bool present = i < static_cast<int>(s.scalingLists.size()) && !s.scalingLists[i].empty();
        w.PutBit(present);
        if (present)
          for (int d : s.scalingLists[i]) w.PutSe(d);
      }
    }
  }
  w.PutUe(0);  // log2_max_frame_num_minus4
  w.PutUe(s.pocType);
  // Type 0 carries log2_max_pic_order_cnt_lsb_minus4 here, type 1 the block below, and type 2
  // nothing.
  if (s.pocType == 0) w.PutUe(2);
  if (s.pocType == 1) {
    w.PutBit(0);   // delta_pic_order_always_zero_flag
    w.PutSe(-3);   // offset_for_non_ref_pic
    w.PutSe(5);    // offset_for_top_to_bottom_field
    w.PutUe(s.pocCycleCount);
    // Above 255 only the count is written, without offsets. That is enough for the test of the
    // limit, which expects nothing to be stored from such a set.
    if (s.pocCycleCount <= 255)
      for (uint32_t i = 0; i < s.pocCycleCount; ++i) w.PutSe(-1);
  }
  w.PutUe(3);  // max_num_ref_frames
  // gaps_in_frame_num_value_allowed_flag
  w.PutBit(0);
  w.PutUe(s.widthMbsMinus1);
  w.PutUe(s.heightMapUnitsMinus1);
  w.PutBit(s.frameMbsOnly);
  if (!s.frameMbsOnly) w.PutBit(1);  // mb_adaptive_frame_field_flag
  w.PutBit(1);                        // direct_8x8_inference_flag
  w.PutBit(s.cropping);
  if (s.cropping) {
    w.PutUe(s.cropLeft);
    w.PutUe(s.cropRight);
    w.PutUe(s.cropTop);
    w.PutUe(s.cropBottom);
  }
  w.PutBit(s.vui);
  if (s.vui) {
    w.PutBit(s.aspectInfo);
    if (s.aspectInfo) {
      w.Put(s.aspectIdc, 8);
      // Only the value 255, Extended_SAR, is followed by an explicit ratio. Other values stand for
      // a ratio from the standard's table or for none.
      if (s.aspectIdc == 255) {
        w.Put(s.sarWidth, 16);
        w.Put(s.sarHeight, 16);
      }
    }
    w.Put(0, 5);  // overscan, video signal, chroma location, timing, NAL HRD: absent
  }
  // The stop bit makes the last byte nonzero, so the zeros that begin the next unit's start code
  // cannot run together with the set's own end.
  w.Trailing();
  return w.bytes();
}

// A picture parameter set: 0x68 holds unit type 8. It stands between the sequence parameter set
// and the slice, and the walk has to step over it.
const Bytes kPps = {0x00, 0x00, 0x00, 0x01, 0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};
// An IDR slice, type 5, behind a three-byte start code. The truncation test adds 3 to reach its
// header byte, so a longer start code here would need a change there.
const Bytes kIdr = {0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
// An access unit delimiter, type 9. Where it stands matters: in front of the parameter set it lets
// the walk finish right after the set, behind it the walk goes on to a slice.
const Bytes kAud = {0x00, 0x00, 0x00, 0x01, 0x09, 0x10};

// ---------------------------------------------------------------------------
// The bit reader, by round trip.

TEST(BitReader, ReadsBackWhatWasWrittenAtEveryCacheOffset) {
  // The values sit on both sides of steps in code length. 0xFFFFFFFE is the largest with a 32-bit
  // code, 31 zeros and 32 digits, 63 bits in all. 0xFFFFFFFF is left out, since ReadUe returns it
  // for an invalid code.
  const uint32_t ues[] = {0, 1, 2, 3, 7, 8, 254, 255, 256, 65534, 1u << 20, 0x7FFFFFFF,
                          0xFFFFFFFE};
  // A leading run of 0 to 70 bits moves every code across the 32- and 64-bit
  // cache boundaries.
  for (int lead = 0; lead <= 70; ++lead) {
    BitWriter w;
    for (int i = 0; i < lead; ++i) w.PutBit(i & 1);
    for (uint32_t v : ues) {
      // Fixed-width fields follow each code, so a ReadUe that takes a wrong number of bits fails
      // at the very next reads and not several values later.
      w.PutUe(v);
      w.Put(v & 0x1FFF, 13);
      w.PutBit(v & 1);
      w.Put(v, 32);
    }
    const Bytes bytes = w.bytes();
    BitReader br(bytes.data(), static_cast<int>(bytes.size()));
    // The lead is skipped in steps of at most 32 bits: 70 goes as 32, 32 and 6, and a lead of 0
    // makes no call.
    for (int i = 0; i < lead; i += 32) br.SkipBits(lead - i < 32 ? lead - i : 32);
    for (uint32_t v : ues) {
      ASSERT_EQ(br.ReadUe(), v) << "lead " << lead;
      ASSERT_EQ(br.ReadBits(13), v & 0x1FFF) << "lead " << lead;
      ASSERT_EQ(br.ReadBit(), v & 1) << "lead " << lead;
      ASSERT_EQ(br.ReadBits(32), v) << "lead " << lead;
    }
    // What remains is just the padding of the last byte, 0 to 7 bits, so the reader's count has
    // kept step with every read and skip.
    EXPECT_EQ(br.m_bitsLeft, static_cast<int>(8 * bytes.size()) - w.bits()) << "lead " << lead;
  }
}

// The codes skipped are 1, 5, 19 and 63 bits long. The 7-bit pattern behind them reads correctly
// only if each skip took its whole code.
TEST(BitReader, SkipUeConsumesTheWholeCode) {
  BitWriter w;
  for (uint32_t v : {0u, 5u, 1000u, 0xFFFFFFFEu}) w.PutUe(v);
  w.Put(0x2B, 7);
  const Bytes bytes = w.bytes();
  BitReader br(bytes.data(), static_cast<int>(bytes.size()));
  for (int i = 0; i < 4; ++i) br.SkipUe();
  EXPECT_EQ(br.ReadBits(7), 0x2Bu);
}

// Reading on past the end is allowed, and the count goes on falling below zero. A parser can
// therefore read a run of fields and check once afterwards whether the data sufficed.
TEST(BitReader, ReadsPastTheEndGiveZeroBitsAndANegativeCount) {
  const Bytes bytes = Exact({0xFF, 0xFF, 0xFF}, 3);
  BitReader br(bytes.data(), 3);
  EXPECT_EQ(br.ReadBits(20), 0xFFFFFu);
  EXPECT_EQ(br.ReadBits(8), 0xF0u);  // 4 real bits, 4 past the end
  EXPECT_EQ(br.ReadBit(), 0u);
  EXPECT_EQ(br.ReadBits(32), 0u);
  // The reads so far took 20 + 8 + 1 + 32 = 61 bits of the 24 available, which leaves -37.
  EXPECT_EQ(br.m_bitsLeft, 24 - 61);
  // 32 zero bits are no valid code: 0xFFFFFFFF, and 32 bits consumed.
  EXPECT_EQ(br.ReadUe(), 0xFFFFFFFFu);
  EXPECT_EQ(br.m_bitsLeft, 24 - 93);
  // SkipUe meets the same 32 zeros as ReadUe did and has to give up at the same point: 93 + 32 =
  // 125 bits.
  br.SkipUe();
  EXPECT_EQ(br.m_bitsLeft, 24 - 125);
}

TEST(BitReader, EmptyRangeReadsZeros) {
  // The byte behind the pointer is all ones, so a reader that touched it in spite of length 0
  // would return ones.
  const uint8_t none = 0xFF;
  BitReader br(&none, 0);
  EXPECT_EQ(br.ReadBits(32), 0u);
  EXPECT_EQ(br.ReadBit(), 0u);
  EXPECT_EQ(br.m_bitsLeft, -33);
}

// ---------------------------------------------------------------------------
// The key-frame rules.

TEST(KeyFrameTest, H264FirstNalUnitDecides) {
  // The expected value is checked both as the return value and in the record. With -1 on input the
  // first unit decides; a 0 or 1 from the caller is kept and returned.
  struct Case {
    const char* what;
    Bytes frame;
    int keyFrameIn;
    int expected;
  };
  // Three results are possible. 1 and 0 come from the header byte behind the first start code,
  // while -1 remains when there is no start code at the front or the frame ends before that byte.
  const Case cases[] = {
      {"parameter set first", Cat({SpsNal({}), kPps, kIdr}), -1, 1},
      {"IDR slice after a three-byte start code", {0x00, 0x00, 0x01, 0x65, 0x88, 0x80}, -1, 1},
      {"non-IDR slice", {0x00, 0x00, 0x00, 0x01, 0x41, 0x9A, 0x02}, -1, 0},
      {"IDR slice with nal_ref_idc 0", {0x00, 0x00, 0x00, 0x01, 0x05, 0x88}, -1, 1},
      {"header 0xE5: only the type bits and bit 0x02 count", {0x00, 0x00, 0x00, 0x01, 0xE5, 0x88}, -1, 1},
      {"supplemental information first", {0x00, 0x00, 0x00, 0x01, 0x66, 0x05, 0x10}, -1, 0},
      {"access unit delimiter before SPS and IDR", Cat({kAud, SpsNal({}), kIdr}), -1, 0},
      {"no start code", {0x09, 0x10, 0x00, 0x00, 0x00, 0x01, 0x67}, -1, -1},
      {"four-byte start code without its header byte", {0x00, 0x00, 0x00, 0x01}, -1, -1},
      {"three-byte start code without its header byte", {0x00, 0x00, 0x01}, -1, -1},
      {"the caller's 0 stays", Cat({SpsNal({}), kIdr}), 0, 0},
      {"the caller's 1 stays on a non-IDR slice", {0x00, 0x00, 0x00, 0x01, 0x41, 0x9A}, 1, 1},
  };
  for (const Case& c : cases) {
    FrameInfo info = Preset(6, c.keyFrameIn);
    // Cat builds its result by growing a vector, which may leave spare capacity behind the data.
    // The copy has none, so a read one byte too far becomes visible to the sanitizer.
    const Bytes frame = Exact(c.frame, c.frame.size());
    EXPECT_EQ(KeyFrameTest(frame.data(), static_cast<int>(frame.size()), &info), c.expected) << c.what;
    EXPECT_EQ(info.keyFrame, c.expected) << c.what;
  }
}

TEST(KeyFrameTest, H264KeyFrameCarriesTheParameterSetSize) {
  Sps sps;
  sps.vui = sps.aspectInfo = true;
  // Square pixels: the stored aspect is then the picture size itself, 1 * 1920 to 1 * 1080, which
  // differs from the preset 3:4 and so proves that the VUI was reached.
  sps.aspectIdc = 1;
  const Bytes frame = Cat({SpsNal(sps), kPps, kIdr});
  FrameInfo info = Preset(6);
  EXPECT_EQ(KeyFrameTest(frame.data(), static_cast<int>(frame.size()), &info), 1);
  EXPECT_EQ(info.width, 1920);
  EXPECT_EQ(info.height, 1080);
  EXPECT_EQ(info.aspectX, 1920);
  EXPECT_EQ(info.aspectY, 1080);

  // A non-key frame, or one the caller marked 0, is not parsed.
  for (int keyFrameIn : {-1, 0}) {
    const Bytes slice = {0x00, 0x00, 0x00, 0x01, 0x41, 0x9A};
    // For 0 the frame would count as a key frame by its content, so only the caller's mark holds
    // the parser back. For -1 a leading non-IDR slice does it, although a complete parameter set
    // follows.
    const Bytes notKey = keyFrameIn == 0 ? frame : Cat({slice, frame});
    FrameInfo untouched = Preset(6, keyFrameIn);
    EXPECT_EQ(KeyFrameTest(notKey.data(), static_cast<int>(notKey.size()), &untouched), 0);
    EXPECT_EQ(untouched.width, 11);
    EXPECT_EQ(untouched.height, 22);
    EXPECT_EQ(untouched.aspectX, 3);
  }
}

TEST(KeyFrameTest, OtherCodecRules) {
  struct Case {
    const char* what;
    int codec;
    Bytes frame;
    int expected;
  };
  // The start of image and an APP0 segment. The segment's length, 0x10, counts its own two bytes,
  // so the next marker begins at byte 2 + 2 + 16 = 20.
  const Bytes jfif = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01,
                      0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  // Lone rows show the rule and its neighbours how short a frame may be. For H.265 the type sits
  // in bits 1 to 6 of the header byte: 0x26 >> 1 is 19 and 0x28 >> 1 is 20, both IDR, while 0x2A
  // gives 21 and 0x40 gives 32, which do not count.
  const Case cases[] = {
      {"MPEG-4 visual object sequence", 4, {0x00, 0x00, 0x01, 0xB0, 0x01}, 1},
      {"MPEG-4 video object", 4, {0x00, 0x00, 0x01, 0x01}, 1},
      {"MPEG-4 video object layer", 4, {0x00, 0x00, 0x01, 0x20, 0x00}, 1},
      {"MPEG-4 VOP", 4, {0x00, 0x00, 0x01, 0xB6, 0x10}, 0},
      {"MPEG-4 three bytes only", 4, {0x00, 0x00, 0x01}, 0},
      {"codec 11 follows the MPEG-4 rule", 11, {0x00, 0x00, 0x01, 0xB0}, 1},
      {"codec 11 VOP", 11, {0x00, 0x00, 0x01, 0xB6}, 0},
      {"codec 10 bit 0x02 clear", 10, {0xFF, 0xFF, 0xFF, 0xFF, 0xFD}, 1},
      {"codec 10 bit 0x02 set", 10, {0x00, 0x00, 0x00, 0x00, 0x02}, 0},
      {"codec 10 shorter than five bytes", 10, {0x00, 0x00, 0x00, 0x00}, 0},
      {"codec 12 tagged comment", 12, Cat({{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0B}, Text("#:M1IMG")}), 1},
      {"codec 12 tag after an APP0", 12,
       Cat({jfif, {0xFF, 0xE0, 0x00, 0x0B}, Text("#:M1IMG")}), 1},
      {"codec 12 APP0 then quantisation table", 12, Cat({jfif, {0xFF, 0xDB, 0x00, 0x43}}), 1},
      {"codec 12 quantisation table at once", 12, {0xFF, 0xD8, 0xFF, 0xDB}, 1},
      {"codec 12 APP1 ends the walk", 12,
       {0xFF, 0xD8, 0xFF, 0xE1, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xDB, 0x00, 0x43}, 0},
      {"codec 12 tag cut by the frame's end", 12,
       Cat({{0xFF, 0xD8, 0xFF, 0xFE, 0x00, 0x0B}, Text("#:M1IM")}), 0},
      {"codec 12 segment running past the end", 12,
       Cat({{0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xF0}, Text("ABCDEFG")}), 0},
      {"codec 12 table marker cut in half", 12, Cat({jfif, {0xFF}}), 0},
      {"H.265 IDR_W_RADL", 14, {0x00, 0x00, 0x00, 0x01, 0x26, 0x01, 0xAF}, 1},
      {"H.265 IDR_N_LP", 14, {0x00, 0x00, 0x00, 0x01, 0x28, 0x01, 0xAF}, 1},
      {"H.265 VPS first", 14, {0x00, 0x00, 0x00, 0x01, 0x40, 0x01, 0x0C}, 0},
      {"H.265 CRA", 14, {0x00, 0x00, 0x00, 0x01, 0x2A, 0x01, 0xAF}, 0},
      {"H.265 three-byte start code", 14, {0x00, 0x00, 0x01, 0x26, 0x01, 0xAF}, 0},
      {"H.265 four bytes only", 14, {0x00, 0x00, 0x00, 0x01}, 0},
      {"codec 100 has no rule", 100, {0x00, 0x00, 0x00, 0x01, 0x67}, 0},
      {"codec 0 has no rule", 0, {0x00, 0x00, 0x00, 0x01, 0x65}, 0},
      {"codec 5 has no rule", 5, {0x00, 0x00, 0x01, 0xB0}, 0},
      {"any JPEG frame is a key frame", 8, {0x12}, 1},
  };
  for (const Case& c : cases) {
    FrameInfo info = Preset(c.codec);
    const Bytes frame = Exact(c.frame, c.frame.size());
    EXPECT_EQ(KeyFrameTest(frame.data(), static_cast<int>(frame.size()), &info), c.expected) << c.what;
    // The result is returned only. A caller working with these codecs has to take the return
    // value, as the record still holds -1.
    EXPECT_EQ(info.keyFrame, -1) << c.what << ": only the H.264 rule writes keyFrame";
    EXPECT_EQ(info.width, 11) << c.what;
  }
}

// Lengths 0 and -1 come with a valid pointer, and the null pointer with a positive length, so each
// check has to hold by itself. Codec 8 belongs in the list because otherwise even a single byte
// makes a JPEG key frame.
TEST(KeyFrameTest, NoDataTouchesNothing) {
  const Bytes frame = Cat({SpsNal({}), kIdr});
  for (int codec : {4, 6, 8, 10, 12, 14}) {
    for (int length : {0, -1}) {
      FrameInfo info = Preset(codec);
      EXPECT_EQ(KeyFrameTest(frame.data(), length, &info), 0);
      EXPECT_EQ(info.keyFrame, -1);
      EXPECT_EQ(info.width, 11);
    }
    FrameInfo info = Preset(codec);
    EXPECT_EQ(KeyFrameTest(nullptr, 100, &info), 0);
    EXPECT_EQ(info.keyFrame, -1);
  }
}

// ---------------------------------------------------------------------------
// Parameter sets, by round trip through the writer above.

TEST(ParseH264Sps, StoresSizeAndDisplayAspect) {
  struct Case {
    const char* what;
    Sps sps;
    int width, height;
    int aspectX, aspectY;  // 3:4 is the caller's value, kept
  };
  // Starts from the defaults, so a case lists only what differs from the 1920x1080 High set.
  auto with = [](auto change) {
    Sps s;
    change(s);
    return s;
  };
  auto aspect = [&](uint32_t idc, uint16_t w = 0, uint16_t h = 0) {
    return with([=](Sps& s) {
      // Both flags are needed: without vui SpsNal drops the whole block, and without aspectInfo it
      // drops aspectIdc.
      s.vui = s.aspectInfo = true;
      s.aspectIdc = idc;
      s.sarWidth = w;
      s.sarHeight = h;
    });
  };
  // The aspect is the sample ratio times the picture size, with both terms divided by 100 once
  // either passes 10000. 12:11 gives 23040 and 11880, hence 230:118; 2:1 gives 3840:1080 and stays
  // as it is. Unknown or reserved codes store 0:0, which is not the same as a set without aspect
  // information, where 3:4 remains.
  const Case cases[] = {
      {"1080p High, bottom crop 4, no VUI", {}, 1920, 1080, 3, 4},
      {"1080 interlaced: 34 map units, bottom crop 2",
       with([](Sps& s) { s.frameMbsOnly = false; s.heightMapUnitsMinus1 = 33; s.cropBottom = 2; }),
       1920, 1080, 3, 4},
      {"VUI without aspect information", with([](Sps& s) { s.vui = true; }), 1920, 1080, 3, 4},
      {"aspect_ratio_idc 1", aspect(1), 1920, 1080, 1920, 1080},
      {"aspect_ratio_idc 2 (12:11)", aspect(2), 1920, 1080, 230, 118},
      {"aspect_ratio_idc 4 (16:11)", aspect(4), 1920, 1080, 307, 118},
      {"aspect_ratio_idc 16 (2:1)", aspect(16), 1920, 1080, 3840, 1080},
      {"Extended_SAR 40:33", aspect(255, 40, 33), 1920, 1080, 768, 356},
      {"aspect_ratio_idc 0", aspect(0), 1920, 1080, 0, 0},
      {"reserved aspect_ratio_idc 17", aspect(17), 1920, 1080, 0, 0},
      {"Extended_SAR 0:1", aspect(255, 0, 1), 1920, 1080, 0, 1},
      {"Baseline: no chroma fields",
       with([](Sps& s) { s.profileIdc = 66; s.widthMbsMinus1 = 79; s.heightMapUnitsMinus1 = 44;
                         s.cropping = false; s.vui = s.aspectInfo = true; s.aspectIdc = 1; }),
       1280, 720, 1280, 720},
      {"Main 1366x768: right crop 5 in units of 2",
       with([](Sps& s) { s.profileIdc = 77; s.widthMbsMinus1 = 85; s.heightMapUnitsMinus1 = 47;
                         // 86 * 16 = 1376 columns less 5 * 2 gives 1366; 48 * 16 = 768 rows need
                         // no crop.
                         s.cropRight = 5; s.cropBottom = 0; }),
       1366, 768, 3, 4},
      {"4:4:4 (profile 244): crop units 1",
       with([](Sps& s) { s.profileIdc = 244; s.chromaFormatIdc = 3; s.cropBottom = 8; }), 1920, 1080, 3, 4},
      {"4:2:2 (profile 122): crop units 2 across, 1 down",
       with([](Sps& s) { s.profileIdc = 122; s.chromaFormatIdc = 2; s.cropLeft = 1; s.cropRight = 2;
                         // Left and right crops add up: (1 + 2) * 2 = 6 columns off 1920 leaves
                         // 1914. Rows count singly in 4:2:2, so 8 are needed to get from 1088 to
                         // 1080.
                         s.cropBottom = 8; }),
       1914, 1080, 3, 4},
      {"monochrome: crop units 1",
       with([](Sps& s) { s.chromaFormatIdc = 0; s.cropTop = 3; s.cropBottom = 5; }), 1920, 1080, 3, 4},
      {"4:2:2 interlaced: vertical unit 2",
       with([](Sps& s) { s.profileIdc = 122; s.chromaFormatIdc = 2; s.frameMbsOnly = false;
                         // 34 map units of 32 rows make 1088. The single-row unit of 4:2:2 doubles
                         // for field coding, so 4 units take off 8.
                         s.heightMapUnitsMinus1 = 33; s.cropBottom = 4; }),
       1920, 1080, 3, 4},
      {"chroma_format_idc above 3 counts as 4:2:0",
       with([](Sps& s) { s.chromaFormatIdc = 9; }), 1920, 1080, 3, 4},
      {"High 10 (profile 110) with aspect 16:11",
       with([](Sps& s) { s.profileIdc = 110; s.vui = s.aspectInfo = true; s.aspectIdc = 4; }),
       1920, 1080, 307, 118},
      {"scaling lists, one ending early on scale 0",
       with([](Sps& s) {
         // A scale starts at 8, each delta is added modulo 256, and a result of 0 ends the list
         // early: {-8} stops after one delta, {120, -128} after two. The aspect behind the lists
         // comes out right only if each list consumed exactly its own deltas.
         s.scalingMatrix = true;
         std::vector<int> wrapping(64, -1);
         wrapping[0] = -10;  // 8 - 10 wraps to 254
         s.scalingLists = {std::vector<int>(16, 1), {-8}, {}, std::vector<int>(16, 2), {}, {120, -128},
                           std::vector<int>(64, 2), wrapping};
         s.vui = s.aspectInfo = true; s.aspectIdc = 1;
       }),
       1920, 1080, 1920, 1080},
      {"4:4:4 scaling matrix: twelve lists, the last four 8x8",
       with([](Sps& s) {
         // Chroma units are 1 in both directions here, so the crops take 2 columns and 8 rows.
         s.profileIdc = 244; s.chromaFormatIdc = 3; s.cropRight = 2; s.cropBottom = 8;
         s.scalingMatrix = true;
         s.scalingLists = {std::vector<int>(16, 1), {}, {}, {}, {}, {}, {}, std::vector<int>(64, 1),
                           std::vector<int>(64, 3), {}, {-8}, std::vector<int>(64, 2)};
         s.vui = s.aspectInfo = true; s.aspectIdc = 1;
       }),
       1918, 1080, 1918, 1080},
      {"chroma_format_idc above 3 with a scaling matrix: eight lists",
       with([](Sps& s) {
         // Eight lists, because only the value 3 brings twelve. The deltas of -3 run 8, 5, 2, 255
         // and onwards without meeting 0 in 64 steps, so the list is read in full.
         s.chromaFormatIdc = 7;
         s.scalingMatrix = true;
         s.scalingLists = {{}, {}, {}, {}, {}, {}, std::vector<int>(64, 3), std::vector<int>(64, -3)};
         s.vui = s.aspectInfo = true; s.aspectIdc = 1;
       }),
       1920, 1080, 1920, 1080},
      {"picture order count type 1 with 255 offsets",
       with([](Sps& s) { s.pocType = 1; s.pocCycleCount = 255; }), 1920, 1080, 3, 4},
      {"picture order count type 2 has no fields",
       with([](Sps& s) { s.pocType = 2; s.vui = s.aspectInfo = true; s.aspectIdc = 14; }),
       1920, 1080, 7680, 3240},
      {"long codes across the cache",
       with([](Sps& s) { s.widthMbsMinus1 = (1u << 20) - 1; s.cropRight = 1u << 18; s.cropBottom = 0;
                         // 2^20 macroblocks are 16777216 columns, less 2^18 * 2 = 524288. Such a
                         // width needs a code of 41 bits, longer than one 32-bit read.
                         s.heightMapUnitsMinus1 = 2; s.cropping = true; }),
       16 * (1 << 20) - 2 * (1 << 18), 48, 3, 4},
  };
  for (const Case& c : cases) {
    const Bytes full = Cat({SpsNal(c.sps), kPps, kIdr});
    const Bytes frame = Exact(full, full.size());
    FrameInfo info = Preset(6);
    // The slice at the end of each frame ends the walk, which is why every case returns true.
    EXPECT_TRUE(ParseH264Sps(frame.data(), static_cast<int>(frame.size()), &info)) << c.what;
    EXPECT_EQ(info.width, c.width) << c.what;
    EXPECT_EQ(info.height, c.height) << c.what;
    EXPECT_EQ(info.aspectX, c.aspectX) << c.what;
    EXPECT_EQ(info.aspectY, c.aspectY) << c.what;
  }
}

TEST(ParseH264Sps, TooManyPictureOrderOffsetsStoreNothing) {
  Sps sps;
  sps.pocType = 1;
  // One more than the largest count accepted, which the 255 case above covers.
  sps.pocCycleCount = 256;
  const Bytes frame = Cat({SpsNal(sps), kPps, kIdr});
  FrameInfo info = Preset(6);
  // True says that the walk came to its end, not that a size was found. A caller has to look at
  // the record to learn whether anything was stored.
  EXPECT_TRUE(ParseH264Sps(frame.data(), static_cast<int>(frame.size()), &info));
  EXPECT_EQ(info.width, 11);
  EXPECT_EQ(info.height, 22);
  EXPECT_EQ(info.aspectX, 3);
}

TEST(ParseH264Sps, WalkOverNalUnits) {
  Sps first;
  first.vui = first.aspectInfo = true;
  first.aspectIdc = 1;
  Sps second;  // 1280x720 Main, aspect 4:3
  second.profileIdc = 77;
  second.widthMbsMinus1 = 79;
  second.heightMapUnitsMinus1 = 44;
  second.cropping = false;
  second.vui = second.aspectInfo = true;
  second.aspectIdc = 14;
  Sps forbidden = second;
  // The same unit type 7 with the forbidden bit set. Its contents differ from the first set, so
  // parsing it by mistake would show as 1280x720.
  forbidden.header = 0xE7;
  // The payload holds 00 00 03 01, where the 03 keeps the zeros and the 01 from forming a start
  // code. The scan must not find a unit there.
  const Bytes sei = {0x00, 0x00, 0x01, 0x06, 0x05, 0x02, 0x00, 0x00, 0x03, 0x01, 0x80};

  struct Case {
    const char* what;
    Bytes frame;
    bool result;
    int width, height, aspectX, aspectY;
  };
  // Size and ratio are stored as soon as a set is read, but the ratio is multiplied by the size
  // only when the walk finishes. A walk that runs out of data therefore returns false and leaves
  // 1:1 beside 1920x1080. Of several sets the last valid one counts: 4:3 at 1280x720 gives
  // 5120:2160.
  const Case cases[] = {
      {"parameter set alone: the data runs out", SpsNal(first), false, 1920, 1080, 1, 1},
      {"delimiter, then parameter set: finished at once", Cat({kAud, SpsNal(first)}), true, 1920, 1080,
       1920, 1080},
      {"delimiter after the parameter set: finished at the slice",
       Cat({SpsNal(first), kAud, kPps, kIdr}), true, 1920, 1080, 1920, 1080},
      {"delimiter after the parameter set, no slice", Cat({SpsNal(first), kAud}), false, 1920, 1080, 1, 1},
      {"supplemental information with an escape, then the set", Cat({sei, SpsNal(first), kIdr}), true,
       1920, 1080, 1920, 1080},
      {"the last of two parameter sets counts", Cat({SpsNal(first), SpsNal(second), kIdr}), true, 1280,
       720, 5120, 2160},
      {"a set without aspect keeps the earlier one's", Cat({SpsNal(first), SpsNal({}), kIdr}), true, 1920,
       1080, 1920, 1080},
      {"forbidden_zero_bit set: unit skipped", Cat({SpsNal(first), SpsNal(forbidden), kIdr}), true, 1920,
       1080, 1920, 1080},
      {"slice first: nothing read", Cat({kIdr, SpsNal(first)}), true, 11, 22, 3, 4},
      {"non-IDR slice ends the walk too", Cat({{0x00, 0x00, 0x01, 0x41, 0x9A}, SpsNal(first)}), true, 11,
       22, 3, 4},
      {"no start code at all", {0x67, 0x64, 0x00, 0x28, 0xAC, 0x00, 0x00, 0x03, 0x01}, false, 11, 22, 3, 4},
      {"start code as the last bytes", {0x00, 0x00, 0x00, 0x01}, false, 11, 22, 3, 4},
      {"delimiter as the last byte", {0x00, 0x00, 0x01, 0x09}, false, 11, 22, 3, 4},
  };
  for (const Case& c : cases) {
    const Bytes frame = Exact(c.frame, c.frame.size());
    FrameInfo info = Preset(6);
    EXPECT_EQ(ParseH264Sps(frame.data(), static_cast<int>(frame.size()), &info), c.result) << c.what;
    EXPECT_EQ(info.width, c.width) << c.what;
    EXPECT_EQ(info.height, c.height) << c.what;
    EXPECT_EQ(info.aspectX, c.aspectX) << c.what;
    EXPECT_EQ(info.aspectY, c.aspectY) << c.what;
  }
}

TEST(ParseH264Sps, EveryTruncationStaysInsideTheFrame) {
  // Scaling lists, VUI and an explicit ratio are all present, so cuts fall into each kind of
  // optional field as well as into the units behind the set.
  Sps sps;
  sps.scalingMatrix = true;
  sps.scalingLists = {std::vector<int>(16, 3), {}, {}, {}, {}, {}, std::vector<int>(64, 1), {}};
  sps.vui = sps.aspectInfo = true;
  sps.aspectIdc = 255;
  sps.sarWidth = 64;
  sps.sarHeight = 45;
  const Bytes full = Cat({SpsNal(sps), kPps, kIdr});
  // Index of the slice's header byte. The walk can recognise the slice only when that byte is
  // inside the frame, hence the result turns true at length sliceHeader + 1.
  const size_t sliceHeader = full.size() - kIdr.size() + 3;
  for (size_t n = 0; n <= full.size(); ++n) {
    const Bytes frame = Exact(full, n);
    FrameInfo info = Preset(6);
    // An empty vector may or may not return a null pointer, so length 0 passes null explicitly.
    const bool done = ParseH264Sps(frame.empty() ? nullptr : frame.data(), static_cast<int>(n), &info);
    EXPECT_EQ(done, n > sliceHeader) << "length " << n;
    if (done) {
      EXPECT_EQ(info.width, 1920);
      EXPECT_EQ(info.aspectX, 1228);  // 64 * 1920 / 100
      EXPECT_EQ(info.aspectY, 486);   // 45 * 1080 / 100
    }
  }
}

// ---------------------------------------------------------------------------
// JPEG frame headers.

TEST(ParseJpegSize, FindsTheStartOfFrame) {
  const Bytes app0 = {0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01,
                      0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  // Height stands before width: 0x01E0 is 480 and 0x0280 is 640. The length field announces 17
  // bytes, but the array stops after the width.
  const Bytes sof0 = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80};  // 480 x 640
  const Bytes soi = {0xFF, 0xD8};
  struct Case {
    const char* what;
    Bytes frame;
    int result, width, height;
  };
  // The parser needs a header only up to its width, not the whole segment. Sizes with the top bit
  // set, such as 0x8001 = 32769, would turn negative if read as signed 16-bit numbers. Where no
  // usable header is found, the result is 0 and the record keeps 11x22.
  const Case cases[] = {
      {"APP0 then baseline header", Cat({soi, app0, sof0, {0x03, 0x01, 0x22}}), 1, 640, 480},
      {"header ending at the frame's last byte", Cat({soi, app0, sof0}), 1, 640, 480},
      {"header one byte short", Cat({soi, app0, Bytes(sof0.begin(), sof0.end() - 1)}), 0, 11, 22},
      {"extended sequential (C1)", Cat({soi, {0xFF, 0xC1, 0x00, 0x11, 0x08, 0x00, 0x61, 0x00, 0xA1}}), 1,
       161, 97},
      {"sizes read unsigned", Cat({soi, {0xFF, 0xC0, 0x00, 0x11, 0x08, 0xFF, 0xF0, 0x80, 0x01}}), 1,
       32769, 65520},
      {"progressive (C2) only", Cat({soi, app0, {0xFF, 0xC2, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0}}),
       0, 11, 22},
      {"junk before the start of image", Cat({{0x00, 0xFF, 0x12, 0xFF}, soi, sof0}), 1, 640, 480},
      {"no start of image", Cat({app0, sof0}), 0, 11, 22},
      {"start of image within the last 8 bytes", Cat({Bytes(4, 0), soi, Bytes(6, 0)}), 0, 11, 22},
      {"byte other than FF where a marker belongs", Cat({soi, {0x00}, sof0}), 0, 11, 22},
      {"segment length past the end",
       Cat({soi, {0xFF, 0xE0, 0xFF, 0xFF}, Bytes(12, 0), sof0}), 0, 11, 22},
      {"frame of 8 bytes", {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x01}, 0, 11, 22},
      {"fill bytes before each marker", Cat({soi, {0xFF, 0xFF}, app0, {0xFF, 0xFF, 0xFF}, sof0}), 1, 640, 480},
      {"fill bytes before a progressive header",
       Cat({soi, {0xFF, 0xFF, 0xC2, 0x00, 0x11, 0x08, 0x01, 0xE0, 0x02, 0x80, 0}}), 0, 11, 22},
      {"fill bytes up to the end", Cat({soi, Bytes(24, 0xFF)}), 0, 11, 22},
  };
  for (const Case& c : cases) {
    const Bytes frame = Exact(c.frame, c.frame.size());
    FrameInfo info = Preset(8);
    EXPECT_EQ(ParseJpegSize(frame.data(), static_cast<int>(frame.size()), &info), c.result) << c.what;
    EXPECT_EQ(info.width, c.width) << c.what;
    EXPECT_EQ(info.height, c.height) << c.what;
    // The same frame through the key-frame test: it answers 1 even where no size was found, and
    // stores the same width as the direct call.
    FrameInfo viaTest = Preset(8);
    EXPECT_EQ(KeyFrameTest(frame.data(), static_cast<int>(frame.size()), &viaTest), 1) << c.what;
    EXPECT_EQ(viaTest.width, c.width) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Real encoder output: tests/fixtures/frames/, made by scripts/make-frame-fixtures,
// with ffprobe's sizes and sample aspect ratios in manifest.txt.

Bytes ReadFile(const std::string& path) {
  // A file that cannot be opened gives an empty result instead of an error, so the callers assert
  // that there is data.
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Fixture {
  // The kind selects the checks: h264-key, h264-delta or jpeg. The lead names what comes first in
  // an H.264 frame, and for a JPEG whether it is baseline. The sar is written as num:den, or
  // without a colon when the stream has none.
  std::string file, kind, lead, sar;
  int width = 0, height = 0;
};

std::vector<Fixture> Manifest() {
  std::ifstream in(testsupport::SourceDir() + "/tests/fixtures/frames/manifest.txt");
  std::vector<Fixture> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Fixture f;
    std::string w, h;
    fields >> f.file >> f.kind >> f.lead >> w >> h >> f.sar;
    // A dash leaves the size at 0. Other text has to start with a number, since std::stoi throws
    // if it does not.
    if (w != "-") f.width = std::stoi(w);
    if (h != "-") f.height = std::stoi(h);
    out.push_back(f);
  }
  return out;
}

// The display aspect this code hands on, from ffprobe's reduced sample aspect
// ratio: each term times the picture's side, both divided by 100 when either
// passes 10000 (so 1:1 at 1920x1080 is 1920:1080, not ffprobe's 16:9). The
// encoder writes reduced ratios, so ffprobe's reduction changes nothing. With
// no ratio in the stream (N/A) the caller's values stay.
void ExpectedAspect(const Fixture& f, int* x, int* y) {
  // Without a colon both terms become 0 and take the same way out as a ratio with a zero in it.
  const size_t colon = f.sar.find(':');
  const int num = colon == std::string::npos ? 0 : std::stoi(f.sar.substr(0, colon));
  const int den = colon == std::string::npos ? 0 : std::stoi(f.sar.substr(colon + 1));
  if (num == 0 || den == 0) {
    *x = 3;
    *y = 4;
    return;
  }
  *x = num * f.width;
  *y = den * f.height;
  // One large term is enough to divide both. 16:11 at 720x576 gives 11520 and 6336, stored as 115
  // and 63; the integer division drops the remainders.
  if (*x > 10000 || *y > 10000) {
    *x /= 100;
    *y /= 100;
  }
}

TEST(FrameFixtures, SizesAndAspectsMatchFfprobe) {
  const std::vector<Fixture> fixtures = Manifest();
  // A missing manifest yields an empty list, and the loop below would then pass without checking
  // anything.
  ASSERT_FALSE(fixtures.empty()) << "tests/fixtures/frames/manifest.txt missing";
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.file);
    const Bytes data = ReadFile(testsupport::SourceDir() + "/tests/fixtures/frames/" + f.file);
    ASSERT_FALSE(data.empty());
    const int n = static_cast<int>(data.size());
    if (f.kind == "h264-key") {
      int ax, ay;
      ExpectedAspect(f, &ax, &ay);
      // The direct call finds the parameter set behind a delimiter or supplemental information
      // too, so here the lead makes no difference.
      FrameInfo parsed = Preset(6);
      EXPECT_TRUE(ParseH264Sps(data.data(), n, &parsed));
      EXPECT_EQ(parsed.width, f.width);
      EXPECT_EQ(parsed.height, f.height);
      EXPECT_EQ(parsed.aspectX, ax);
      EXPECT_EQ(parsed.aspectY, ay);
      // Only a frame whose first unit is the parameter set counts as a key
      // frame of its own accord; after a delimiter or SEI it is one only when
      // the delivering module says so.
      FrameInfo tested = Preset(6);
      const int key = KeyFrameTest(data.data(), n, &tested);
      if (f.lead == "sps") {
        EXPECT_EQ(key, 1);
        EXPECT_EQ(tested.width, f.width);
        EXPECT_EQ(tested.height, f.height);
        EXPECT_EQ(tested.aspectX, ax);
        EXPECT_EQ(tested.aspectY, ay);
      } else {
        EXPECT_EQ(key, 0);
        EXPECT_EQ(tested.width, 11);
        FrameInfo marked = Preset(6, 1);
        EXPECT_EQ(KeyFrameTest(data.data(), n, &marked), 1);
        EXPECT_EQ(marked.width, f.width);
        EXPECT_EQ(marked.height, f.height);
        EXPECT_EQ(marked.aspectX, ax);
        EXPECT_EQ(marked.aspectY, ay);
      }
    } else if (f.kind == "h264-delta") {
      FrameInfo info = Preset(6);
      EXPECT_EQ(KeyFrameTest(data.data(), n, &info), 0);
      EXPECT_EQ(info.width, 11);
      EXPECT_EQ(info.aspectX, 3);
    } else if (f.kind == "jpeg") {
      FrameInfo parsed = Preset(8);
      // Other JPEG kinds must give 0 and keep the preset size, although they still count as key
      // frames below.
      const bool baseline = f.lead == "baseline";
      EXPECT_EQ(ParseJpegSize(data.data(), n, &parsed), baseline ? 1 : 0);
      EXPECT_EQ(parsed.width, baseline ? f.width : 11);
      EXPECT_EQ(parsed.height, baseline ? f.height : 22);
      FrameInfo tested = Preset(8);
      EXPECT_EQ(KeyFrameTest(data.data(), n, &tested), 1);
      EXPECT_EQ(tested.width, parsed.width);
    } else {
      // A misspelt kind in the manifest fails here instead of skipping its checks unnoticed.
      ADD_FAILURE() << "unknown kind " << f.kind;
    }
  }
}

// Every prefix of each fixture, cut anywhere in its first 1200 bytes (the headers
// sit there; past them only the scan runs), in a block of exactly that size so the
// sanitizers see a read past it. JPEG: every prefix is a key frame, and the size is
// either left as it was or is the whole frame's, the latter from the prefix that
// holds the start-of-frame header on. H.264 (marked as a key frame by the module):
// the mark stays; a delta frame stores no size; a key frame's parse that reaches a
// slice gives the whole frame's size and aspect, and does so within the cut and for
// every longer prefix. (After a delimiter the parse ends right after the parameter
// set, so there a cut parameter set may end it with meaningless values.)
TEST(FrameFixtures, EveryTruncatedFixtureStaysInside) {
  const std::vector<Fixture> fixtures = Manifest();
  ASSERT_FALSE(fixtures.empty()) << "tests/fixtures/frames/manifest.txt missing";
  for (const Fixture& f : fixtures) {
    SCOPED_TRACE(f.file);
    const Bytes data = ReadFile(testsupport::SourceDir() + "/tests/fixtures/frames/" + f.file);
    ASSERT_FALSE(data.empty());
    const int codec = f.kind == "jpeg" ? 8 : 6;
    const size_t upto = data.size() < 1200 ? data.size() : 1200;
    // H.264 records carry the module's mark 1, so the parameter set is parsed whatever unit comes
    // first. JPEG needs no mark.
    FrameInfo whole = Preset(codec, codec == 6 ? 1 : -1);
    KeyFrameTest(data.data(), static_cast<int>(data.size()), &whole);
    size_t firstSized = 0;  // shortest prefix that gave the whole frame's size
    size_t firstFull = 0;   // shortest prefix whose parse gave the whole frame's values
    for (size_t len = 1; len <= upto; ++len) {
      SCOPED_TRACE(len);
      const Bytes frame = Exact(data, len);
      const int n = static_cast<int>(len);
      FrameInfo info = Preset(codec, codec == 6 ? 1 : -1);
      const int key = KeyFrameTest(frame.data(), n, &info);
      if (f.kind == "jpeg") {
        EXPECT_EQ(key, 1);
        // Other JPEG kinds are never counted as sized, so for them the preset values must survive
        // at each length.
        const bool sized = f.lead == "baseline" && info.width == f.width && info.height == f.height;
        if (sized && firstSized == 0) firstSized = len;
        // Once one prefix has given the size, each longer one must give it too. Before that point
        // the record has to be untouched, so a half-read size is an error.
        if (firstSized != 0) {
          EXPECT_TRUE(sized) << "a longer prefix lost the size: " << info.width << "x" << info.height;
        } else {
          EXPECT_EQ(info.width, 11);
          EXPECT_EQ(info.height, 22);
        }
        continue;
      }
      EXPECT_EQ(key, 1);
      if (f.kind == "h264-delta") {
        EXPECT_EQ(info.width, 11);
        EXPECT_EQ(info.height, 22);
        EXPECT_EQ(info.aspectX, 3);
        continue;
      }
      FrameInfo parsed = Preset(6);
      const bool ended = ParseH264Sps(frame.data(), n, &parsed);
      // A finished walk is part of the condition, because an unfinished one may already hold the
      // right size beside a ratio not yet multiplied.
      const bool full = ended && parsed.width == f.width && parsed.height == f.height &&
                        parsed.aspectX == whole.aspectX && parsed.aspectY == whole.aspectY;
      if (firstFull != 0) {
        EXPECT_TRUE(full) << "a longer prefix lost the parse: " << parsed.width << "x" << parsed.height;
      } else if (ended && f.lead != "aud") {
        EXPECT_TRUE(full) << "ended at a slice with " << parsed.width << "x" << parsed.height << " aspect "
                          << parsed.aspectX << ":" << parsed.aspectY;
      }
      if (full && firstFull == 0) firstFull = len;
    }
    if (f.kind == "jpeg") {
      // Without this check a parser that never found a size would pass the loop above, as the
      // untouched record is accepted at every length.
      if (f.lead == "baseline") {
        EXPECT_NE(firstSized, 0u) << "no start-of-frame header in the cut";
      } else {
        EXPECT_EQ(firstSized, 0u);
      }
    }
    // Likewise for H.264: at least one prefix must have given the complete values, or the loop has
    // proved nothing about them.
    if (f.kind == "h264-key") {
      EXPECT_NE(firstFull, 0u) << "no slice in the cut";
    }
  }
}

}  // namespace

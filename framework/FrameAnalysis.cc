#include "framework/FrameAnalysis.h"

#include <cstring>

#include "framework/BitReader.h"

namespace {

// Codec numbers with a key-frame rule of their own.
constexpr int kCodecMpeg4 = 4;
constexpr int kCodecH264 = 6;
constexpr int kCodecJpeg = 8;
constexpr int kCodecFlagged = 10;  // key frames have bit 0x02 of byte 4 clear
constexpr int kCodecMpeg4Alt = 11;
constexpr int kCodecTaggedJpeg = 12;
constexpr int kCodecH265 = 14;

// H.264 nal_unit_type values the walk acts on.
constexpr int kNalSlice = 1;
constexpr int kNalIdrSlice = 5;
constexpr int kNalSps = 7;
constexpr int kNalAud = 9;

// Past this many offset_for_ref_frame codes a parameter set is not believed.
constexpr uint32_t kMaxRefFramesInPocCycle = 255;

// JPEG segment walks start at least this far before the frame's end, so a
// start-of-frame header found there always has its size bytes in the frame.
constexpr int kJpegTail = 8;

struct Ratio {
  uint16_t x, y;
};

// Sample aspect ratios for aspect_ratio_idc 0 to 16 (H.264 table E-1; 0 is
// "unspecified").
constexpr Ratio kSampleAspect[17] = {
    {0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11},  {40, 33}, {24, 11}, {20, 11}, {32, 11},
    {80, 33}, {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},   {3, 2},   {2, 1}};
constexpr uint32_t kExtendedSar = 255;

// Horizontal crop unit by chroma_format_idc.
constexpr uint32_t kCropUnitX[4] = {1, 2, 2, 1};

uint32_t Be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

bool StartsWith(const uint8_t* data, int length, const uint8_t* prefix, int n) {
  return length >= n && std::memcmp(data, prefix, n) == 0;
}

// Profiles whose parameter sets carry chroma_format_idc, bit depths and
// scaling matrices (H.264 7.3.2.1.1). 144 is the High 4:4:4 profile of the
// first edition; 244 its successor, which encoders write for 4:4:4 today.
bool HasChromaFields(uint32_t profileIdc) {
  switch (profileIdc) {
    case 44: case 83: case 86: case 100: case 110: case 118: case 122:
    case 128: case 134: case 135: case 138: case 139: case 144: case 244:
      return true;
    default:
      return false;
  }
}

// A scaling list is only skipped: delta_scale codes are read while the running
// scale is not 0, at most size of them.
void SkipScalingList(BitReader& br, int size) {
  uint32_t scale = 8;
  for (int j = 0; j < size && scale != 0; ++j) {
    const uint64_t k = br.ReadUe();
    // se(v) from ue(v): odd k -> (k + 1) / 2, even k -> -k / 2; only the low
    // 8 bits of the sum matter, so unsigned wrap-around is exact.
    const uint32_t delta = (k & 1) ? static_cast<uint32_t>((k + 1) / 2)
                                   : 0u - static_cast<uint32_t>(k / 2);
    scale = (scale + delta) & 0xFF;
  }
}

// Reads one sequence parameter set from just after its NAL header up to the
// aspect ratio, storing the picture size and the sample aspect. Answers false
// when the set is abandoned before anything was stored. aspectRead is set when
// an aspect_ratio_idc was read. Emulation-prevention bytes are not removed:
// the fields read here come before any run of zero bytes a real set has.
bool ReadSps(BitReader& br, FrameInfo* info, bool& aspectRead) {
  const uint32_t profileIdc = br.ReadBits(8);
  br.SkipBits(16);  // constraint_set flags, reserved bits, level_idc
  br.SkipUe();      // seq_parameter_set_id
  uint32_t chromaFormatIdc = 1;
  if (HasChromaFields(profileIdc)) {
    const uint32_t codedChromaFormatIdc = br.ReadUe();
    if (codedChromaFormatIdc == 3) br.SkipBits(1);  // separate_colour_plane_flag
    chromaFormatIdc = codedChromaFormatIdc > 3 ? 1 : codedChromaFormatIdc;
    br.SkipUe();      // bit_depth_luma_minus8
    br.SkipUe();      // bit_depth_chroma_minus8
    br.SkipBits(1);   // qpprime_y_zero_transform_bypass_flag
    if (br.ReadBit()) {  // seq_scaling_matrix_present_flag
      // Six 4x4 lists, then two 8x8 ones, or six for 4:4:4, where each colour
      // plane has its own pair. The value as coded decides, before a value
      // out of range is taken as 4:2:0.
      const int lists = codedChromaFormatIdc == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i)
        if (br.ReadBit()) SkipScalingList(br, i < 6 ? 16 : 64);  // seq_scaling_list_present_flag
    }
  }
  br.SkipUe();  // log2_max_frame_num_minus4
  const uint32_t picOrderCntType = br.ReadUe();
  if (picOrderCntType == 0) {
    br.SkipUe();  // log2_max_pic_order_cnt_lsb_minus4
  } else if (picOrderCntType == 1) {
    br.SkipBits(1);  // delta_pic_order_always_zero_flag
    br.SkipUe();     // offset_for_non_ref_pic
    br.SkipUe();     // offset_for_top_to_bottom_field
    const uint32_t cycle = br.ReadUe();  // num_ref_frames_in_pic_order_cnt_cycle
    if (cycle > kMaxRefFramesInPocCycle) return false;
    for (uint32_t i = 0; i < cycle; ++i) br.SkipUe();  // offset_for_ref_frame
  }
  br.SkipUe();     // max_num_ref_frames
  br.SkipBits(1);  // gaps_in_frame_num_value_allowed_flag
  const uint32_t picWidthInMbsMinus1 = br.ReadUe();
  const uint32_t picHeightInMapUnitsMinus1 = br.ReadUe();
  const uint32_t frameMbsOnlyFlag = br.ReadBit();
  if (!frameMbsOnlyFlag) br.SkipBits(1);  // mb_adaptive_frame_field_flag
  br.SkipBits(1);                         // direct_8x8_inference_flag
  uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (br.ReadBit()) {  // frame_cropping_flag
    cropLeft = br.ReadUe();
    cropRight = br.ReadUe();
    cropTop = br.ReadUe();
    cropBottom = br.ReadUe();
  }

  // Size first: it is stored even when the aspect ratio fields run out. Values
  // from a damaged set wrap around in 32 bits rather than overflow.
  const uint32_t fieldFactor = 2 - frameMbsOnlyFlag;
  const uint32_t cropUnitY = fieldFactor * (chromaFormatIdc == 1 ? 2 : 1);
  info->width = static_cast<int32_t>(16u * (picWidthInMbsMinus1 + 1) -
                                     kCropUnitX[chromaFormatIdc] * (cropLeft + cropRight));
  info->height = static_cast<int32_t>(16u * fieldFactor * (picHeightInMapUnitsMinus1 + 1) -
                                      cropUnitY * (cropTop + cropBottom));

  if (br.ReadBit() && br.ReadBit()) {  // vui_parameters_present_flag, aspect_ratio_info_present_flag
    const uint32_t aspectRatioIdc = br.ReadBits(8);
    Ratio sar{0, 0};
    if (aspectRatioIdc == kExtendedSar) {
      sar.x = static_cast<uint16_t>(br.ReadBits(16));  // sar_width
      sar.y = static_cast<uint16_t>(br.ReadBits(16));  // sar_height
    } else if (aspectRatioIdc < 17) {
      sar = kSampleAspect[aspectRatioIdc];
    }  // reserved values: 0:0
    info->aspectX = sar.x;
    info->aspectY = sar.y;
    aspectRead = true;
  }
  return true;
}

// Turns the stored sample aspect into the display aspect: each term times the
// picture's side, both divided by 100 when either passes 10000.
void FinishAspect(FrameInfo* info, bool aspectRead) {
  if (!aspectRead || info->aspectX == 0 || info->aspectY == 0) return;
  // 32-bit arithmetic; computed unsigned so damaged sizes wrap instead of overflowing.
  int32_t x = static_cast<int32_t>(uint32_t{info->aspectX} * static_cast<uint32_t>(info->width));
  int32_t y = static_cast<int32_t>(uint32_t{info->aspectY} * static_cast<uint32_t>(info->height));
  if (x > 10000 || y > 10000) {
    x /= 100;
    y /= 100;
  }
  info->aspectX = static_cast<uint16_t>(x);
  info->aspectY = static_cast<uint16_t>(y);
}

// The NAL header byte of the first start code (00 00 01, or 00 00 00 01) that
// begins at p or later, or end when there is none. A start code is told by its
// 01 byte with two zero bytes before it, so only bytes from p on are looked at;
// the escape 00 00 03 can never be part of one.
const uint8_t* NextNalHeader(const uint8_t* p, const uint8_t* end) {
  if (end - p < 3) return end;
  const uint8_t* q = p + 2;
  while (q < end) {
    q = static_cast<const uint8_t*>(std::memchr(q, 0x01, end - q));
    if (q == nullptr) return end;
    if (q[-1] == 0 && q[-2] == 0) return q + 1;
    ++q;
  }
  return end;
}

// Codec 12: leading APP0 and comment segments may carry the key-frame tag;
// otherwise the frame is a key frame when a quantisation table follows them.
int TaggedJpegKeyFrame(const uint8_t* data, int length) {
  static constexpr uint8_t kTag[7] = {'#', ':', 'M', '1', 'I', 'M', 'G'};
  long long p = 2;  // the first two bytes stand for the start-of-image marker
  while (p + 4 + 7 <= length && data[p] == 0xFF && (data[p + 1] == 0xE0 || data[p + 1] == 0xFE)) {
    if (std::memcmp(data + p + 4, kTag, sizeof kTag) == 0) return 1;
    p += 2 + Be16(data + p + 2);
  }
  return (p + 2 <= length && data[p] == 0xFF && data[p + 1] == 0xDB) ? 1 : 0;
}

int Mpeg4KeyFrame(const uint8_t* data, int length) {
  static constexpr uint8_t kVos[4] = {0, 0, 1, 0xB0};  // visual object sequence
  static constexpr uint8_t kVo[4] = {0, 0, 1, 0x01};   // video object
  static constexpr uint8_t kVol[4] = {0, 0, 1, 0x20};  // video object layer
  return StartsWith(data, length, kVos, 4) || StartsWith(data, length, kVo, 4) ||
         StartsWith(data, length, kVol, 4);
}

int H265KeyFrame(const uint8_t* data, int length) {
  static constexpr uint8_t kStart4[4] = {0, 0, 0, 1};
  if (length < 5 || !StartsWith(data, length, kStart4, 4)) return 0;
  const int type = data[4] & 0x7E;  // nal_unit_type << 1
  return (type == 0x26 || type == 0x28) ? 1 : 0;  // IDR_W_RADL, IDR_N_LP
}

int H264KeyFrame(const uint8_t* data, int length, FrameInfo* info) {
  static constexpr uint8_t kStart4[4] = {0, 0, 0, 1};
  static constexpr uint8_t kStart3[3] = {0, 0, 1};
  if (info->keyFrame == -1) {
    int header = -1;
    if (length >= 5 && StartsWith(data, length, kStart4, 4)) {
      header = data[4];
    } else if (length >= 4 && StartsWith(data, length, kStart3, 3)) {
      header = data[3];
    }
    // nal_unit_type 5 (IDR slice) or 7 (parameter set), whatever nal_ref_idc is.
    if (header >= 0) info->keyFrame = (header & 0x1D) == 5 ? 1 : 0;
  }
  if (info->keyFrame == 1) ParseH264Sps(data, length, info);
  return info->keyFrame;
}

}  // namespace

bool ParseH264Sps(const uint8_t* data, int length, FrameInfo* info) {
  if (data == nullptr || length <= 0) return false;
  const uint8_t* const end = data + length;
  const uint8_t* p = data;
  bool delimiterSeen = false;
  bool aspectRead = false;
  for (;;) {
    const uint8_t* nal = NextNalHeader(p, end);
    if (nal == end) return false;
    const uint8_t header = *nal;
    p = nal + 1;
    if (header & 0x80) continue;  // forbidden_zero_bit set: skip the unit
    switch (header & 0x1F) {
      case kNalAud:
        delimiterSeen = true;
        if (p < end) ++p;  // primary_pic_type and the rest of its byte
        break;
      case kNalSps: {
        BitReader br(p, static_cast<int>(end - p));
        const bool stored = ReadSps(br, info, aspectRead);
        if (stored && delimiterSeen) {
          FinishAspect(info, aspectRead);
          return true;
        }
        // Go on at the byte boundary after the last bit read.
        p = br.m_bitsLeft > 0 ? br.m_end - (br.m_bitsLeft >> 3) : end;
        break;
      }
      case kNalSlice:
      case kNalIdrSlice:
        FinishAspect(info, aspectRead);
        return true;
      default:
        break;
    }
  }
}

int ParseJpegSize(const uint8_t* data, int length, FrameInfo* info) {
  if (data == nullptr) return 0;
  const long long limit = static_cast<long long>(length) - kJpegTail;
  if (limit <= 0) return 0;
  // Start of image: the first FF D8 below limit.
  const uint8_t* soi = data;
  for (;;) {
    soi = static_cast<const uint8_t*>(std::memchr(soi, 0xFF, data + limit - soi));
    if (soi == nullptr) return 0;
    if (soi[1] == 0xD8) break;
    if (++soi >= data + limit) return 0;
  }
  long long p = soi - data + 2;
  for (;;) {
    if (p >= limit || data[p] != 0xFF) return 0;
    // Any marker may be preceded by fill bytes FF: the marker is the first
    // byte after the run that is not FF.
    while (data[p + 1] == 0xFF)
      if (++p >= limit) return 0;
    const uint8_t marker = data[p + 1];
    if (marker == 0xC0 || marker == 0xC1) {  // baseline / extended sequential start of frame
      info->height = static_cast<int32_t>(Be16(data + p + 5));
      info->width = static_cast<int32_t>(Be16(data + p + 7));
      return 1;
    }
    p += 2;
    if (p >= limit) return 0;
    p += Be16(data + p);  // segment length, counting its own two bytes
  }
}

int KeyFrameTest(const uint8_t* data, int length, FrameInfo* info) {
  if (data == nullptr || length <= 0) return 0;
  switch (info->codec) {
    case kCodecMpeg4:
    case kCodecMpeg4Alt:
      return Mpeg4KeyFrame(data, length);
    case kCodecH264:
      return H264KeyFrame(data, length, info);
    case kCodecJpeg:
      ParseJpegSize(data, length, info);
      return 1;
    case kCodecFlagged:
      return (length >= 5 && (data[4] & 0x02) == 0) ? 1 : 0;
    case kCodecTaggedJpeg:
      return TaggedJpegKeyFrame(data, length);
    case kCodecH265:
      return H265KeyFrame(data, length);
    default:
      return 0;
  }
}

#pragma once
// The Evolution-family analytics metadata stream: XML text that the metadata
// channel's protocol module hands over in chunks. Chunks are collected in a fixed
// buffer; each complete message ("...</tt:Event></tt:MetaDataStream>") is cut out and
// read for a motion level (its histogram attribute) and motion boxes
// ("<oncam:BoundingBox" elements with left, top, right and bottom as fractions of
// the picture).
//
// These routines only look at bytes in [begin, limit): the held text and the
// message views passed in; nothing is read or written outside the buffer.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "framework/ombrix_mtd/MotionBox.h"

// Bytes of the collecting buffer: at most 10239 bytes of text and a zero byte.
constexpr uint32_t kEvoMetadataBufferSize = 10240;

// Motion boxes are in 1/10000 of the picture, the coordinate range of the
// Evolution family's metadata writer.
constexpr float kEvoBoxScale = 10000.0f;

// Appends one chunk behind the held text and keeps a zero byte after it. When the
// chunk would not fit behind the held text (fill + length reaches the buffer size)
// the held text is dropped first, so a message split across that point is lost.
// A chunk that cannot fit even into the empty buffer (length of the buffer size or
// more, negative, or null data) is dropped whole. Returns false when it was dropped.
// REQUIRES: buffer.size() == kEvoMetadataBufferSize, fill < kEvoMetadataBufferSize.
bool AppendEvoMetadataChunk(std::vector<char>& buffer, uint32_t& fill, const uint8_t* data,
                            int length);

// Where one scan of the held text ended.
enum class EvoScanEnd {
  kConsumed,    // messages cut out; what followed the last one is kept
  kIncomplete,  // a message end without a notification after the scan position:
                // nothing consumed, the buffer is left as it was
};

// Scans the held text for complete messages and calls onMessage(message) for each,
// in order, where message runs from the message's "<wsnt:NotificationMessage>" to
// the end of the held text. Then moves what follows the last message end to the
// start of the buffer (unless the scan ended kIncomplete).
// REQUIRES: as for AppendEvoMetadataChunk.
template <class OnMessage>
EvoScanEnd ScanEvoMetadata(std::vector<char>& buffer, uint32_t& fill, OnMessage&& onMessage);

// Reads one message: the motion level from its histogram attribute and, when the
// level is above 0, the motion boxes in document order. Returns false when the
// message has no histogram attribute (nothing is to be reported); otherwise level
// and boxes are set (level 0 and no boxes for an unusable value).
bool ParseEvoMetadataMessage(std::string_view message, int& level, std::vector<MotionBox>& boxes);

// ---- Implementation of the template ----

namespace evo_metadata_detail {
inline constexpr std::string_view kMessageEnd = "</tt:Event></tt:MetaDataStream";  // 30 characters
inline constexpr std::string_view kMessageEndClosed = "</tt:Event></tt:MetaDataStream>";
inline constexpr std::string_view kNotification = "<wsnt:NotificationMessage>";
void KeepFrom(std::vector<char>& buffer, uint32_t& fill, size_t from);
}  // namespace evo_metadata_detail

template <class OnMessage>
EvoScanEnd ScanEvoMetadata(std::vector<char>& buffer, uint32_t& fill, OnMessage&& onMessage) {
  using namespace evo_metadata_detail;
  const std::string_view held(buffer.data(), fill);
  size_t scan = 0;
  size_t end = held.find(kMessageEnd);
  while (end != std::string_view::npos) {
    const size_t note = held.find(kNotification, scan);
    if (note == std::string_view::npos) return EvoScanEnd::kIncomplete;
    onMessage(held.substr(note));
    // Past the end text and its closing bracket, never past the held text.
    scan = end + kMessageEndClosed.size();
    if (scan > held.size()) scan = held.size();
    end = held.find(kMessageEndClosed, scan);
  }
  KeepFrom(buffer, fill, scan);
  return EvoScanEnd::kConsumed;
}

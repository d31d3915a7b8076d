#include "grandeye/EvoMetadata.h"

#include <cmath>
#include <cstring>

#include "grandeye/ScanfFloat.h"

namespace {

constexpr std::string_view kHistogramCapital = "Histogram=";   // the quote after it is skipped
constexpr std::string_view kHistogramQuoted = "histogram=\"";
constexpr size_t kHistogramValueOffset = 11;
constexpr std::string_view kBoundingBox = "<oncam:BoundingBox";

// Numeric values are read from a 16-byte field: 15 characters at most.
constexpr size_t kValueField = 16;

// Products far outside anything a fraction of the picture gives are held here, so
// the conversion to int stays defined for any number the camera writes.
constexpr float kProductLimit = 1.0e9f;

// Reads value as "%f" does into f, in the "C" locale whatever locale the host
// process runs in (the camera writes a decimal point). A value that is not a
// number leaves f as it was (one float serves all reads of a message).
void ReadFloat(std::string_view value, float& f) { ScanfFloat(value, f); }

// Truncates toward zero; NaN gives 0.
int TruncateProduct(float product) {
  if (std::isnan(product)) return 0;
  if (product > kProductLimit) product = kProductLimit;
  if (product < -kProductLimit) product = -kProductLimit;
  return static_cast<int>(product);
}

// The value of an attribute found at valueStart: up to the next double quote, usable
// when that quote exists and the value is shorter than the field.
bool AttributeValue(std::string_view message, size_t valueStart, std::string_view& value) {
  if (valueStart > message.size()) return false;
  const size_t quote = message.find('"', valueStart);
  if (quote == std::string_view::npos) return false;
  const size_t n = quote - valueStart;
  if (n >= kValueField) return false;
  value = message.substr(valueStart, n);
  return true;
}

int16_t Low16(int v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned>(v) & 0xffffu)); }

}  // namespace

bool AppendEvoMetadataChunk(std::vector<char>& buffer, uint32_t& fill, const uint8_t* data,
                            int length) {
  if (length < 0 || (data == nullptr && length > 0)) return false;
  const uint32_t n = static_cast<uint32_t>(length);
  if (n >= kEvoMetadataBufferSize) {
    // Too big for the empty buffer; the held text would have made way for it, so
    // it goes as well.
    fill = 0;
    buffer[0] = '\0';
    return false;
  }
  if (fill + n >= kEvoMetadataBufferSize) fill = 0;
  if (n > 0) std::memcpy(buffer.data() + fill, data, n);
  fill += n;
  buffer[fill] = '\0';
  return true;
}

void evo_metadata_detail::KeepFrom(std::vector<char>& buffer, uint32_t& fill, size_t from) {
  if (from == 0) return;
  if (from > fill) from = fill;
  const size_t rest = fill - from;
  std::memmove(buffer.data(), buffer.data() + from, rest);
  fill = static_cast<uint32_t>(rest);
  buffer[fill] = '\0';
}

bool ParseEvoMetadataMessage(std::string_view message, int& level, std::vector<MotionBox>& boxes) {
  boxes.clear();
  level = 0;
  size_t found = message.find(kHistogramCapital);
  if (found == std::string_view::npos) found = message.find(kHistogramQuoted);
  if (found == std::string_view::npos) return false;

  float f = 0.0f;
  std::string_view value;
  if (!AttributeValue(message, found + kHistogramValueOffset, value)) return true;  // level 0
  ReadFloat(value, f);
  const float percent = f * 100.0f;  // single precision, as the camera's scale
  level = TruncateProduct(percent);
  if (f > 0.0f) ++level;  // any motion at all reads as at least 1
  if (level <= 0) return true;

  // Box values start at 0 for the message; a value that cannot be read keeps the
  // one before it.
  int coords[4] = {0, 0, 0, 0};
  static constexpr std::string_view kNames[4] = {"left=\"", "top=\"", "right=\"", "bottom=\""};
  size_t anchor = message.find(kBoundingBox);
  while (anchor != std::string_view::npos) {
    size_t bottomValue = 0;
    for (int i = 0; i < 4; ++i) {
      // Each attribute is searched from the anchor, not from the one before.
      const size_t at = message.find(kNames[i], anchor);
      if (at == std::string_view::npos) return true;  // ends the collection
      const size_t start = at + kNames[i].size();
      if (AttributeValue(message, start, value)) {
        ReadFloat(value, f);
        coords[i] = TruncateProduct(f * kEvoBoxScale);
      }
      bottomValue = start;
    }
    boxes.push_back(MotionBox{Low16(coords[0]), Low16(coords[1]), Low16(coords[2]), Low16(coords[3])});
    anchor = message.find(kBoundingBox, bottomValue);
  }
  return true;
}

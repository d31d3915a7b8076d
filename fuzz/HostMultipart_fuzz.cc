// The stand-in host's multipart/x-mixed-replace reader over a stream fed in pieces
// the input chooses, each piece in a buffer of exactly its size. Checks: no read or
// write outside a buffer (ASan), every delivered part lies within the bytes fed (a
// run of them, in order, after the previous part), no part is over the reader's
// limit, and nothing is taken once the reader has said it is broken or finished.
//
// Input: byte 0 the boundary's length (low 4 bits, 0: "frame"); byte 1 bit 0 a
// small part limit (64 bytes) instead of the default; then the boundary's bytes;
// then pieces, each a length byte (0: the rest of the input in pieces of 1) and
// that many bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/MultipartReader.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t boundaryLength = data[0] & 15;
  const bool smallLimit = data[1] & 1;
  size_t at = 2;
  if (size - at < boundaryLength) return 0;
  const std::string boundary =
      boundaryLength == 0 ? std::string("frame") : std::string(reinterpret_cast<const char*>(data + at), boundaryLength);
  at += boundaryLength;
  const size_t maxPart = smallLimit ? 64 : host::MultipartReader::kDefaultMaxPartBytes;

  std::vector<std::string> pieces;
  while (at < size) {
    const size_t n = data[at++];
    if (n == 0) {
      for (; at < size; ++at) pieces.emplace_back(1, static_cast<char>(data[at]));
      break;
    }
    const size_t take = n < size - at ? n : size - at;
    pieces.emplace_back(reinterpret_cast<const char*>(data + at), take);
    at += take;
  }

  std::string fed;       // every byte fed so far
  size_t afterLast = 0;  // where the previous part ended in fed
  size_t parts = 0;
  host::MultipartReader reader(
      boundary,
      [&](const std::string&, const uint8_t* body, size_t length) {
        Check(length <= maxPart);
        if (length > 0) {
          // The part must be bytes of the stream that came after the previous part.
          Check(body != nullptr);
          const size_t from = fed.find(std::string(reinterpret_cast<const char*>(body), length), afterLast);
          Check(from != std::string::npos);
          afterLast = from + length;
        }
        ++parts;
      },
      maxPart);

  bool open = true;
  for (const std::string& piece : pieces) {
    std::vector<uint8_t> exact(piece.begin(), piece.end());
    const bool wasOpen = !reader.Broken() && !reader.Finished();
    fed += piece;
    const bool result = reader.Feed(exact.empty() ? nullptr : exact.data(), exact.size());
    if (!wasOpen) Check(!result);
    if (result) Check(!reader.Broken() && !reader.Finished());
    else Check(reader.Broken() || reader.Finished());
    if (!open) Check(!result);
    open = result;
    Check(reader.PartsRead() == parts);
  }
  return 0;
}

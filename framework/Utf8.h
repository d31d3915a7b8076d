#pragma once
// UTF-8 sequences in texts from cameras, which may hold any bytes (a camera
// name set in Latin-1, a value cut in the middle of a character).
//
// Utf8Sequence only looks at the bytes in [p, limit).

#include <cstddef>
#include <cstdint>

// Length (1 to 4) of the valid UTF-8 sequence that starts at p, with its code
// point in *codePoint; 0 when the bytes there are no valid UTF-8: a byte that
// cannot start a sequence (0x80-0xBF, 0xC0, 0xC1, 0xF5-0xFF), a sequence cut
// short by a byte that does not continue it or by the limit, an overlong form,
// a surrogate (U+D800-U+DFFF) or a value past U+10FFFF. REQUIRES: p < limit.
inline size_t Utf8Sequence(const unsigned char* p, const unsigned char* limit, uint32_t* codePoint) {
  const unsigned char c = p[0];
  size_t n;
  uint32_t cp;
  if (c < 0x80) {
    *codePoint = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(limit - p) < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  *codePoint = cp;
  return n;
}

#include "kx410.h"

#include <cstddef>
#include <new>

extern "C" char* base64Encode(const char* data, unsigned length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (data == nullptr && length != 0) return nullptr;
  // 64-bit counts throughout: for lengths near 2^32 neither the output size nor the
  // input index may wrap.
  const size_t inLen = length;
  const size_t outLen = 4 * ((inLen + 2) / 3);
  char* out = new (std::nothrow) char[outLen + 1];
  if (out == nullptr) return nullptr;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  size_t o = 0;
  size_t i = 0;
  for (; inLen - i >= 3; i += 3) {
    const unsigned v = (unsigned(in[i]) << 16) | (unsigned(in[i + 1]) << 8) | unsigned(in[i + 2]);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  const size_t tail = inLen - i;  // 0, 1 or 2 bytes left: padded to a full group
  if (tail != 0) {
    unsigned v = unsigned(in[i]) << 16;
    if (tail == 2) v |= unsigned(in[i + 1]) << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = tail == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return out;
}

extern "C" void KX410_Delete(char* text, bool /*isArray*/) {
  // base64Encode only ever hands out arrays, so both forms free one.
  delete[] text;
}

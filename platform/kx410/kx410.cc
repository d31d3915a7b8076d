#include "kx410.h"

#include <new>

extern "C" char* base64Encode(const char* data, unsigned length) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (data == nullptr && length != 0) return nullptr;
  const unsigned long long outLen = 4ull * ((length + 2ull) / 3ull);
  char* out = new (std::nothrow) char[outLen + 1];
  if (out == nullptr) return nullptr;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
  unsigned long long o = 0;
  unsigned i = 0;
  for (; i + 2 < length; i += 3) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (i < length) {
    unsigned v = in[i] << 16;
    if (i + 1 < length) v |= in[i + 1] << 8;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = (i + 1 < length) ? kAlphabet[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  out[o] = '\0';
  return out;
}

extern "C" void KX410_Delete(char* text, bool isArray) {
  if (isArray) delete[] text;
  else delete[] text;  // base64Encode only ever hands out arrays
}

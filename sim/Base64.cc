/*
 * Turns Base64 text back into bytes, shifting six bits per character into an accumulator and
 * taking a byte out whenever eight are ready.
 */
#include "sim/Base64.h"

namespace camsim {

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool Base64Decode(const std::string& in, std::string& out) {
  out.clear();
  size_t n = in.size();
  while (n > 0 && in[n - 1] == '=') --n;
  // One character beyond a multiple of four carries 6 bits, too few for a byte.
  if (in.size() - n > 2 || n % 4 == 1) return false;
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    const int v = Sextet(in[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

}  // namespace camsim

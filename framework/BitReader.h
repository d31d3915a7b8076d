#pragma once
// Most-significant-bit-first reader over a frame's bytes, used to read H.264
// parameter sets in place.
//
// The reader only loads bytes in [data, data + length): positions past the end
// read as 0 bits. Every consumed bit decrements m_bitsLeft, so it goes negative
// once reads have passed the end; callers check it instead of every read.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct BitReader {
  const uint8_t* m_data;  // next byte of the frame to load into the cache
  int m_bitsInCache;      // unread bits in m_cache
  int m_bitsLeft;         // bits not consumed yet (cached or not); < 0 after over-reads
  uint64_t m_cache;       // the next bit to read is bit m_bitsInCache - 1
  const uint8_t* m_end;   // one past the frame's last byte: loads stop here

  // m_bitsLeft counts bits in an int; longer ranges are read as their first
  // kMaxBytes bytes. No parameter set comes near that.
  static constexpr int kMaxBytes = INT_MAX / 8 - (1 << 16);

  // Entry n is 2^n - 1.
  static constexpr uint32_t kMasks[33] = {
      0x0,        0x1,        0x3,        0x7,        0xF,        0x1F,       0x3F,
      0x7F,       0xFF,       0x1FF,      0x3FF,      0x7FF,      0xFFF,      0x1FFF,
      0x3FFF,     0x7FFF,     0xFFFF,     0x1FFFF,    0x3FFFF,    0x7FFFF,    0xFFFFF,
      0x1FFFFF,   0x3FFFFF,   0x7FFFFF,   0xFFFFFF,   0x1FFFFFF,  0x3FFFFFF,  0x7FFFFFF,
      0xFFFFFFF,  0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};

  // REQUIRES: data points to length readable bytes (length >= 0).
  BitReader(const uint8_t* data, int length)
      : m_data(data),
        m_bitsInCache(0),
        m_bitsLeft(8 * (length < kMaxBytes ? length : kMaxBytes)),
        m_cache(0),
        m_end(data + (length < kMaxBytes ? length : kMaxBytes)) {}

  // Keeps the cached bits and appends the next 32 (missing bytes read as 0).
  // REQUIRES: m_bitsInCache <= 32.
  void Refill32() {
    uint32_t word = 0;
    const std::ptrdiff_t avail = m_end - m_data;
    if (avail >= 4) {
      std::memcpy(&word, m_data, 4);
      word = __builtin_bswap32(word);
      m_data += 4;
    } else {
      for (std::ptrdiff_t i = 0; i < avail; ++i) word |= uint32_t{m_data[i]} << (24 - 8 * i);
      m_data += avail;
    }
    m_cache = (m_cache << 32) | word;
    m_bitsInCache += 32;
  }

  // Replaces the cache with the next 64 bits (missing bytes read as 0).
  void Fill64() {
    uint64_t word = 0;
    const std::ptrdiff_t avail = m_end - m_data;
    if (avail >= 8) {
      std::memcpy(&word, m_data, 8);
      word = __builtin_bswap64(word);
      m_data += 8;
    } else {
      for (std::ptrdiff_t i = 0; i < avail; ++i) word |= uint64_t{m_data[i]} << (56 - 8 * i);
      m_data += avail;
    }
    m_cache = word;
    m_bitsInCache = 64;
  }

  uint32_t ReadBit() {
    uint32_t bit;
    if (m_bitsInCache > 1) {
      --m_bitsInCache;
      bit = static_cast<uint32_t>(m_cache >> m_bitsInCache) & 1;
    } else if (m_bitsInCache == 1) {
      bit = static_cast<uint32_t>(m_cache) & 1;
      Fill64();
    } else {
      Fill64();
      --m_bitsInCache;
      bit = static_cast<uint32_t>(m_cache >> 63);
    }
    --m_bitsLeft;
    return bit;
  }

  // The next n bits (1 to 32), first bit most significant.
  uint32_t ReadBits(int n) {
    if (m_bitsInCache < n) Refill32();
    uint32_t value;
    if (m_bitsInCache > n) {
      m_bitsInCache -= n;
      value = static_cast<uint32_t>(m_cache >> m_bitsInCache) & kMasks[n];
    } else {
      value = static_cast<uint32_t>(m_cache) & kMasks[n];
      Fill64();
    }
    m_bitsLeft -= n;
    return value;
  }

  void SkipBits(int n) { ReadBits(n); }

  // One unsigned Exp-Golomb code ue(v). A code with 32 or more leading zero
  // bits is not valid H.264; the reader consumes 32 zero bits and answers
  // 0xFFFFFFFF, a value no valid code has.
  uint32_t ReadUe() {
    const int k = UeLength();
    if (k == 0) {
      Take(32);
      return 0xFFFFFFFFu;
    }
    // The code's 2k - 1 bits read as a number are 2^(k-1) + v: the value plus one.
    return static_cast<uint32_t>(Take(2 * k - 1) - 1);
  }

  void SkipUe() {
    const int k = UeLength();
    Take(k == 0 ? 32 : 2 * k - 1);
  }

 private:
  // The smallest k (1 to 32) for which the next k bits are not all zero, or 0
  // when the next 32 bits are all zero. Tests ever wider masks on the cached
  // bits, so no byte is fetched on its own.
  int UeLength() {
    if (m_bitsInCache < 32) Refill32();
    // The next bits, aligned to bit 63 (at least 32 of them are cached).
    const uint64_t window = m_cache << (64 - m_bitsInCache);
    uint64_t mask = uint64_t{1} << 63;
    for (int k = 1; k <= 32; ++k) {
      if (window & mask) return k;
      mask |= mask >> 1;
    }
    return 0;
  }

  // Consumes n bits (1 to 63) and answers them, first bit most significant.
  // When the cache holds fewer, its bits are consumed, Fill64 runs and the
  // rest comes from the new cache.
  uint64_t Take(int n) {
    m_bitsLeft -= n;
    if (n < m_bitsInCache) {
      m_bitsInCache -= n;
      return (m_cache >> m_bitsInCache) & ((uint64_t{1} << n) - 1);
    }
    // Here m_bitsInCache <= n <= 63.
    const int rest = n - m_bitsInCache;
    const uint64_t high = m_cache & ((uint64_t{1} << m_bitsInCache) - 1);
    Fill64();
    if (rest == 0) return high;
    m_bitsInCache -= rest;
    return (high << rest) | (m_cache >> m_bitsInCache);
  }
};

// Arbitrary answer datagrams (0 to 1100 bytes) through the answer parser, once from
// 255.255.255.255 (the longest address text) and once from a source address taken
// from the input's first four bytes: nothing is written outside the record or outside
// the fields an answer may fill, every text ends with a zero inside its field, and the
// address field names the source address.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

#include "discovery/AnswerParser.h"
#include "discovery/DeviceDesc.h"

namespace {

constexpr std::size_t kMaxInput = 1100;
constexpr std::size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xC3;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Terminated(const char* field, std::size_t width) { return std::memchr(field, '\0', width) != nullptr; }

// Byte ranges [begin, end) that an answer may write.
struct Range { std::size_t begin, end; };
constexpr Range kWritable[] = {
    {0, 208},         // vendor, model, modelId, subModelId
    {308, 1650},      // softwareVersion, host int, cameraName, discName, webPort
    {1654, 1658},     // host int
    {1662, 1962},     // element 0: macAddress, address
    {1966, 1970},     // element 0: host int
    {12894, 12895},   // "EVO" flag byte
};

// The fresh record with the writable bytes blanked, and a mask to blank them.
struct Baseline {
  unsigned char bytes[sizeof(DeviceDesc)];
  unsigned char keep[sizeof(DeviceDesc)];
  Baseline() {
    const DeviceDesc fresh;
    std::memcpy(bytes, &fresh, sizeof bytes);
    std::memset(keep, 0xFF, sizeof keep);
    for (const Range& r : kWritable) std::memset(keep + r.begin, 0, r.end - r.begin);
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] &= keep[i];
  }
};

void ParseFrom(const uint8_t* data, size_t size, uint32_t source) {
  alignas(8) static unsigned char storage[kGuard + sizeof(DeviceDesc) + kGuard];
  std::memset(storage, kGuardByte, sizeof storage);
  DeviceDesc* desc = new (storage + kGuard) DeviceDesc;
  static const Baseline baseline;

  const bool reported = ParseAnswer(std::string_view(reinterpret_cast<const char*>(data), size), source, *desc);

  for (std::size_t i = 0; i < kGuard; ++i) {
    Check(storage[i] == kGuardByte);
    Check(storage[kGuard + sizeof(DeviceDesc) + i] == kGuardByte);
  }
  // Every byte outside the writable ranges is as the constructor left it.
  unsigned char masked[sizeof(DeviceDesc)];
  const auto* now = reinterpret_cast<const unsigned char*>(desc);
  for (std::size_t i = 0; i < sizeof masked; ++i) masked[i] = now[i] & baseline.keep[i];
  Check(std::memcmp(masked, baseline.bytes, sizeof masked) == 0);

  Check(Terminated(desc->vendor, sizeof desc->vendor));
  Check(Terminated(desc->model, sizeof desc->model));
  Check(Terminated(desc->softwareVersion, sizeof desc->softwareVersion));
  Check(Terminated(desc->cameraName, sizeof desc->cameraName));
  Check(Terminated(desc->discName, sizeof desc->discName));
  Check(Terminated(desc->interfaces[0].macAddress, sizeof desc->interfaces[0].macAddress));
  Check(Terminated(desc->interfaces[0].address, sizeof desc->interfaces[0].address));
  if (reported) {
    Check(std::strcmp(desc->vendor, "Oncam") == 0);
    Check(std::strcmp(desc->discName, "Tessaro") == 0);
    Check(std::strstr(desc->cameraName, "C-") == nullptr);
  }
  const int32_t id = desc->modelId, sub = desc->subModelId;
  Check((id == -1 && sub == -1) || (id == 2 && sub == 2) || (id == 1 && sub >= 2 && sub <= 4));
  if (reported) {
    char dotted[20];
    std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u/", source >> 24, (source >> 16) & 0xFFu, (source >> 8) & 0xFFu,
                  source & 0xFFu);
    Check(std::strncmp(desc->interfaces[0].address, dotted, std::strlen(dotted)) == 0);
  }
  desc->~DeviceDesc();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  // The longest source text there is: "255.255.255.255/32".
  ParseFrom(data, size, 0xFFFFFFFFu);
  uint32_t source = 0;
  for (size_t i = 0; i < 4 && i < size; ++i) source = source << 8 | data[i];
  ParseFrom(data, size, source);
  return 0;
}

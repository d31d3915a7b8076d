#pragma once
// Records what a discovery plug-in hands to the host's callback: a copy of each
// record's bytes with the call's other arguments. The callback may run on any
// thread; readers take copies.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

struct DeviceDesc;  // the plug-in's record; only its bytes are read here

namespace testsupport {

inline constexpr std::size_t kDeviceDescBytes = 12904;

struct DiscoveryHit {
  std::vector<unsigned char> record;  // kDeviceDescBytes bytes
  unsigned count = 0;
  void* userData = nullptr;
  unsigned interfaceAddress = 0;  // as passed (network byte order)
  std::chrono::steady_clock::time_point at;

  // The zero-terminated text at `offset` (at most `width` bytes looked at).
  std::string Text(std::size_t offset, std::size_t width) const;
  int32_t Int(std::size_t offset) const;
  std::string CameraName() const { return Text(412, 1200); }
};

class DiscoveryHits {
 public:
  // The host callback; pass the DiscoveryHits object as the search's userData.
  static int Callback(DeviceDesc* device, unsigned count, void* userData, unsigned interfaceAddress);

  std::vector<DiscoveryHit> Hits() const;
  std::size_t Size() const;
  // Hits whose camera name is `name`.
  std::vector<DiscoveryHit> Named(const std::string& name) const;

 private:
  mutable std::mutex m_mutex;
  std::vector<DiscoveryHit> m_hits;
};

// The bytes of a freshly constructed record, written out from the host's layout
// (independent of the plug-in's constructor): -1 ids and interface slots, 1 at
// 12790, 63 at 12897, zero elsewhere.
std::vector<unsigned char> DefaultDeviceDescImage();
void PutText(std::vector<unsigned char>& image, std::size_t offset, const std::string& text);
void PutInt(std::vector<unsigned char>& image, std::size_t offset, int32_t value);
// Offset of the first byte where two images differ, or -1.
long FirstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b);

// An IPv4 address text in network byte order, as the host passes interfaces.
unsigned NetworkOrderAddress(const char* dotted);

}  // namespace testsupport

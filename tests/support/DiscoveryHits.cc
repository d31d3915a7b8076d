/*
 * Collects the calls of a discovery callback for later inspection and builds record images to
 * compare them with. Callback finds its collector through userData, copies the raw record into a
 * hit and appends it to m_hits under m_mutex. The readers take the same lock and return values of
 * their own, so results stay usable while further calls arrive. The image functions work on plain
 * byte vectors with the same offsets.
 */
#include "tests/support/DiscoveryHits.h"

#include <arpa/inet.h>

#include <algorithm>

namespace testsupport {

std::string DiscoveryHit::Text(std::size_t offset, std::size_t width) const {
  std::string s;
  // Three things end the text: the width, the end of the record and a zero byte, so a field filled
  // to its full width needs no terminator.
  for (std::size_t i = offset; i < offset + width && i < record.size() && record[i] != 0; ++i)
    s.push_back(static_cast<char>(record[i]));
  return s;
}

int32_t DiscoveryHit::Int(std::size_t offset) const {
  int32_t v = 0;
  // An offset whose four bytes do not fit in the record yields 0, the same as a stored zero.
  // memcpy allows unaligned offsets.
  if (offset + sizeof v <= record.size()) std::memcpy(&v, record.data() + offset, sizeof v);
  return v;
}

int DiscoveryHits::Callback(DeviceDesc* device, unsigned count, void* userData, unsigned interfaceAddress) {
  auto* self = static_cast<DiscoveryHits*>(userData);
  DiscoveryHit hit;
  const auto* bytes = reinterpret_cast<const unsigned char*>(device);
  // Reads kDeviceDescBytes bytes whatever the caller allocated, so device must point to at least
  // that many.
  hit.record.assign(bytes, bytes + kDeviceDescBytes);
  hit.count = count;
  hit.userData = userData;
  hit.interfaceAddress = interfaceAddress;
  hit.at = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(self->m_mutex);
  self->m_hits.push_back(std::move(hit));
  return 0;
}

std::vector<DiscoveryHit> DiscoveryHits::Hits() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hits;
}

std::size_t DiscoveryHits::Size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_hits.size();
}

std::vector<DiscoveryHit> DiscoveryHits::Named(const std::string& name) const {
  std::vector<DiscoveryHit> out;
  for (auto& h : Hits())
    if (h.CameraName() == name) out.push_back(h);
  return out;
}

std::vector<unsigned char> DefaultDeviceDescImage() {
  std::vector<unsigned char> image(kDeviceDescBytes, 0);
  for (std::size_t off : {200, 204, 1650, 12778, 12782, 12786}) PutInt(image, off, -1);
  for (std::size_t k = 0; k < 5; ++k) {
    // For k = 4 the element starts at 1658 + 8736 = 10394, and its last slot (j = 9) at 10394 +
    // 304 + 1872 = 12570, still below the field at 12778.
    const std::size_t element = 1658 + 2184 * k;
    PutInt(image, element, -1);
    for (std::size_t j = 0; j < 10; ++j) PutInt(image, element + 304 + 208 * j, -1);
  }
  image[12790] = 0x01;
  image[12897] = 0x3F;
  return image;
}

void PutText(std::vector<unsigned char>& image, std::size_t offset, const std::string& text) {
  // The extra byte is the terminator. Nothing is resized here: offset + text.size() + 1 must not
  // exceed image.size().
  std::memcpy(image.data() + offset, text.c_str(), text.size() + 1);
}

void PutInt(std::vector<unsigned char>& image, std::size_t offset, int32_t value) {
  std::memcpy(image.data() + offset, &value, sizeof value);  // little-endian host
}

long FirstDifference(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b) {
  if (a.size() != b.size()) return static_cast<long>(std::min(a.size(), b.size()));
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

unsigned NetworkOrderAddress(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

}  // namespace testsupport

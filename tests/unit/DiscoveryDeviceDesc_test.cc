// The device description record: its size, where its parts sit, and the bytes a
// fresh record holds before any answer is written into it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "discovery/DeviceDesc.h"
#include "tests/support/DiscoveryHits.h"

namespace {

std::vector<unsigned char> Bytes(const DeviceDesc& d) {
  const auto* p = reinterpret_cast<const unsigned char*>(&d);
  return std::vector<unsigned char>(p, p + sizeof d);
}

TEST(DiscoveryDeviceDesc, FreshRecordHoldsTheHostsStartValuesAndZeroElsewhere) {
  ASSERT_EQ(sizeof(DeviceDesc), testsupport::kDeviceDescBytes);
  // Built over a dirty buffer: the constructor must clear every byte itself.
  alignas(DeviceDesc) unsigned char storage[sizeof(DeviceDesc)];
  std::memset(storage, 0xA5, sizeof storage);
  const DeviceDesc* d = new (storage) DeviceDesc;
  const auto expected = testsupport::DefaultDeviceDescImage();
  EXPECT_EQ(testsupport::FirstDifference(Bytes(*d), expected), -1);

  // The positions the host names, spelled out once more in bytes.
  const auto b = Bytes(*d);
  for (std::size_t off : {200, 204, 1650, 1658, 1962, 2170, 2378, 2586, 2794, 3002, 3210, 3418, 3626, 3834,
                          1658 + 2184 * 4, 1658 + 2184 * 4 + 304 + 208 * 9, 12778, 12782, 12786})
    EXPECT_EQ(std::memcmp(&b[off], "\xFF\xFF\xFF\xFF", 4), 0) << "offset " << off;
  EXPECT_EQ(std::memcmp(&b[12790], "\x01\x00", 2), 0);
  EXPECT_EQ(std::memcmp(&b[12897], "\x3F\x00\x00\x00", 4), 0);
}

TEST(DiscoveryDeviceDesc, InterfaceElementsSitEvery2184BytesFrom1658) {
  DeviceDesc d;
  const auto* base = reinterpret_cast<const unsigned char*>(&d);
  const std::size_t starts[] = {1658, 3842, 6026, 8210, 10394};
  for (int k = 0; k < DeviceDesc::kInterfaceCount; ++k) {
    const auto* e = reinterpret_cast<const unsigned char*>(&d.interfaces[k]);
    EXPECT_EQ(static_cast<std::size_t>(e - base), starts[k]);
    EXPECT_EQ(static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(d.interfaces[k].macAddress) - base),
              starts[k] + 4);
    EXPECT_EQ(static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(d.interfaces[k].address) - base),
              starts[k] + 104);
  }
  EXPECT_EQ(static_cast<std::size_t>(reinterpret_cast<const unsigned char*>(&d.interfaces[5]) - base), 12578u);
}

}  // namespace

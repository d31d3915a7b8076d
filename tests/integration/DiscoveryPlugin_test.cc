// libtessaro.so loaded with dlopen and driven as the host drives it: the fixed
// answers of its exports, and a search that outlives the host's own reference to
// the library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "tests/support/DiscoveryHits.h"
#include "tests/support/DiscoveryNetns.h"
#include "tests/support/DiscoveryResponder.h"
#include "tests/support/TestPaths.h"

namespace {

using testsupport::DiscoveryHit;
using testsupport::DiscoveryHits;
using testsupport::NetworkOrderAddress;
using Clock = std::chrono::steady_clock;

using DeviceFound = int (*)(DeviceDesc*, unsigned, void*, unsigned);
using GetEngineVersionFn = int (*)();
using RegisterPluginFn = void (*)(uint8_t*, uint8_t*);
using GetDiscNameFn = char* (*)(char*, int);
using DFindFn = void (*)(int, int, DeviceFound, void*, int, const unsigned*, unsigned);
using DIdentityResponseServiceFn = int (*)();
using DReleaseFn = void (*)();

std::string Library() { return testsupport::LibPath("libtessaro.so"); }

// Looks up one export and casts it to the signature the caller names. dlsym gives null for a name
// the library lacks, and nothing checks F against the real function, so callers test the pointer
// before calling it and the aliases above must match the exports.
template <typename F>
F Symbol(void* lib, const char* name) {
  return reinterpret_cast<F>(dlsym(lib, name));
}

bool Loaded() {
  // RTLD_NOLOAD maps nothing: it gives a handle only when the library is already in the process.
  // Such a handle counts as one more reference, so it is closed at once; otherwise the probe
  // itself would keep the library loaded.
  void* again = dlopen(Library().c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (again != nullptr) dlclose(again);
  return again != nullptr;
}

TEST(DiscoveryPlugin, ExportsGiveTheirFixedAnswers) {
  void* lib = dlopen(Library().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto getEngineVersion = Symbol<GetEngineVersionFn>(lib, "getEngineVersion");
  auto registerPlugin = Symbol<RegisterPluginFn>(lib, "registerPlugin");
  auto getDiscName = Symbol<GetDiscNameFn>(lib, "GetDiscName");
  auto identity = Symbol<DIdentityResponseServiceFn>(lib, "DIdentityResponseService");
  auto release = Symbol<DReleaseFn>(lib, "DRelease");
  ASSERT_TRUE(getEngineVersion && registerPlugin && getDiscName && identity && release);
  ASSERT_NE(dlsym(lib, "DFind"), nullptr);

  EXPECT_EQ(getEngineVersion(), 21);
  // Both start at 0, which is neither expected value, so the checks pass only if registerPlugin
  // wrote through both pointers.
  uint8_t kind = 0, count = 0;
  registerPlugin(&kind, &count);
  EXPECT_EQ(kind, 30);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(identity(), 2);
  release();

  // size, then the bytes expected in front of the untouched rest of the buffer.
  struct Case { int size; std::string written; };
  // The size is the whole buffer, terminator included, and the rest is filled with zeros: 9 gives
  // seven letters and two zeros, 7 gives six letters and one. Zero and negative sizes write
  // nothing. The explicit lengths keep the zeros, which a plain literal would lose.
  const Case cases[] = {
      {64, std::string("Tessaro") + std::string(57, '\0')},
      {9, std::string("Tessaro\0\0", 9)},
      {8, std::string("Tessaro\0", 8)},
      {7, std::string("Tessar\0", 7)},  // cut, still terminated
      {4, std::string("Tes\0", 4)},
      {1, std::string("\0", 1)},
      {0, ""},
      {-3, ""},
  };
  for (const Case& c : cases) {
    char buffer[80];
    // 0x5A occurs neither in the name nor in the zero padding, so any byte written past the given
    // size shows. The buffer is 80 bytes, leaving 16 to watch even at size 64.
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(getDiscName(buffer, c.size), buffer);
    EXPECT_EQ(std::string(buffer, c.written.size()), c.written) << "size " << c.size;
    for (std::size_t i = c.written.size(); i < sizeof buffer; ++i)
      ASSERT_EQ(buffer[i], 0x5A) << "size " << c.size << " wrote byte " << i;
  }
  dlclose(lib);
}

TEST(DiscoveryPlugin, SearchReportsAnswersAndKeepsTheLibraryLoadedUntilItEnds) {
  std::string why;
  ASSERT_TRUE(testsupport::EnterPrivateNetwork(&why)) << why;
  using Target = testsupport::DiscoveryResponder::Target;
  testsupport::DiscoveryResponder responder({
      {"cameraname=Lobby\nwebserverport=8080\nmacaddress=0011223344aa\nnetmask=255.255.252.0\n"
       "software=1.2.3\nHWMODEL=EVO-180\n",
       "127.0.0.20", Target::Group, "", 0},
      {"cameraname=Later\n", "127.0.0.21", Target::Interface, "", 2500},
  });
  std::string error;
  ASSERT_TRUE(responder.Start(&error)) << error;

  void* lib = dlopen(Library().c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto find = Symbol<DFindFn>(lib, "DFind");
  ASSERT_NE(find, nullptr);
  // The search writes here through a bare pointer, so this object has to live until the search is
  // over; the wait for the unload at the end sees to that.
  DiscoveryHits hits;
  const unsigned interface = NetworkOrderAddress("127.0.0.2");
  // Every time limit below counts from this moment, not from the previous step.
  const auto start = Clock::now();
  find(7, 8, &DiscoveryHits::Callback, &hits, 9, &interface, 1);
  // The host lets go of the library while the search runs.
  dlclose(lib);
  EXPECT_TRUE(Loaded());

  while (hits.Size() < 2 && Clock::now() - start < std::chrono::seconds(6))
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(hits.Size(), 2u);
  const DiscoveryHit lobby = hits.Named("Lobby").at(0);
  EXPECT_EQ(lobby.count, 1u);
  EXPECT_EQ(lobby.userData, &hits);
  EXPECT_EQ(lobby.interfaceAddress, interface);
  EXPECT_EQ(lobby.Text(0, 100), "Oncam");
  EXPECT_EQ(lobby.Text(100, 100), "EVO-180");
  EXPECT_EQ(lobby.Int(200), 1);
  EXPECT_EQ(lobby.Int(204), 4);
  EXPECT_EQ(lobby.Text(308, 100), "1.2.3");
  EXPECT_EQ(lobby.Text(1612, 34), "Tessaro");
  EXPECT_EQ(lobby.Int(1646), 8080);
  EXPECT_EQ(lobby.Text(1662, 100), "00:11:22:33:44:aa");
  EXPECT_EQ(lobby.Text(1762, 200), "127.0.0.20/22");
  EXPECT_EQ(lobby.record[12894], 1);
  EXPECT_EQ(hits.Named("Later").at(0).Text(1762, 200), "127.0.0.21/0");

  // The search's end drops the last reference: the library goes.
  bool unloaded = false;
  while (!unloaded && Clock::now() - start < std::chrono::seconds(8)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unloaded = !Loaded();
  }
  EXPECT_TRUE(unloaded);
  // Both answers are in well before the end, so this lower bound shows that the search runs its
  // time out instead of stopping at the last answer.
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - start).count(), 3.9);
  EXPECT_EQ(hits.Size(), 2u);
}

}  // namespace

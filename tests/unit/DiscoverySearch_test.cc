// One real search over three loopback interfaces inside a private network
// namespace, answered by a scripted camera responder. The search runs once for the
// suite; each test reads one aspect of what it reported.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "discovery/DiscoveryRun.h"
#include "tests/support/DiscoveryHits.h"
#include "tests/support/DiscoveryNetns.h"
#include "tests/support/DiscoveryResponder.h"

namespace {

using testsupport::DiscoveryHit;
using testsupport::DiscoveryHits;
using testsupport::DiscoveryResponder;
using testsupport::NetworkOrderAddress;
using Clock = std::chrono::steady_clock;
using Target = DiscoveryResponder::Target;

// Host order on purpose not numeric order.
const char* const kInterfaces[] = {"127.0.0.3", "127.0.0.2", "127.0.0.4"};

const std::string kExample =
    "cameraname=Lobby\nwebserverport=80\nmacaddress=0011223344aa\nnetmask=255.255.255.0\n"
    "software=1.2.3\nHWMODEL=EVO-05LXD\n";

std::string Padded(std::string head, std::size_t size, const std::string& tail = "") {
  head.resize(size - tail.size(), '.');
  return head + tail;
}

// A 900-byte answer whose "HWMODEL" line ends at byte 307, then a 300-byte one that
// holds the same key at the same place but ends before its value: read past its
// own 300 bytes, the second answer would take the first one's model.
const std::string kLong900 = Padded(Padded("cameraname=Long900\n", 293) + "HWMODEL=EVO-12\n", 900);
const std::string kShort300 = Padded("cameraname=Short300\n", 300, "HWMODEL");

std::vector<DiscoveryResponder::Answer> Script() {
  const std::string a = kInterfaces[0], b = kInterfaces[1], c = kInterfaces[2];
  return {
      // To the group once every listener is armed: each listener reports it.
      {kExample, "127.0.0.20", Target::Group, c, 0},
      // Straight to the first interface, in this order.
      {"cameraname=C-Cam\n", "127.0.0.21", Target::Interface, a, 0},
      {"cameraname=AfterDrop\n", "127.0.0.21", Target::Interface, a, 30},
      {kLong900, "127.0.0.21", Target::Interface, a, 60},
      {kShort300, "127.0.0.21", Target::Interface, a, 90},
      {Padded("cameraname=TooLong\n", 1025), "127.0.0.21", Target::Interface, a, 120},
      {Padded("cameraname=Exact1024\n", 1024), "127.0.0.21", Target::Interface, a, 150},
      {"", "127.0.0.21", Target::Interface, a, 180},
      {"cameraname=AfterEmpty\n", "127.0.0.21", Target::Interface, a, 210},
      // Straight to the second and third interfaces, inside and after the window.
      {"cameraname=Two\n", "127.0.0.22", Target::Interface, b, 0},
      {"cameraname=LateTwo\n", "127.0.0.22", Target::Interface, b, 4600},
      {"cameraname=InWindow\n", "127.0.0.23", Target::Interface, c, 3300},
      {"cameraname=LateGroup\n", "127.0.0.23", Target::Group, c, 4600},
  };
}

class DiscoverySearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testsupport::EnterPrivateNetwork(&s_setUpError)) return;
    s_responder = new DiscoveryResponder(Script());
    std::string error;
    if (!s_responder->Start(&error)) {
      s_setUpError = "responder: " + error;
      return;
    }
    std::vector<unsigned> addresses;
    for (const char* i : kInterfaces) addresses.push_back(NetworkOrderAddress(i));
    s_start = Clock::now();
    StartDiscovery(&DiscoveryHits::Callback, &s_hits, addresses.data(), static_cast<unsigned>(addresses.size()));
    while (g_discoveryBusy.load() && Clock::now() - s_start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s_end = Clock::now();
    // Let the late answers go out, so they had their chance to be (wrongly) read.
    const int scripted = static_cast<int>(Script().size());  // each answers one probe
    while (s_responder->AnswersSent() < scripted && Clock::now() - s_start < std::chrono::seconds(8))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  static void TearDownTestSuite() {
    delete s_responder;
    s_responder = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(s_setUpError.empty()) << s_setUpError;
  }

  static double Seconds(Clock::time_point t) { return std::chrono::duration<double>(t - s_start).count(); }

  static inline std::string s_setUpError;
  static inline DiscoveryResponder* s_responder = nullptr;
  static inline DiscoveryHits s_hits;
  static inline Clock::time_point s_start, s_end;
};

TEST_F(DiscoverySearch, ProbesLeaveOncePerInterfaceInTheHostsOrder) {
  const auto probes = s_responder->Probes();
  ASSERT_EQ(probes.size(), 3u);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i].from, kInterfaces[i]);
    EXPECT_NE(probes[i].port, 0);
    EXPECT_EQ(probes[i].bytes, std::string("Oncam Grandeye.\0", 16));
  }
}

TEST_F(DiscoverySearch, GroupAnswerIsReportedByEveryListenerWithItsOwnInterface) {
  const auto lobby = s_hits.Named("Lobby");
  ASSERT_EQ(lobby.size(), 3u);
  std::vector<unsigned> seen;
  for (const DiscoveryHit& h : lobby) seen.push_back(h.interfaceAddress);
  std::vector<unsigned> expected;
  for (const char* i : kInterfaces) expected.push_back(NetworkOrderAddress(i));
  std::sort(seen.begin(), seen.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);

  // The whole record, byte for byte.
  auto image = testsupport::DefaultDeviceDescImage();
  testsupport::PutText(image, 0, "Oncam");
  testsupport::PutText(image, 100, "EVO-05LXD");
  testsupport::PutInt(image, 200, 2);
  testsupport::PutInt(image, 204, 2);
  testsupport::PutText(image, 308, "1.2.3");
  testsupport::PutInt(image, 408, 2);
  testsupport::PutText(image, 412, "Lobby");
  testsupport::PutText(image, 1612, "Tessaro");
  testsupport::PutInt(image, 1646, 80);
  testsupport::PutInt(image, 1654, 1);
  testsupport::PutText(image, 1662, "00:11:22:33:44:aa");
  testsupport::PutText(image, 1762, "127.0.0.20/24");
  testsupport::PutInt(image, 1966, 4);
  image[12894] = 1;
  for (const DiscoveryHit& h : lobby) {
    EXPECT_EQ(testsupport::FirstDifference(h.record, image), -1);
    EXPECT_EQ(h.count, 1u);
    EXPECT_EQ(h.userData, &s_hits);
  }
}

TEST_F(DiscoverySearch, DirectAnswersAreReportedOnTheirInterfaceOnly) {
  const unsigned a = NetworkOrderAddress(kInterfaces[0]);
  // In arrival order: the C- name dropped, the empty and the too-long datagram
  // ignored, and the listener went on after each.
  std::vector<std::string> names;
  for (const DiscoveryHit& h : s_hits.Hits())
    if (h.interfaceAddress == a && h.CameraName() != "Lobby") names.push_back(h.CameraName());
  EXPECT_EQ(names, (std::vector<std::string>{"AfterDrop", "Long900", "Short300", "Exact1024", "AfterEmpty"}));
  for (const DiscoveryHit& h : s_hits.Named("AfterDrop")) EXPECT_EQ(h.Text(1762, 200), "127.0.0.21/0");

  const auto two = s_hits.Named("Two");
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].interfaceAddress, NetworkOrderAddress(kInterfaces[1]));
  const auto inWindow = s_hits.Named("InWindow");
  ASSERT_EQ(inWindow.size(), 1u);
  EXPECT_EQ(inWindow[0].interfaceAddress, NetworkOrderAddress(kInterfaces[2]));
}

TEST_F(DiscoverySearch, EachDatagramIsParsedFromItsOwnBytes) {
  const auto long900 = s_hits.Named("Long900");
  const auto short300 = s_hits.Named("Short300");
  ASSERT_EQ(long900.size(), 1u);
  ASSERT_EQ(short300.size(), 1u);
  EXPECT_EQ(long900[0].Text(100, 100), "EVO-12");
  EXPECT_EQ(short300[0].Text(100, 100), "");
  EXPECT_EQ(short300[0].Int(200), -1);
}

TEST_F(DiscoverySearch, FourSecondsAfterTheFirstListenerTheSearchEnds) {
  const double took = Seconds(s_end);
  EXPECT_GE(took, 3.95);
  EXPECT_LT(took, 5.5);
  EXPECT_TRUE(s_hits.Named("LateTwo").empty());
  EXPECT_TRUE(s_hits.Named("LateGroup").empty());
  for (const DiscoveryHit& h : s_hits.Hits()) EXPECT_LT(Seconds(h.at), 4.1) << h.CameraName();
}

}  // namespace

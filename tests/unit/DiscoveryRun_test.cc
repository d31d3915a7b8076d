// The search as the host starts it through DFind: one search at a time, the next
// one as soon as the last has ended, the host's array free to go on return.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "discovery/DiscoveryRun.h"
#include "tests/support/DiscoveryHits.h"
#include "tests/support/DiscoveryNetns.h"
#include "tests/support/DiscoveryResponder.h"

extern "C" void DFind(int, int, DeviceFoundFunc, void*, int, const unsigned*, unsigned);
extern "C" void DRelease();

namespace {

using testsupport::DiscoveryHits;
using testsupport::DiscoveryResponder;
using testsupport::NetworkOrderAddress;
using Clock = std::chrono::steady_clock;
using Target = DiscoveryResponder::Target;

// Not an address of this host: the listener cannot bind, the probe is not sent.
constexpr char kForeign[] = "10.1.2.3";

class DiscoveryRun : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testsupport::EnterPrivateNetwork(&why)) << why;
    ASSERT_FALSE(g_discoveryBusy.load());
  }

  // DFind as the host calls it, from an array that is scribbled over and freed
  // the moment DFind returns.
  static void Find(DiscoveryHits* hits, const std::vector<const char*>& interfaces) {
    auto* array = new unsigned[interfaces.size() + 1];
    for (std::size_t i = 0; i < interfaces.size(); ++i) array[i] = NetworkOrderAddress(interfaces[i]);
    DFind(0, 0, &DiscoveryHits::Callback, hits, 0, array, static_cast<unsigned>(interfaces.size()));
    std::fill(array, array + interfaces.size() + 1, 0xFFFFFFFFu);
    delete[] array;
  }

  // Seconds until the running search has ended (bounded).
  static double WaitForIdle(Clock::time_point since) {
    while (g_discoveryBusy.load() && Clock::now() - since < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return std::chrono::duration<double>(Clock::now() - since).count();
  }

  static std::vector<std::string> ProbeSources(const DiscoveryResponder& r) {
    std::vector<std::string> out;
    for (const auto& p : r.Probes()) out.push_back(p.from);
    return out;
  }
};

TEST_F(DiscoveryRun, OneSearchAtATimeAndTheNextStartsWhenItEnds) {
  DiscoveryResponder responder({
      {"cameraname=Alpha\n", "127.0.0.30", Target::Interface, "127.0.0.2", 0},
      {"cameraname=Beta\n", "127.0.0.31", Target::Interface, "127.0.0.3", 0},
      {"cameraname=Gamma\n", "127.0.0.32", Target::Interface, "127.0.0.5", 0},
  });
  std::string error;
  ASSERT_TRUE(responder.Start(&error)) << error;

  DiscoveryHits first, ignored, second;
  // No address: nothing starts.
  DFind(0, 0, &DiscoveryHits::Callback, &ignored, 0, nullptr, 0);
  const unsigned one = NetworkOrderAddress("127.0.0.2");
  DFind(0, 0, &DiscoveryHits::Callback, &ignored, 0, &one, 0);
  EXPECT_FALSE(g_discoveryBusy.load());

  // Eight host threads at once: exactly one search starts.
  const auto start = Clock::now();
  {
    std::latch go(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
      threads.emplace_back([&] {
        go.arrive_and_wait();
        Find(&first, {"127.0.0.2", "127.0.0.3"});
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_TRUE(g_discoveryBusy.load());
  Find(&ignored, {"127.0.0.5"});  // while it runs: ignored
  DRelease();                     // neither stops nor waits
  EXPECT_TRUE(g_discoveryBusy.load());

  const double firstTook = WaitForIdle(start);
  EXPECT_GE(firstTook, 3.95);
  EXPECT_LT(firstTook, 5.5);
  EXPECT_EQ(ProbeSources(responder), (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  const auto alpha = first.Named("Alpha");
  const auto beta = first.Named("Beta");
  ASSERT_EQ(alpha.size(), 1u);
  ASSERT_EQ(beta.size(), 1u);
  EXPECT_EQ(first.Size(), 2u);
  EXPECT_EQ(alpha[0].interfaceAddress, NetworkOrderAddress("127.0.0.2"));
  EXPECT_EQ(beta[0].interfaceAddress, NetworkOrderAddress("127.0.0.3"));
  EXPECT_EQ(alpha[0].userData, &first);
  EXPECT_EQ(ignored.Size(), 0u);

  // Right after the end a new search starts, even while the last one still tears
  // down. An interface that cannot be armed is left out; the deadline is then the
  // next listener's.
  const auto again = Clock::now();
  Find(&second, {kForeign, "127.0.0.5"});
  EXPECT_TRUE(g_discoveryBusy.load());
  const double secondTook = WaitForIdle(again);
  EXPECT_GE(secondTook, 3.95);
  EXPECT_LT(secondTook, 5.5);
  EXPECT_EQ(ProbeSources(responder), (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.5"}));
  const auto gamma = second.Named("Gamma");
  ASSERT_EQ(gamma.size(), 1u);
  EXPECT_EQ(gamma[0].interfaceAddress, NetworkOrderAddress("127.0.0.5"));
  EXPECT_EQ(second.Size(), 1u);
  EXPECT_EQ(first.Size(), 2u);
}

TEST_F(DiscoveryRun, SearchWithoutAnyArmedListenerEndsAtOnce) {
  DiscoveryHits hits;
  const auto start = Clock::now();
  Find(&hits, {kForeign, "10.1.2.4"});
  EXPECT_LT(WaitForIdle(start), 1.0);
  EXPECT_EQ(hits.Size(), 0u);
}

}  // namespace

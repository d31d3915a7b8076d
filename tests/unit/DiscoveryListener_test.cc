// The listener and the probe on their own, outside a search's usual timing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "discovery/Listener.h"
#include "discovery/Probe.h"
#include "tests/support/DiscoveryHits.h"
#include "tests/support/DiscoveryNetns.h"
#include "tests/support/DiscoveryResponder.h"

namespace {

using testsupport::DiscoveryHits;
using testsupport::NetworkOrderAddress;
using Clock = std::chrono::steady_clock;

class DiscoveryListener : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(testsupport::EnterPrivateNetwork(&why)) << why;
  }
};

TEST_F(DiscoveryListener, FirstArmedListenersDeadlineEndsEveryListener) {
  boost::asio::io_context io;
  DiscoveryHits hits;
  const auto start = Clock::now();
  server first(io, NetworkOrderAddress("127.0.0.2"), &DiscoveryHits::Callback, &hits);
  ASSERT_TRUE(first.armed());
  // The second listener is armed 1.5 s later; its own four seconds would last
  // until 5.5 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  server second(io, NetworkOrderAddress("127.0.0.3"), &DiscoveryHits::Callback, &hits);
  ASSERT_TRUE(second.armed());

  std::thread sender([start] {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(3500));
    testsupport::SendUdpFrom(s, "127.0.0.40", "127.0.0.3", 12346, "cameraname=Before\n");
    std::this_thread::sleep_until(start + std::chrono::milliseconds(4600));
    testsupport::SendUdpFrom(s, "127.0.0.40", "127.0.0.3", 12346, "cameraname=After\n");
    close(s);
  });
  io.run();
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();

  EXPECT_GE(took, 3.95);
  EXPECT_LT(took, 4.6);
  EXPECT_EQ(hits.Named("Before").size(), 1u);
  EXPECT_TRUE(hits.Named("After").empty());
}

// Sends a group answer out of the interface that owns `from`, without the local
// loop-back copy, so it arrives only where the link leads.
void SendGroupAnswerOutOf(const char* from, const std::string& text) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = NetworkOrderAddress(from);
  bind(s, reinterpret_cast<sockaddr*>(&source), sizeof source);
  in_addr out{};
  out.s_addr = NetworkOrderAddress(from);
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
  const unsigned char loop = 0;
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(12346);
  group.sin_addr.s_addr = NetworkOrderAddress("225.0.0.38");
  sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
  close(s);
}

TEST_F(DiscoveryListener, GroupAnswersCountOnlyOnTheInterfaceTheyArriveOn) {
  // A veth pair inside the namespace: what leaves tvc1 arrives on tvc0.
  if (std::system("ip link add tvc0 type veth peer name tvc1 && ip addr add 10.77.0.1/24 dev tvc0 && "
                  "ip addr add 10.77.0.2/24 dev tvc1 && ip link set tvc0 up && ip link set tvc1 up") != 0)
    FAIL() << "cannot make a veth pair (ip link add ... type veth)";
  // The camera's source is an address of this same namespace.
  for (const char* knob : {"all/rp_filter", "tvc0/rp_filter"})
    std::ofstream("/proc/sys/net/ipv4/conf/" + std::string(knob)) << 0;
  std::ofstream("/proc/sys/net/ipv4/conf/tvc0/accept_local") << 1;

  boost::asio::io_context io;
  DiscoveryHits onVeth, onLoopback;
  server veth(io, NetworkOrderAddress("10.77.0.1"), &DiscoveryHits::Callback, &onVeth);
  server loopback(io, NetworkOrderAddress("127.0.0.2"), &DiscoveryHits::Callback, &onLoopback);
  ASSERT_TRUE(veth.armed());
  ASSERT_TRUE(loopback.armed());

  // The link may take a moment to carry traffic.
  for (int attempt = 0; attempt < 20 && onVeth.Size() == 0; ++attempt) {
    SendGroupAnswerOutOf("10.77.0.2", "cameraname=OverVeth\n");
    io.run_for(std::chrono::milliseconds(100));
  }
  SendGroupAnswerOutOf("127.0.0.50", "cameraname=OverLoopback\n");
  io.run_for(std::chrono::milliseconds(200));

  ASSERT_FALSE(onVeth.Named("OverVeth").empty());
  EXPECT_EQ(onVeth.Named("OverVeth")[0].interfaceAddress, NetworkOrderAddress("10.77.0.1"));
  EXPECT_TRUE(onVeth.Named("OverLoopback").empty());
  EXPECT_EQ(onLoopback.Named("OverLoopback").size(), 1u);
  EXPECT_TRUE(onLoopback.Named("OverVeth").empty());
}

TEST_F(DiscoveryListener, ListenerThatCannotBeSetUpStaysIdle) {
  boost::asio::io_context io;
  DiscoveryHits hits;
  server foreign(io, NetworkOrderAddress("10.1.2.3"), &DiscoveryHits::Callback, &hits);
  EXPECT_FALSE(foreign.armed());
  // Nothing to wait for: the loop ends at once.
  const auto start = Clock::now();
  io.run();
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500));

  // The answer port taken without address reuse: the next listener cannot bind.
  const int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(12346);
  at.sin_addr.s_addr = NetworkOrderAddress("127.0.0.7");
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  server blocked(io, NetworkOrderAddress("127.0.0.7"), &DiscoveryHits::Callback, &hits);
  EXPECT_FALSE(blocked.armed());
  close(blocker);
}

TEST_F(DiscoveryListener, ProbeIsSixteenBytesToTheProbeGroup) {
  testsupport::DiscoveryResponder responder({});
  std::string error;
  ASSERT_TRUE(responder.Start(&error)) << error;
  boost::asio::io_context io;
  boost::system::error_code ec;
  EXPECT_EQ(SendProbe(io, ec, NetworkOrderAddress("127.0.0.9")), 0);
  EXPECT_FALSE(ec);
  ASSERT_TRUE(responder.WaitForProbes(1, std::chrono::seconds(2)));
  const auto probes = responder.Probes();
  EXPECT_EQ(probes[0].from, "127.0.0.9");
  EXPECT_EQ(probes[0].bytes, std::string("Oncam Grandeye.\0", 16));

  // A foreign address cannot be bound: -1 with the bind error, nothing sent.
  EXPECT_EQ(SendProbe(io, ec, NetworkOrderAddress("10.1.2.3")), -1);
  EXPECT_TRUE(ec);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(responder.Probes().size(), 1u);
}

}  // namespace

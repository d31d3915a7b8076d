// A host thread's Disconnect, DeviceDisconnect, SetToDisconnect or
// DeviceSetToDisconnect while another host thread's Connect waits for the camera
// (a frozen camera's connect, a name that no server answers for), and a device
// whose name resolves only after it was made. The test process has a name service
// of its own (tests/support/PrivateResolver.h).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/ProtocolProvider.h"
#include "tests/support/CamsimProcess.h"
#include "tests/support/CorvaneLibrary.h"
#include "tests/support/FrozenPeer.h"
#include "tests/support/PrivateResolver.h"
#include "tests/support/ScriptedProvider.h"
#include "tests/support/ThreadCount.h"

namespace {

using testsupport::AcceptQueueFill;
using testsupport::CamsimProcess;
using testsupport::PrivateResolver;
using testsupport::ScriptedProvider;
using testsupport::ThreadCount;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kPromptMs = 500;
#else
constexpr int kPromptMs = 100;
#endif

constexpr char kHosts[] = "127.0.0.1 localhost\n";
constexpr char kFrozenCamera[] = "127.0.76.2";
constexpr char kNamedAddress[] = "127.0.76.3";
constexpr char kLateCamera[] = "127.0.76.4";

// The plug-in, loaded as the host loads it.
using Corvane = testsupport::CorvaneLibrary;
Corvane& Plugin() { return testsupport::CorvanePlugin(); }

// Made on the main thread before any test runs, so that every thread and camsim
// process of the tests shares its namespaces.
PrivateResolver* g_resolver = nullptr;
class ResolverEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_resolver = new PrivateResolver(kHosts); }
};
[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new ResolverEnvironment);

enum class Stop { kDisconnect, kDeviceDisconnect, kSetToDisconnect, kDeviceSetToDisconnect };
const char* Name(Stop s) {
  switch (s) {
    case Stop::kDisconnect: return "Disconnect";
    case Stop::kDeviceDisconnect: return "DeviceDisconnect";
    case Stop::kSetToDisconnect: return "SetToDisconnect";
    case Stop::kDeviceSetToDisconnect: return "DeviceSetToDisconnect";
  }
  return "";
}
void StopDevice(Stop s, void* d) {
  auto& p = Plugin();
  switch (s) {
    case Stop::kDisconnect: p.Disconnect(d, 0); break;
    case Stop::kDeviceDisconnect: p.DeviceDisconnect(d); break;
    case Stop::kSetToDisconnect: p.SetToDisconnect(d, 0); break;
    case Stop::kDeviceSetToDisconnect: p.DeviceSetToDisconnect(d); break;
  }
}

int64_t Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

struct StopTiming {
  bool waiting = false;   // the Connect had not returned when the stop was asked for
  int connectResult = -1;
  int64_t stopMs = -1;     // the stop's own time
  int64_t connectMs = -1;  // from the stop's call to the Connect's return
};

// Connect on a second host thread; after 1 s the stop on this one. Ends the whole
// program if the Connect has not returned 20 s after the stop (a stop that no
// longer reaches it would hold the run for minutes).
StopTiming TimeStopDuringConnect(void* d, Stop stop) {
  StopTiming t;
  std::atomic<bool> returned{false};
  Clock::time_point connectEnd;
  std::thread host([&] {
    t.connectResult = Plugin().Connect(d, 0);
    connectEnd = Clock::now();
    returned.store(true, std::memory_order_release);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  t.waiting = !returned.load(std::memory_order_acquire);
  const auto t0 = Clock::now();
  StopDevice(stop, d);
  t.stopMs = Ms(Clock::now() - t0);
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!returned.load(std::memory_order_acquire)) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "FATAL: Connect still waits 20 s after %s\n", Name(stop));
      std::_Exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  host.join();
  t.connectMs = Ms(connectEnd - t0);
  return t;
}

void ExpectPrompt(const StopTiming& t) {
  EXPECT_TRUE(t.waiting) << "Connect returned before the stop: nothing was waiting";
  EXPECT_EQ(t.connectResult, 7);
  EXPECT_LT(t.stopMs, kPromptMs);
  EXPECT_LT(t.connectMs, kPromptMs);
}

class StopDuringConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Plugin().missing.empty()) << "plug-in: " << Plugin().missing;
    ASSERT_TRUE(g_resolver != nullptr && g_resolver->Ready())
        << "no private name service: " << (g_resolver ? g_resolver->Error() : "not made");
    ASSERT_TRUE(g_resolver->SetHosts(kHosts));
    ASSERT_TRUE(g_resolver->SetDnsSilent(false));
    provider.Install(Plugin().SetProtInt);
    m_idleThreads = ThreadCount();
  }
  // Every thread of the test's devices ends, the look-ups that a stop left
  // included: they end on their own once the resolver gives up (3 s).
  void TearDown() override {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (ThreadCount() > m_idleThreads && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ThreadCount(), m_idleThreads) << "threads of the plug-in still run";
  }
  std::unique_ptr<CamsimProcess> Camsim(const char* address) {
    return std::make_unique<CamsimProcess>(std::vector<std::string>{
        "--verbose", "--no-port80", "--user", "admin", "--password", "secret", "--camera", std::string(address) + ":0",
        "--model", "EVO-12N"});
  }
  // An "Evolution" device with one RTSP channel.
  void* EvolutionDevice(const char* address, uint16_t port) {
    auto& p = Plugin();
    void* d = p.createDevice_2(7, "admin", "secret", port, address);
    EXPECT_NE(d, nullptr);
    p.SetCodec(6, 0, d);
    p.SetProtocol("RTSP", 0, d);
    p.SetAddInfo(2, 0, d);
    return d;
  }
  ScriptedProvider provider;
  size_t m_idleThreads = 0;
};

// The camera freezes (camsim stopped, its accept queue full): the identification's
// connect would wait about two minutes. Each stop ends it at once; the next
// Connect, once the camera is back, connects as usual.
TEST_F(StopDuringConnect, AStopEndsTheIdentificationOfAFrozenCamera) {
  auto camsim = Camsim(kFrozenCamera);
  ASSERT_TRUE(camsim->Ready()) << camsim->Error();
  const uint16_t port = camsim->Port(kFrozenCamera);
  for (Stop stop : {Stop::kDisconnect, Stop::kDeviceDisconnect, Stop::kSetToDisconnect, Stop::kDeviceSetToDisconnect}) {
    SCOPED_TRACE(Name(stop));
    void* d = EvolutionDevice(kFrozenCamera, port);
    ASSERT_EQ(kill(camsim->Pid(), SIGSTOP), 0);
    {
      AcceptQueueFill fill(kFrozenCamera, port);
      ASSERT_TRUE(fill.Full());
      const StopTiming t = TimeStopDuringConnect(d, stop);
      ExpectPrompt(t);
    }
    ASSERT_EQ(kill(camsim->Pid(), SIGCONT), 0);
    EXPECT_EQ(Plugin().Connect(d, 0), 0) << "the stop reached a later Connect";
    Plugin().Quit(d);
  }
}

// The camera's name was in /etc/hosts when the device was made and is gone now:
// Connect's look-up goes to a name server that never answers. The stop ends it at
// once and the device keeps the address it had.
TEST_F(StopDuringConnect, AStopEndsANameLookUpThatIsNeverAnswered) {
  struct Case {
    const char* model;
    Stop stop;
  };
  const Case cases[] = {{"Evolution", Stop::kDeviceDisconnect},
                        {"Evolution", Stop::kSetToDisconnect},
                        {"Halocam", Stop::kDisconnect},
                        {"Halocam", Stop::kDeviceSetToDisconnect}};
  const std::string named = std::string(kHosts) + kNamedAddress + " named.camera.test\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + Name(c.stop));
    ASSERT_TRUE(g_resolver->SetHosts(named));
    auto& p = Plugin();
    void* d = c.model == std::string("Halocam") ? p.createDevice_0(7, "admin", "secret", 80, "named.camera.test")
                                                : EvolutionDevice("named.camera.test", 80);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(p.GetIPAddr(d), kNamedAddress);
    ASSERT_TRUE(g_resolver->SetHosts(kHosts));
    ASSERT_TRUE(g_resolver->SetDnsSilent(true));
    ExpectPrompt(TimeStopDuringConnect(d, c.stop));
    EXPECT_STREQ(p.GetIPAddr(d), kNamedAddress);
    ASSERT_TRUE(g_resolver->SetDnsSilent(false));
    p.Quit(d);
  }
}

// DNS is not up yet when the device is made: its name gives 255.255.255.255. Once
// the name resolves, Connect identifies the camera at its address and connects.
TEST_F(StopDuringConnect, ANameThatFailedAtCreationConnectsOnceItResolves) {
  auto camsim = Camsim(kLateCamera);
  ASSERT_TRUE(camsim->Ready()) << camsim->Error();
  void* d = EvolutionDevice("late.camera.test", camsim->Port(kLateCamera));
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(Plugin().GetIPAddr(d), "255.255.255.255");
  EXPECT_EQ(Plugin().Connect(d, 0), 7);  // still no name

  ASSERT_TRUE(g_resolver->SetHosts(std::string(kHosts) + kLateCamera + " late.camera.test\n"));
  EXPECT_EQ(Plugin().Connect(d, 0), 0);
  EXPECT_STREQ(Plugin().GetIPAddr(d), kLateCamera);
  EXPECT_TRUE(camsim->WaitForLog("/admin/getparam.cgi", 2000));
  Plugin().Quit(d);
}

}  // namespace

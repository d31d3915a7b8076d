// Stopping a device of the built plug-in through its exports, as a host does:
// Disconnect, DeviceDisconnect and Quit called from host callbacks on the
// housekeeping thread and on a module thread under the alarm or input table lock,
// and Quit and Disconnect while the camera is frozen, trickles its answer or never
// answers a connection request. Also the calls from callbacks that the device makes
// where it holds a lock: metadata records (of the housekeeping thread, of Connect on
// the host's thread) and the module threads' callbacks, whose release may wait for
// those threads.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/HostCallbacks.h"
#include "framework/MotionThread.h"
#include "framework/ProtocolProvider.h"
#include "grandeye/GeyeEvoCam.h"
#include "grandeye/GrandeyeCamera.h"
#include "tests/support/CamsimProcess.h"
#include "tests/support/CorvaneLibrary.h"
#include "tests/support/FrozenPeer.h"
#include "tests/support/ScriptedProvider.h"
#include "tests/support/TestPaths.h"
#include "tests/support/ThreadCount.h"

namespace {

using testsupport::AcceptQueueFill;
using testsupport::CamsimProcess;
using testsupport::FrozenListener;
using testsupport::ScriptedModule;
using testsupport::ScriptedProvider;
using testsupport::ThreadCount;
using Clock = std::chrono::steady_clock;

// ---- The plug-in, loaded as the host loads it ----

using Corvane = testsupport::CorvaneLibrary;
Corvane& Plugin() { return testsupport::CorvanePlugin(); }

// ---- Helpers ----

bool WaitUntil(const std::function<bool()>& done, int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int64_t MsSince(Clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Runs fn, ending the whole test program if it has not returned within ms: a
// deadlock would otherwise hold the run until the test's time-out.
void WithinOrAbort(int ms, const char* what, const std::function<void()>& fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread watchdog([done, ms, what] {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!done->load()) {
      if (Clock::now() > end) {
        std::fprintf(stderr, "FATAL: %s did not return within %d ms (deadlock)\n", what, ms);
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  fn();
  done->store(true);
  watchdog.join();
}

// The generous bound on a stop in these tests (sanitizers, loaded machines); the
// real figures come from bench/DeviceStop_bench.
constexpr int kStopBoundMs = 1000;

// The host calls made from callbacks and on stops; UpdateData and Connect stop
// nothing but take the device lock as the stops do.
enum class Stop { kDisconnect, kDeviceDisconnect, kQuit, kUpdateData, kConnect };
const char* Name(Stop s) {
  switch (s) {
    case Stop::kDisconnect: return "Disconnect";
    case Stop::kDeviceDisconnect: return "DeviceDisconnect";
    case Stop::kQuit: return "Quit";
    case Stop::kUpdateData: return "UpdateData";
    case Stop::kConnect: return "Connect";
  }
  return "";
}
// Quit frees the device: the caller must not use it afterwards.
int StopDevice(Stop s, void* d, Corvane& p = Plugin()) {
  switch (s) {
    case Stop::kDisconnect: return p.Disconnect(d, 0);
    case Stop::kDeviceDisconnect: return p.DeviceDisconnect(d);
    case Stop::kQuit: p.Quit(d); return 0;
    case Stop::kUpdateData: return p.UpdateData(d);
    case Stop::kConnect: return p.Connect(d, 0);
  }
  return -1;
}

// ---- The host side: callbacks that stop the device from inside ----

// kMetaData: a data record (the housekeeping thread's motion level); kConfigRecord:
// the configuration record of a connection (on the host's thread, inside Connect).
enum class Trigger { kAlarm, kAlarmState, kAux, kAuxState, kMetaData, kConfigRecord, kVideo, kAudio, kDome };

struct StoppingHost {
  Corvane* plugin = &Plugin();
  void* device = nullptr;
  Trigger trigger = Trigger::kAlarm;
  int triggerId = 0;  // alarm or input id the trigger waits for
  Stop stop = Stop::kDisconnect;
  int holdMs = 0;  // time spent in the callback before the stop
  std::thread::id testThread = std::this_thread::get_id();

  std::atomic<bool> fired{false};  // the callback was entered
  bool reconnect = false;  // Connect again from the callback after the stop
  std::atomic<int> result{-1};
  std::atomic<int> reconnectResult{-1};
  bool stopAgain = false;  // and stop again after that Connect
  std::atomic<int> againResult{-1};
  std::atomic<int64_t> stopMs{-1};
  std::atomic<bool> onTestThread{false};
  std::atomic<int> alarmsSeen{0};
  std::atomic<int> statesSeen{0};
  // Callbacks of any kind for the device that came after its Quit had returned.
  std::atomic<bool> quitReturned{false};
  std::atomic<int> lateCalls{0};
  // Set by the host's thread once its own calls are done (Connect and what follows):
  // a Quit from the callback waits for them, as a host would not end a device it is
  // still connecting.
  std::atomic<bool> hostCallsDone{true};
  std::function<void()> beforeStop;  // run in the callback before the stop
  std::function<void()> afterStop;  // run in the callback after the stop and the blocks
  std::atomic<bool> returned{false};  // Fire has done its last access to this object
  size_t deviceSize = sizeof(CGeyeEvoCam);  // the size of the device's object
  std::vector<void*> blocks;  // written on the firing thread only, read after it

  void Fire() {
    if (fired.exchange(true)) return;
    onTestThread = std::this_thread::get_id() == testThread;
    if (holdMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
    while (!hostCallsDone.load(std::memory_order_acquire))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (beforeStop) beforeStop();
    const auto t0 = Clock::now();
    result = StopDevice(stop, device, *plugin);
    stopMs = MsSince(t0);
    if (stop == Stop::kQuit) quitReturned = true;
    if (reconnect) reconnectResult = plugin->Connect(device, 0);
    if (stopAgain) againResult = StopDevice(stop, device, *plugin);
    // Blocks of the sizes of the thread object and of the device, zeroed: either
    // one freed by the stop and still used by its thread would read "no stop
    // requested", a null device or a null table of functions from here, and crash.
    for (const size_t size : {sizeof(CVQMotionThread), deviceSize}) {
      for (int i = 0; i < 64; ++i) {
        void* b = std::malloc(size);
        std::memset(b, 0, size);
        blocks.push_back(b);
      }
    }
    if (afterStop) afterStop();
    returned.store(true, std::memory_order_release);
  }
  void Seen() {
    if (quitReturned.load()) ++lateCalls;
  }
  ~StoppingHost() {
    // A thread the stop did not wait for may still be on its way out of Fire.
    while (fired.load() && !returned.load(std::memory_order_acquire))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (void* b : blocks) std::free(b);
  }

  static int Alarm(void* ctx2, int id, int, const char*, int, int, void*) {
    auto* h = static_cast<StoppingHost*>(ctx2);
    h->Seen();
    ++h->alarmsSeen;
    if (h->trigger == Trigger::kAlarm && id == h->triggerId) h->Fire();
    return 0;
  }
  static int AlarmState(void* ctx2, int, int id, int, int, int, const char*, void*) {
    auto* h = static_cast<StoppingHost*>(ctx2);
    h->Seen();
    ++h->statesSeen;
    if (h->trigger == Trigger::kAlarmState && id == h->triggerId) h->Fire();
    return 0;
  }
  static int Aux(void* ctx2, int id, int, const char*, int, void*) {
    auto* h = static_cast<StoppingHost*>(ctx2);
    h->Seen();
    if (h->trigger == Trigger::kAux && id == h->triggerId) h->Fire();
    return 0;
  }
  static int Video(void* ctxB, const uint8_t*, int, int, int64_t, FrameInfo*, int, void*) {
    auto* h = static_cast<StoppingHost*>(ctxB);
    h->Seen();
    if (h->trigger == Trigger::kVideo) h->Fire();
    return 0;
  }
  static int Audio(void* ctxB, int, int, int, int, int, AudioInfo*, void*) {
    auto* h = static_cast<StoppingHost*>(ctxB);
    h->Seen();
    if (h->trigger == Trigger::kAudio) h->Fire();
    return 0;
  }
  static int Dome(void* ctxB, int, void*) {
    auto* h = static_cast<StoppingHost*>(ctxB);
    h->Seen();
    if (h->trigger == Trigger::kDome) h->Fire();
    return 0;
  }
  static int AuxState(void* ctx2, int, int id, void*) {
    auto* h = static_cast<StoppingHost*>(ctx2);
    h->Seen();
    if (h->trigger == Trigger::kAuxState && id == h->triggerId) h->Fire();
    return 0;
  }
  // The motion poll's level records are data records (update 1); the
  // configuration record of a connection (update 0) comes on the host's thread.
  static int MetaData(void* ctxB, const char*, int, int64_t, int, int update, void*) {
    auto* h = static_cast<StoppingHost*>(ctxB);
    h->Seen();
    if ((h->trigger == Trigger::kMetaData && update == 1) || (h->trigger == Trigger::kConfigRecord && update == 0))
      h->Fire();
    return 0;
  }
};

// ---- Stops from host callbacks, against a camsim camera ----

// Motion always on, repeated every second; the input changes every second.
constexpr char kMotionCamera[] = "127.0.73.2";

class CallbackStop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Plugin().missing.empty()) return;
    s_camsim = new CamsimProcess({"--no-port80", "--user", "admin", "--password", "secret", "--camera",
                                  std::string(kMotionCamera) + ":0", "--model", "EVO-12N", "--motion", "on", "--motion-repeat", "1",
                                  "--input", "high:1,low:1"});
  }
  static void TearDownTestSuite() {
    delete s_camsim;
    s_camsim = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(Plugin().missing.empty()) << "plug-in: " << Plugin().missing;
    ASSERT_TRUE(s_camsim != nullptr && s_camsim->Ready()) << (s_camsim ? s_camsim->Error() : "");
    provider.Install(Plugin().SetProtInt);
  }

  // An "Evolution" device on the camera, one RTSP channel, motion polled, its
  // alarm and input callbacks going to host.
  void* Device(StoppingHost& host) {
    auto& p = *host.plugin;
    void* d = p.createDevice_2(7, "admin", "secret", s_camsim->Port(kMotionCamera), kMotionCamera);
    EXPECT_NE(d, nullptr);
    p.SetCodec(6, 0, d);
    p.SetProtocol("RTSP", 0, d);
    p.SetAddInfo(2, 0, d);
    p.SetMotionEnabled(1, d);
    p.SetAlarmClbk(&StoppingHost::Alarm, &StoppingHost::AlarmState, nullptr, &host, d);
    p.SetAuxClbk(&StoppingHost::Aux, &StoppingHost::AuxState, nullptr, &host, d);
    host.device = d;
    return d;
  }

  // The same device with every housekeeping callback going to host: the motion
  // level goes out as metadata records, the inputs are polled if io, and a
  // certificate makes the certificate alarm if certificate.
  void* FullDevice(StoppingHost& host, bool io, bool certificate) {
    auto& p = *host.plugin;
    void* d = Device(host);
    p.SetMetaDataClbk(&StoppingHost::MetaData, nullptr, &host, d);
    p.SetCapabilities(0, 0x1, 0, d);  // motion level
    if (io) p.SetIOEnabled(1, d);
    if (certificate) p.SetSecureConn(d, 1, "-----BEGIN CERTIFICATE-----");
    return d;
  }

  static CamsimProcess* s_camsim;
  ScriptedProvider provider;
};
CamsimProcess* CallbackStop::s_camsim = nullptr;

// The motion alarm's registration (five-second pass) and its state (motion poll)
// both reach the host on the housekeeping thread. A stop from there returns 0;
// the thread ends after its tick, and a new connection, made from the same
// callback or later by the host, starts a new one.
TEST_F(CallbackStop, StopFromAHousekeepingCallbackLeavesTheThreadWhole) {
  struct Case {
    Trigger trigger;
    Stop stop;
    bool reconnectInCallback;
  };
  const Case cases[] = {{Trigger::kAlarm, Stop::kDisconnect, false},
                        {Trigger::kAlarm, Stop::kDeviceDisconnect, false},
                        {Trigger::kAlarmState, Stop::kDisconnect, false},
                        {Trigger::kAlarmState, Stop::kDeviceDisconnect, false},
                        {Trigger::kAlarm, Stop::kDisconnect, true},
                        {Trigger::kAlarmState, Stop::kDeviceDisconnect, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trigger == Trigger::kAlarm ? "AlarmClbk " : "AlarmStateClbk ") + Name(c.stop) +
                 (c.reconnectInCallback ? " and Connect" : ""));
    StoppingHost host;
    host.trigger = c.trigger;
    host.triggerId = 0;
    host.stop = c.stop;
    host.reconnect = c.reconnectInCallback;
    void* d = Device(host);
    const size_t idle = ThreadCount();
    ASSERT_EQ(Plugin().Connect(d, 0), 0);
    WithinOrAbort(10000, "the stop from the housekeeping thread", [&] {
      ASSERT_TRUE(WaitUntil([&] { return host.stopMs.load() >= 0; }, 8000));
    });
    EXPECT_EQ(host.result.load(), 0);
    EXPECT_FALSE(host.onTestThread.load());
    EXPECT_LT(host.stopMs.load(), kStopBoundMs);
    if (c.reconnectInCallback) {
      // The stop of the calling thread does not cut the host's Connect short.
      ASSERT_TRUE(WaitUntil([&] { return host.reconnectResult.load() != -1; }, 10000));
      EXPECT_EQ(host.reconnectResult.load(), 0);
    } else {
      // The housekeeping thread has ended on its own.
      EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 3000)) << ThreadCount() << " vs " << idle;
      ASSERT_EQ(Plugin().Connect(d, 0), 0);
    }

    // Connected again: one new housekeeping thread runs, and Quit ends it.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle + 1; }, 3000));
    WithinOrAbort(10000, "Quit", [&] { Plugin().Quit(d); });
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 3000));
  }
}

// A module thread's state callback runs under the alarm (or input) table lock
// while the housekeeping thread's next motion poll waits for that lock. A stop
// from there returns at once, without waiting for the thread, which then ends.
TEST_F(CallbackStop, StopFromAStateCallbackUnderTheTableLock) {
  struct Case {
    Trigger trigger;
    Stop stop;
  };
  const Case cases[] = {{Trigger::kAlarmState, Stop::kDisconnect},
                        {Trigger::kAlarmState, Stop::kDeviceDisconnect},
                        {Trigger::kAuxState, Stop::kDisconnect},
                        {Trigger::kAuxState, Stop::kDeviceDisconnect}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trigger == Trigger::kAlarmState ? "AlarmStateClbk " : "AuxStateClbk ") +
                 Name(c.stop));
    StoppingHost host;
    host.trigger = c.trigger;
    host.triggerId = 77;
    host.stop = c.stop;
    host.holdMs = 1500;  // longer than a period: the next motion poll meets the held lock
    void* d = Device(host);
    const size_t idle = ThreadCount();
    ASSERT_EQ(Plugin().Connect(d, 0), 0);
    // The housekeeping thread is polling (the camera reports motion).
    ASSERT_TRUE(WaitUntil([&] { return host.statesSeen.load() > 0; }, 5000));
    std::shared_ptr<ScriptedModule> module = provider.LiveModuleForChannel(0);
    ASSERT_NE(module, nullptr);
    if (c.trigger == Trigger::kAlarmState) {
      module->RaiseAlarm(77, 1, "Door", 0, 1);
      WithinOrAbort(15000, "the stop under the alarm table lock",
                    [&] { ScriptedModule::OnOwnThread([&] { module->RaiseAlarmState(1, 77, 0, 0, ""); }); });
    } else {
      module->RaiseAux(77, 1, "Relay", 0);
      WithinOrAbort(15000, "the stop under the input table lock",
                    [&] { ScriptedModule::OnOwnThread([&] { module->RaiseAuxState(1, 77); }); });
    }
    ASSERT_TRUE(host.fired.load());
    EXPECT_EQ(host.result.load(), 0);
    EXPECT_LT(host.stopMs.load(), kStopBoundMs);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 3000)) << ThreadCount() << " vs " << idle;
    WithinOrAbort(10000, "Quit", [&] { Plugin().Quit(d); });
  }
}

// A host thread disconnects while the housekeeping thread is inside a callback
// that calls an export taking the device lock: the disconnect asks the thread to
// stop under the lock and waits for it only after letting the lock go, so both
// calls return.
TEST_F(CallbackStop, HostDisconnectsWhileAHousekeepingCallbackCallsIn) {
  for (Stop inCallback : {Stop::kUpdateData, Stop::kDisconnect, Stop::kDeviceDisconnect}) {
    SCOPED_TRACE(std::string("AlarmClbk calls ") + Name(inCallback));
    StoppingHost host;
    host.trigger = Trigger::kAlarm;
    host.triggerId = 0;
    host.stop = inCallback;
    host.holdMs = 300;  // the host thread's Disconnect takes the device lock meanwhile
    void* d = Device(host);
    ASSERT_EQ(Plugin().Connect(d, 0), 0);
    ASSERT_TRUE(WaitUntil([&] { return host.fired.load(); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WithinOrAbort(10000, "Disconnect on the host thread", [&] { EXPECT_EQ(Plugin().Disconnect(d, 0), 0); });
    // The thread has left the callback before the host thread's Disconnect returned.
    EXPECT_GE(host.stopMs.load(), 0);
    EXPECT_EQ(host.result.load(), 0);
    WithinOrAbort(10000, "Quit", [&] { Plugin().Quit(d); });
  }
}

// Under the table lock (a state callback of the motion poll) the host disconnects,
// connects and disconnects again: neither thread is waited for there. The new
// thread, stopped before its first tick, ends once the old one has left, and
// neither deletes its own object on the way.
TEST_F(CallbackStop, ConnectAndStopAgainUnderTheTableLock) {
  StoppingHost host;
  host.trigger = Trigger::kAlarmState;
  host.triggerId = 0;
  host.stop = Stop::kDisconnect;
  host.reconnect = true;
  host.stopAgain = true;
  void* d = Device(host);
  const size_t idle = ThreadCount();
  ASSERT_EQ(Plugin().Connect(d, 0), 0);
  WithinOrAbort(10000, "the stops from the housekeeping thread", [&] {
    ASSERT_TRUE(WaitUntil([&] { return host.againResult.load() != -1; }, 8000));
  });
  EXPECT_EQ(host.result.load(), 0);
  EXPECT_EQ(host.reconnectResult.load(), 0);
  EXPECT_EQ(host.againResult.load(), 0);
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 3000)) << ThreadCount() << " vs " << idle;
  ASSERT_EQ(Plugin().Connect(d, 0), 0);
  WithinOrAbort(10000, "Quit", [&] { Plugin().Quit(d); });
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 3000));
}

// Quit from a callback on the housekeeping thread returns at once. The thread goes
// on in the device's code after the callback (the rest of its tick, the table or
// metadata lock it holds), so the device is freed only once the thread has left
// it; no callback for the device comes after Quit returned.
TEST_F(CallbackStop, QuitFromAHousekeepingCallback) {
  struct Case {
    const char* what;
    Trigger trigger;
    int id;
    bool io;
    bool certificate;
  };
  const Case cases[] = {
      {"AlarmClbk of the motion alarm (five-second pass)", Trigger::kAlarm, 0, false, false},
      {"AlarmStateClbk of the motion alarm (motion poll, table lock held)", Trigger::kAlarmState, 0, false, false},
      {"MetaDataClbk of the motion level (motion poll, metadata lock held)", Trigger::kMetaData, 0, false, false},
      {"AlarmClbk of the certificate alarm, its state to follow", Trigger::kAlarm, 1008, false, true},
      {"AlarmClbk of the first input alarm, the second to follow", Trigger::kAlarm, 9, true, false},
      {"AlarmStateClbk of an input alarm (input poll, table lock held)", Trigger::kAlarmState, 9, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StoppingHost host;
    host.trigger = c.trigger;
    host.triggerId = c.id;
    host.stop = Stop::kQuit;
    host.hostCallsDone = false;
    void* d = FullDevice(host, c.io, c.certificate);
    const size_t idle = ThreadCount();
    ASSERT_EQ(Plugin().Connect(d, 0), 0);
    host.hostCallsDone.store(true, std::memory_order_release);
    WithinOrAbort(15000, "Quit from the housekeeping thread", [&] {
      ASSERT_TRUE(WaitUntil([&] { return host.stopMs.load() >= 0; }, 12000));
    });
    EXPECT_FALSE(host.onTestThread.load());
    EXPECT_LT(host.stopMs.load(), kStopBoundMs);
    // The thread has freed the device and ended.
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 5000)) << ThreadCount() << " vs " << idle;
    EXPECT_EQ(host.lateCalls.load(), 0);
  }
}

// The host unloads the plug-in right after a Quit from a housekeeping callback,
// while the thread is still on its way back into the plug-in: the library stays
// loaded until the thread has ended, then goes.
TEST_F(CallbackStop, UnloadRightAfterAQuitFromAHousekeepingCallback) {
  // A copy of the library is a load of its own, which dlclose really unloads.
  char dir[] = "/tmp/quitunload-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string copy = std::string(dir) + "/libcorvane.so";
  {
    std::ifstream in(testsupport::LibPath("libcorvane.so"), std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  auto* own = new Corvane(copy);
  ASSERT_TRUE(own->missing.empty()) << own->missing;
  provider.Install(own->SetProtInt);

  std::mutex mutex;
  std::condition_variable changed;
  bool quitDone = false;
  bool unloaded = false;
  StoppingHost host;
  host.plugin = own;
  host.trigger = Trigger::kAlarmState;
  host.triggerId = 0;
  host.stop = Stop::kQuit;
  // The callback stays until the host has let go of the library, then returns
  // into it.
  host.afterStop = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    quitDone = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return unloaded; });
  };
  host.hostCallsDone = false;
  void* d = Device(host);
  const size_t idle = ThreadCount();
  ASSERT_EQ(own->Connect(d, 0), 0);
  host.hostCallsDone.store(true, std::memory_order_release);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return quitDone; }));
  }
  dlclose(own->lib);
  void* pinned = dlopen(copy.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(pinned, nullptr) << "unloaded while the housekeeping thread still runs in it";
  if (pinned != nullptr) dlclose(pinned);
  {
    std::lock_guard<std::mutex> lock(mutex);
    unloaded = true;
    changed.notify_all();
  }
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 5000)) << ThreadCount() << " vs " << idle;
  void* again = nullptr;
  WaitUntil(
      [&] {
        again = dlopen(copy.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (again != nullptr) dlclose(again);
        return again == nullptr;
      },
      5000);
  EXPECT_EQ(again, nullptr) << "the library stays loaded after the thread ended";
  EXPECT_EQ(host.lateCalls.load(), 0);
  delete own;  // its functions are gone with the library; only the record goes
  std::remove(copy.c_str());
  rmdir(dir);
}

// ---- Stops while the camera does not answer ----

constexpr char kFrozenCamera[] = "127.0.73.10";
constexpr char kTricklingCamera[] = "127.0.73.11";
constexpr char kFrozenHalocam[] = "127.0.73.12";

class PromptStop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Plugin().missing.empty()) << "plug-in: " << Plugin().missing;
    provider.Install(Plugin().SetProtInt);
  }
  std::unique_ptr<CamsimProcess> Camsim(const char* address, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--verbose", "--no-port80", "--user", "admin", "--password", "secret",
                                     "--camera", std::string(address) + ":0", "--model", "EVO-12N"};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<CamsimProcess>(args);
  }
  // An "Evolution" device on the camera, one RTSP channel, motion and input polled.
  void* EvolutionDevice(const char* address, uint16_t port) {
    auto& p = Plugin();
    void* d = p.createDevice_2(7, "admin", "secret", port, address);
    EXPECT_NE(d, nullptr);
    p.SetCodec(6, 0, d);
    p.SetProtocol("RTSP", 0, d);
    p.SetAddInfo(2, 0, d);
    p.SetMotionEnabled(1, d);
    p.SetIOEnabled(1, d);
    return d;
  }
  ScriptedProvider provider;
};

// The camera freezes while connected: camsim stopped, its accept queue full, so
// the next input poll's connect is never answered (the system would wait about
// two minutes). The stop ends it at once.
TEST_F(PromptStop, StopWhileAPollConnectsToAFrozenCamera) {
  for (Stop stop : {Stop::kQuit, Stop::kDisconnect}) {
    SCOPED_TRACE(Name(stop));
    auto camsim = Camsim(kFrozenCamera);
    ASSERT_TRUE(camsim->Ready()) << camsim->Error();
    const uint16_t port = camsim->Port(kFrozenCamera);
    void* d = EvolutionDevice(kFrozenCamera, port);
    ASSERT_EQ(Plugin().Connect(d, 0), 0);
    ASSERT_TRUE(camsim->WaitForLog("/io/input.cgi", 5000));

    ASSERT_EQ(kill(camsim->Pid(), SIGSTOP), 0);
    {
      AcceptQueueFill fill(kFrozenCamera, port);
      ASSERT_TRUE(fill.Full());
      // A tick's poll is connecting (after the running polls' waits ran out).
      ASSERT_TRUE(WaitUntil([&] { return testsupport::ConnectionRequestPending(port); }, 10000));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto t0 = Clock::now();
      WithinOrAbort(20000, Name(stop), [&] { StopDevice(stop, d); });
      EXPECT_LT(MsSince(t0), kStopBoundMs);
    }
    kill(camsim->Pid(), SIGCONT);
    if (stop != Stop::kQuit) Plugin().Quit(d);
  }
}

// The camera answers the input poll one byte per 1.9 s: each byte renews the
// poll's wait, so it would last for minutes. The stop ends it at once.
TEST_F(PromptStop, StopWhileTheInputAnswerTrickles) {
  auto camsim = Camsim(kTricklingCamera, {"--fault", "slow@/io/input.cgi", "--slow-ms", "1900"});
  ASSERT_TRUE(camsim->Ready()) << camsim->Error();
  for (Stop stop : {Stop::kDisconnect, Stop::kQuit}) {
    SCOPED_TRACE(Name(stop));
    void* d = EvolutionDevice(kTricklingCamera, camsim->Port(kTricklingCamera));
    ASSERT_EQ(Plugin().Connect(d, 0), 0);
    ASSERT_TRUE(camsim->WaitForLog("/io/input.cgi", 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // a few bytes in
    const auto t0 = Clock::now();
    WithinOrAbort(20000, Name(stop), [&] { StopDevice(stop, d); });
    EXPECT_LT(MsSince(t0), kStopBoundMs);
    if (stop != Stop::kQuit) Plugin().Quit(d);
  }
}

// A "Halocam" device whose camera left the network: its pan/tilt worker's request
// and its motion poll both sit in connect. The stop ends both at once.
TEST_F(PromptStop, HalocamStopWhileItsWorkerAndMotionPollConnect) {
  for (Stop stop : {Stop::kDisconnect, Stop::kQuit}) {
    SCOPED_TRACE(Name(stop));
    FrozenListener camera(kFrozenHalocam);
    ASSERT_TRUE(camera.Full());
    auto& p = Plugin();
    void* d = p.createDevice_0(7, "admin", "secret", camera.Port(), kFrozenHalocam);
    ASSERT_NE(d, nullptr);
    p.SetCodec(8, 0, d);  // JPEG
    p.SetProtocol("Web based", 0, d);
    p.SetAddInfo(1, 0, d);
    p.SetMotionEnabled(1, d);
    ASSERT_EQ(p.UpdateData(d), 0);
    ASSERT_EQ(p.Connect(d, 0), 0);
    // A pan to the right: the worker sends it on its next round.
    p.Move(3, 50, d);
    p.Move(3, 50, d);
    ASSERT_TRUE(WaitUntil([&] { return testsupport::ConnectionRequestPending(camera.Port()); }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // both the worker and the motion poll
    const auto t0 = Clock::now();
    WithinOrAbort(20000, Name(stop), [&] { StopDevice(stop, d); });
    EXPECT_LT(MsSince(t0), kStopBoundMs);
    if (stop != Stop::kQuit) p.Quit(d);
  }
}

// A "Halocam" device quit from its motion alarm's registration while its pan/tilt
// worker sits in connect to a camera that left the network: Quit ends the worker
// at once and returns, and the housekeeping thread frees the device after its tick.
TEST_F(PromptStop, HalocamQuitFromAHousekeepingCallbackWhileItsWorkerConnects) {
  FrozenListener camera(kFrozenHalocam);
  ASSERT_TRUE(camera.Full());
  auto& p = Plugin();
  StoppingHost host;
  host.trigger = Trigger::kAlarm;
  host.triggerId = 0;
  host.stop = Stop::kQuit;
  host.deviceSize = sizeof(CGrandeyeCamera);
  host.hostCallsDone = false;
  std::atomic<bool> workerConnecting{false};
  host.beforeStop = [&] {
    workerConnecting = WaitUntil([&] { return testsupport::ConnectionRequestPending(camera.Port()); }, 5000);
  };
  void* d = p.createDevice_0(7, "admin", "secret", camera.Port(), kFrozenHalocam);
  ASSERT_NE(d, nullptr);
  host.device = d;
  p.SetCodec(8, 0, d);  // JPEG
  p.SetProtocol("Web based", 0, d);
  p.SetAddInfo(1, 0, d);
  p.SetMotionEnabled(1, d);
  p.SetAlarmClbk(&StoppingHost::Alarm, &StoppingHost::AlarmState, nullptr, &host, d);
  ASSERT_EQ(p.UpdateData(d), 0);
  const size_t idle = ThreadCount();
  ASSERT_EQ(p.Connect(d, 0), 0);
  // A pan to the right: the worker sends it on its next round.
  p.Move(3, 50, d);
  p.Move(3, 50, d);
  host.hostCallsDone.store(true, std::memory_order_release);
  WithinOrAbort(20000, "Quit from the housekeeping thread", [&] {
    ASSERT_TRUE(WaitUntil([&] { return host.stopMs.load() >= 0; }, 15000));
  });
  EXPECT_TRUE(workerConnecting.load());
  EXPECT_LT(host.stopMs.load(), kStopBoundMs);
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 5000)) << ThreadCount() << " vs " << idle;
  EXPECT_EQ(host.lateCalls.load(), 0);
}

// ---- Calls from callbacks the device makes while it holds a lock ----

// "Evolution Mini": PSIA URLs, so an H.264 channel carries the metadata. EVO-12N:
// video.sdp URLs, no metadata channel. Motion on, repeated every second.
constexpr char kPsiaCamera[] = "127.0.74.2";
constexpr char kSdpCamera[] = "127.0.74.3";
// No camera listens here: the Halocam's motion poll fails at once.
constexpr char kAbsentHalocam[] = "127.0.74.4";

enum class Model { kHalocam, kPsiaEvolution, kSdpEvolution };
const char* Name(Model m) {
  switch (m) {
    case Model::kHalocam: return "Halocam";
    case Model::kPsiaEvolution: return "Evolution with a metadata channel";
    case Model::kSdpEvolution: return "EVO-12N";
  }
  return "";
}

class LockedCallback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Plugin().missing.empty()) return;
    s_camsim = new CamsimProcess({"--no-port80", "--user", "admin", "--password", "secret", "--motion", "on",
                                  "--motion-repeat", "1", "--camera", std::string(kPsiaCamera) + ":0", "--model",
                                  "EVO-05LXD", "--camera", std::string(kSdpCamera) + ":0", "--model", "EVO-12N"});
  }
  static void TearDownTestSuite() {
    delete s_camsim;
    s_camsim = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(Plugin().missing.empty()) << "plug-in: " << Plugin().missing;
    ASSERT_TRUE(s_camsim != nullptr && s_camsim->Ready()) << (s_camsim ? s_camsim->Error() : "");
    provider.SetReleaseWaitsForDeliveries(true);
    provider.Install(Plugin().SetProtInt);
  }
  void TearDown() override {
    for (const std::string& call : provider.Calls()) {
      EXPECT_EQ(call.find("inside its own delivery"), std::string::npos) << call;
      EXPECT_EQ(call.find("timed out"), std::string::npos) << call;
    }
  }

  // A device of the model with one channel, motion polled, the motion level going
  // out as metadata records, and every host callback going to host.
  void* Device(Model model, StoppingHost& host) {
    auto& p = *host.plugin;
    void* d = nullptr;
    if (model == Model::kHalocam) {
      d = p.createDevice_0(7, "admin", "secret", 1, kAbsentHalocam);
      host.deviceSize = sizeof(CGrandeyeCamera);
      p.SetCodec(8, 0, d);  // JPEG
      p.SetProtocol("Web based", 0, d);
      p.SetAddInfo(1, 0, d);
    } else {
      const char* address = model == Model::kPsiaEvolution ? kPsiaCamera : kSdpCamera;
      d = p.createDevice_2(7, "admin", "secret", s_camsim->Port(address), address);
      p.SetCodec(6, 0, d);  // H.264
      p.SetProtocol("RTSP", 0, d);
      p.SetAddInfo(2, 0, d);
    }
    EXPECT_NE(d, nullptr);
    p.SetMotionEnabled(1, d);
    p.SetAlarmClbk(&StoppingHost::Alarm, &StoppingHost::AlarmState, nullptr, &host, d);
    p.SetAuxClbk(&StoppingHost::Aux, &StoppingHost::AuxState, nullptr, &host, d);
    p.SetMetaDataClbk(&StoppingHost::MetaData, nullptr, &host, d);
    p.SetVideoClbk(&StoppingHost::Video, nullptr, &host, d);
    p.SetAudioClbk(&StoppingHost::Audio, nullptr, &host, d);
    p.SetDomeDataClbk(&StoppingHost::Dome, nullptr, &host, d);
    p.SetCapabilities(0, 0x1, 0, d);  // motion level
    if (model == Model::kHalocam) {
      EXPECT_EQ(p.UpdateData(d), 0);
    }
    host.device = d;
    return d;
  }

  // After a call from a callback that left the device running: it still connects,
  // and a Quit from the test ends it.
  void ExpectStillWorking(void* d) {
    WithinOrAbort(10000, "Connect after the call", [&] { EXPECT_EQ(Plugin().Connect(d, 0), 0); });
    WithinOrAbort(10000, "Quit", [&] { Plugin().Quit(d); });
  }

  static CamsimProcess* s_camsim;
  ScriptedProvider provider;
};
CamsimProcess* LockedCallback::s_camsim = nullptr;

// The motion level's data records reach the host on the housekeeping thread. A
// Disconnect of the metadata channel sends a configuration record and a new
// connection starts a new writer, each under the metadata lock; no record is sent
// under it, so every call returns.
TEST_F(LockedCallback, CallsFromTheHousekeepingThreadsMetadataRecord) {
  struct Case {
    Model model;
    Stop stop;
    bool reconnect;
  };
  const Case cases[] = {{Model::kPsiaEvolution, Stop::kQuit, false},
                        {Model::kPsiaEvolution, Stop::kDisconnect, false},
                        {Model::kPsiaEvolution, Stop::kDeviceDisconnect, false},
                        {Model::kPsiaEvolution, Stop::kDisconnect, true},
                        {Model::kSdpEvolution, Stop::kDisconnect, true},
                        {Model::kSdpEvolution, Stop::kQuit, false}};
  for (const Case& c : cases) {
    const std::string what = std::string(Name(c.model)) + ": MetaDataClbk calls " + Name(c.stop) +
                             (c.reconnect ? " and Connect" : "");
    SCOPED_TRACE(what);
    StoppingHost host;
    host.trigger = Trigger::kMetaData;
    host.stop = c.stop;
    host.reconnect = c.reconnect;
    void* d = Device(c.model, host);
    const size_t idle = ThreadCount();
    ASSERT_EQ(Plugin().Connect(d, 0), 0);
    WithinOrAbort(15000, what.c_str(), [&] {
      ASSERT_TRUE(WaitUntil([&] { return host.returned.load(); }, 12000));
    });
    EXPECT_FALSE(host.onTestThread.load());
    EXPECT_EQ(host.result.load(), 0);
    EXPECT_LT(host.stopMs.load(), kStopBoundMs);
    if (c.reconnect) {
      EXPECT_EQ(host.reconnectResult.load(), 0);
    }
    if (c.stop == Stop::kQuit) {
      EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 5000)) << ThreadCount() << " vs " << idle;
      EXPECT_EQ(host.lateCalls.load(), 0);
    } else {
      ExpectStillWorking(d);
    }
  }
}

// Connect sends the connection's configuration record on the host's thread. It
// goes out once Connect has let the device lock go and before Connect returns, so
// each call returns; a Quit from there frees the device only once Connect has left
// it (the blocks the callback allocates would show it freed early).
TEST_F(LockedCallback, CallsFromTheConfigurationRecordOfConnect) {
  for (Model model : {Model::kHalocam, Model::kPsiaEvolution, Model::kSdpEvolution}) {
    for (Stop stop : {Stop::kQuit, Stop::kDisconnect, Stop::kDeviceDisconnect, Stop::kConnect, Stop::kUpdateData}) {
      for (bool reconnect : {false, true}) {
        if (reconnect && stop != Stop::kDisconnect) continue;
        const std::string what = std::string(Name(model)) + ": the record of Connect calls " + Name(stop) +
                                 (reconnect ? " and Connect" : "");
        SCOPED_TRACE(what);
        StoppingHost host;
        host.trigger = Trigger::kConfigRecord;
        host.stop = stop;
        host.reconnect = reconnect;
        void* d = Device(model, host);
        const size_t idle = ThreadCount();
        int connected = -1;
        WithinOrAbort(15000, what.c_str(), [&] { connected = Plugin().Connect(d, 0); });
        ASSERT_TRUE(host.returned.load()) << "the record came after Connect returned";
        EXPECT_TRUE(host.onTestThread.load());
        EXPECT_LT(host.stopMs.load(), kStopBoundMs);
        if (reconnect) {
          EXPECT_EQ(host.reconnectResult.load(), 0);
        }
        if (stop == Stop::kQuit) {
          EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 5000)) << ThreadCount() << " vs " << idle;
          EXPECT_EQ(host.lateCalls.load(), 0);
        } else {
          EXPECT_EQ(connected, 0);
          EXPECT_EQ(host.result.load(), 0);
          ExpectStillWorking(d);
        }
      }
    }
  }
}

// Quit from a callback a protocol module makes on its own thread, the state
// callbacks under the alarm or input table lock included. The module is
// disconnected and released later from a thread of the plug-in, whose release
// waits for the module's delivery to end as a real host's may; nothing is released
// from inside the module's own call.
TEST_F(LockedCallback, QuitFromAModuleThreadsCallback) {
  struct Case {
    Model model;
    Trigger trigger;
    const char* what;
  };
  const Case cases[] = {
      {Model::kSdpEvolution, Trigger::kAlarm, "AlarmClbk"},
      {Model::kSdpEvolution, Trigger::kAlarmState, "AlarmStateClbk (alarm table lock held)"},
      {Model::kSdpEvolution, Trigger::kAux, "AuxClbk"},
      {Model::kSdpEvolution, Trigger::kAuxState, "AuxStateClbk (input table lock held)"},
      {Model::kSdpEvolution, Trigger::kVideo, "VideoClbk"},
      {Model::kSdpEvolution, Trigger::kAudio, "AudioClbk"},
      {Model::kSdpEvolution, Trigger::kDome, "DomeDataClbk"},
      {Model::kHalocam, Trigger::kAlarmState, "AlarmStateClbk (alarm table lock held)"},
      {Model::kPsiaEvolution, Trigger::kAuxState, "AuxStateClbk (input table lock held)"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(Name(c.model)) + ": Quit from the module's " + c.what;
    SCOPED_TRACE(what);
    StoppingHost host;
    host.trigger = c.trigger;
    host.triggerId = 77;
    host.stop = Stop::kQuit;
    void* d = Device(c.model, host);
    const size_t idle = ThreadCount();
    ASSERT_EQ(Plugin().Connect(d, 0), 0);
    std::shared_ptr<ScriptedModule> module = provider.LiveModuleForChannel(0);
    ASSERT_NE(module, nullptr);
    const int serial = module->serial;
    if (c.trigger == Trigger::kAlarmState) module->RaiseAlarm(77, 1, "Door", 0, 1);
    if (c.trigger == Trigger::kAuxState) module->RaiseAux(77, 1, "Relay", 0);
    WithinOrAbort(15000, what.c_str(), [&] {
      ScriptedModule::OnOwnThread([&] {
        switch (c.trigger) {
          case Trigger::kAlarm: module->RaiseAlarm(77, 1, "Door", 0, 1); break;
          case Trigger::kAlarmState: module->RaiseAlarmState(1, 77, 0, 0, ""); break;
          case Trigger::kAux: module->RaiseAux(77, 1, "Relay", 0); break;
          case Trigger::kAuxState: module->RaiseAuxState(1, 77); break;
          case Trigger::kVideo: {
            const uint8_t frame[16] = {0, 0, 0, 1, 0x65};
            FrameInfo info{};
            module->DeliverVideo(frame, sizeof frame, 0, 0, &info);
            break;
          }
          case Trigger::kAudio: {
            const uint8_t payload[4] = {1, 2, 3, 4};
            module->DeliverAudio(1, 2, 3, 4, 5, 2, 0, 0, payload, sizeof payload);
            break;
          }
          case Trigger::kDome: module->RaiseDomeData(5); break;
          default: break;
        }
      });
    });
    ASSERT_TRUE(host.fired.load());
    EXPECT_LT(host.stopMs.load(), kStopBoundMs);
    // The module is disconnected and released, and the device freed, after the call.
    const std::string destroyed = "DestroyInstance " + std::to_string(serial);
    EXPECT_TRUE(WaitUntil([&] { return provider.CountCalls(destroyed) > 0; }, 5000)) << destroyed;
    EXPECT_GT(provider.CountCalls("Disconnect " + std::to_string(serial)), 0u);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 5000)) << ThreadCount() << " vs " << idle;
    EXPECT_EQ(host.lateCalls.load(), 0);
  }
}

// A Halocam quit from its motion alarm's registration: the first tick runs at once,
// while the host's Connect is still starting the pan/tilt worker. The model's end
// waits for that Connect; ThreadSanitizer sees no race on the worker.
TEST_F(LockedCallback, HalocamQuitFromItsFirstTickWhileTheHostStillConnects) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    StoppingHost host;
    host.trigger = Trigger::kAlarm;
    host.triggerId = 0;
    host.stop = Stop::kQuit;
    void* d = Device(Model::kHalocam, host);
    const size_t idle = ThreadCount();
    ASSERT_EQ(Plugin().Connect(d, 0), 0);
    WithinOrAbort(15000, "Quit from the first tick", [&] {
      ASSERT_TRUE(WaitUntil([&] { return host.returned.load(); }, 12000));
    });
    EXPECT_LT(host.stopMs.load(), kStopBoundMs);
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == idle; }, 5000)) << ThreadCount() << " vs " << idle;
    EXPECT_EQ(host.lateCalls.load(), 0);
  }
}

}  // namespace

// Housekeeping: the tick's order of calls, its five-second pass, its stop checks,
// and the thread that runs it once a period while a channel is connected.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "framework/Clock.h"
#include "framework/MotionThread.h"
#include "tests/support/TestCamera.h"

extern "C" {
int Connect(void*, unsigned);
int Disconnect(void*, unsigned);
int SetSecureConn(void*, uint8_t, const char*);
int SetMotionEnabled(int, void*);
void SetIOEnabled(int, void*);
void Quit(void*);
}

namespace {

using testsupport::TestCamera;
using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

constexpr int64_t kSecond = 10000000;

int64_t MsBetween(TestCamera::Clock::time_point a, TestCamera::Clock::time_point b) {
  return std::chrono::duration_cast<milliseconds>(b - a).count();
}

// Start times of every logged entry named what.
std::vector<TestCamera::Clock::time_point> TimesOf(const TestCamera& cam, const std::string& what) {
  std::vector<TestCamera::Clock::time_point> out;
  for (const auto& e : cam.Entries())
    if (e.what == what) out.push_back(e.at);
  return out;
}

TEST(HousekeepingSleep, TicksStartOnePeriodApart) {
  struct Case {
    int64_t duration;  // 100-ns ticks
    int64_t sleepMs;
  };
  const Case cases[] = {
      {0, 1000},
      {2000000, 800},          // a 0.2 s tick
      {9999999, 1},            // just under a period
      {kSecond, 0},            // a full period: the next tick at once
      {15000000, 0},           // 1.5 s
      {-50000000, 1000},       // the wall clock stepped back 5 s: never more than a period
      {INT64_MIN, 1000},
      {INT64_MAX, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CVQMotionThread::SleepAfterTick(c.duration, 1000), c.sleepMs) << c.duration;
  EXPECT_EQ(CVQMotionThread::SleepAfterTick(1000000, 200), 100);
}

TEST(HousekeepingSwitches, MotionStoresOneInputsStoreTheValue) {
  struct Case {
    int enable, motion, io;
  };
  const Case cases[] = {{5, 1, 5}, {0, 0, 0}, {1, 1, 1}, {-1, 1, -1}};
  auto* cam = new TestCamera;
  for (const auto& c : cases) {
    EXPECT_EQ(SetMotionEnabled(c.enable, cam), c.motion);
    SetIOEnabled(c.enable, cam);
    EXPECT_EQ(cam->m_motionEnabled.load(), c.motion);
    EXPECT_EQ(cam->m_ioEnabled.load(), c.io);
  }
  Quit(cam);
}

// The tick driven directly by the test: a thread object without a thread makes
// the device look as if its housekeeping thread were running.
class TickTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cam = new TestCamera;
    cam->RecordHostCallbacks();
    cam->m_motionThread = new CVQMotionThread(nullptr);
  }
  void TearDown() override { Quit(cam); }  // deletes the thread object too
  void TickAfterClearingLog() {
    cam->ClearLog();
    cam->Tick();
  }
  TestCamera* cam = nullptr;
};

TEST_F(TickTest, PassOrderFirstTwoTicksAndEveryFiveSeconds) {
  cam->SetMotionEnabled(1);
  cam->SetIOEnabled(1);
  ASSERT_EQ(SetSecureConn(cam, 1, "CERT"), 0);
  cam->m_configPollRounds = 1;
  cam->SetConfigText(true, "cfg-1");

  TickAfterClearingLog();
  EXPECT_EQ(cam->Log(), (Strings{"RefreshIOAlarms", "RefreshMotionAlarms",
                                 "alarm 0 present Motion area 0 type 0 state 0", "GetConfigText",
                                 "config cfg-1", "alarm 1008 present Invalid Camera Certificate type 20 state 0",
                                 "PollMotion", "PollMotion done", "PollIOInputs"}));
  EXPECT_EQ(cam->m_lastPeriodic, 1);
  EXPECT_TRUE(cam->configContextsOk());

  // Second tick: the pass again, now with nothing new to report.
  TickAfterClearingLog();
  EXPECT_EQ(cam->Log(), (Strings{"RefreshIOAlarms", "RefreshMotionAlarms", "GetConfigText", "PollMotion",
                                 "PollMotion done", "PollIOInputs"}));
  EXPECT_GT(cam->m_lastPeriodic, NowFileTime() - kSecond);

  // Then only the polls until the stamp is more than five seconds old.
  const Strings pollsOnly{"PollMotion", "PollMotion done", "PollIOInputs"};
  TickAfterClearingLog();
  EXPECT_EQ(cam->Log(), pollsOnly);
  cam->m_lastPeriodic = NowFileTime() - 49 * kSecond / 10;
  TickAfterClearingLog();
  EXPECT_EQ(cam->Log(), pollsOnly);
  cam->m_lastPeriodic = NowFileTime() - 5 * kSecond - kSecond / 10;
  TickAfterClearingLog();
  EXPECT_EQ(cam->Count("RefreshMotionAlarms"), 1u);
  EXPECT_EQ(cam->Count("alarm 1008 present Invalid Camera Certificate type 20 state 0"), 0u);
}

TEST_F(TickTest, NothingEnabledPollsNothing) {
  for (int i = 0; i < 3; ++i) TickAfterClearingLog();
  EXPECT_EQ(cam->Log(), Strings{});
}

TEST_F(TickTest, NoModuleConnectedResetsTheStamp) {
  cam->SetMotionEnabled(1);
  cam->camConnected = false;
  cam->m_lastPeriodic = 12345;
  TickAfterClearingLog();
  TickAfterClearingLog();
  EXPECT_EQ(cam->Log(), Strings{});
  EXPECT_EQ(cam->m_lastPeriodic, 0);
  // Connected again: the pass on the next two ticks.
  cam->camConnected = true;
  cam->ClearLog();
  for (int i = 0; i < 3; ++i) cam->Tick();
  EXPECT_EQ(cam->Count("RefreshMotionAlarms"), 2u);
  EXPECT_EQ(cam->Count("PollMotion"), 3u);
}

TEST_F(TickTest, StopRequestEndsTheTickAtTheNextCheck) {
  const std::string cert = "alarm 1008 present Invalid Camera Certificate type 20 state 0";
  const std::string motionAlarm = "alarm 0 present Motion area 0 type 0 state 0";
  struct Case {
    const char* stopIn;
    bool pass;  // the tick runs the five-second pass
    Strings log;
  };
  const Case cases[] = {
      {"RefreshIOAlarms", true, {"RefreshIOAlarms"}},
      {"RefreshMotionAlarms", true, {"RefreshIOAlarms", "RefreshMotionAlarms", motionAlarm}},
      // No check between the end of the pass and the motion poll.
      {"GetConfigText",
       true,
       {"RefreshIOAlarms", "RefreshMotionAlarms", motionAlarm, "GetConfigText", "config cfg", cert, "PollMotion",
        "PollMotion done"}},
      {"PollMotion", false, {"PollMotion", "PollMotion done"}},
  };
  for (const auto& c : cases) {
    Quit(cam);  // a fresh device and thread object for each case
    SetUp();
    cam->SetMotionEnabled(1);
    cam->SetIOEnabled(1);
    ASSERT_EQ(SetSecureConn(cam, 1, "CERT"), 0);
    cam->m_configPollRounds = 1;
    cam->SetConfigText(true, "cfg");
    cam->StopIn(c.stopIn);
    if (!c.pass) cam->m_lastPeriodic = NowFileTime();
    TickAfterClearingLog();
    EXPECT_EQ(cam->Log(), c.log) << c.stopIn;
    // A stopped thread's tick does nothing at all.
    TickAfterClearingLog();
    EXPECT_EQ(cam->Log(), Strings{}) << c.stopIn;
  }
}

TEST_F(TickTest, NoThreadObjectNoTick) {
  cam->SetMotionEnabled(1);
  CVQMotionThread* t = cam->m_motionThread.exchange(nullptr);
  TickAfterClearingLog();
  EXPECT_EQ(cam->Log(), Strings{});
  delete t;
}

// Reconnected after more than 240 s: what aged out is removed before the
// certificate alarm comes back, while the motion alarm refreshed just before
// the expiry stays.
TEST_F(TickTest, ExpiryRunsAfterTheRefreshAndBeforeTheCertificateAlarm) {
  cam->SetMotionEnabled(1);
  ASSERT_EQ(SetSecureConn(cam, 1, "CERT"), 0);
  cam->Tick();
  cam->SetAuxInput(7, "Door", 1);
  cam->SetAuxInput(8, "Window", 1);
  const int64_t now = NowFileTime();
  cam->BackdateAlarm(0, now - 241 * kSecond);
  cam->BackdateAlarm(1008, now - 241 * kSecond);
  cam->BackdateAux(7, now - 241 * kSecond);
  cam->BackdateAux(8, now - 239 * kSecond);
  cam->m_lastPeriodic = 0;
  TickAfterClearingLog();
  EXPECT_EQ(cam->Log(), (Strings{"RefreshMotionAlarms", "alarm 1008 removed Invalid Camera Certificate type 20 state 0",
                                 "aux 7 removed", "alarm 1008 present Invalid Camera Certificate type 20 state 0",
                                 "PollMotion", "PollMotion done"}));

  // Auxiliary ageing switched off (the Evolution family does this).
  cam->m_expireAux = false;
  cam->BackdateAux(8, now - 300 * kSecond);
  cam->m_lastPeriodic = 0;
  TickAfterClearingLog();
  EXPECT_EQ(cam->Count("aux 8 removed"), 0u);
}

TEST_F(TickTest, ConfigurationTextPolledEveryNPassesAndReportedWhenChanged) {
  cam->m_configPollRounds = 2;
  cam->SetConfigText(true, "A");
  auto pass = [&] {
    cam->m_lastPeriodic = 0;
    cam->Tick();
  };
  cam->ClearLog();
  for (int i = 0; i < 4; ++i) pass();
  cam->SetConfigText(true, "B");
  pass();
  pass();
  cam->SetConfigText(false, "C");  // not available: nothing reported
  pass();
  pass();
  EXPECT_EQ(cam->Log(), (Strings{"GetConfigText", "config A", "GetConfigText", "GetConfigText", "config B",
                                 "GetConfigText"}));
  EXPECT_EQ(cam->m_lastConfig, "B");
  EXPECT_TRUE(cam->configContextsOk());

  // Without a callback the poll neither counts nor asks.
  cam->SetConfigChangedClbk(nullptr, nullptr, nullptr);
  cam->m_configPollCount = 0;
  cam->ClearLog();
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(cam->Count("GetConfigText"), 0u);
  EXPECT_EQ(cam->m_configPollCount, 0);
}

TEST_F(TickTest, CertificateTextReplacedWhileTicking) {
  std::atomic<bool> done{false};
  std::thread host([&] {
    for (int i = 0; !done.load(); ++i) SetSecureConn(cam, 1, i % 2 ? "A-LONG-CERTIFICATE-TEXT-OF-SOME-SIZE" : "");
  });
  for (int i = 0; i < 300; ++i) {
    cam->m_lastPeriodic = 0;
    cam->Tick();
  }
  done = true;
  host.join();
  // Present once at most while it stays in the table; never a state report.
  EXPECT_LE(cam->Count("alarm 1008 present Invalid Camera Certificate type 20 state 0"), 1u);
  EXPECT_EQ(cam->Count("alarm-state 1008 0"), 0u);
}

// ---- The thread, started and stopped by stream connection ----

class HousekeepingThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cam = new TestCamera;
    cam->RecordHostCallbacks();
    cam->SetMotionEnabled(1);
  }
  void TearDown() override {
    if (cam != nullptr) Quit(cam);
    CVQMotionThread::SetPeriodMsForTesting(1000);
  }
  TestCamera* cam = nullptr;
};

TEST_F(HousekeepingThreadTest, PassOnTheFirstTwoTicksThenPollsOnePeriodApart) {
  CVQMotionThread::SetPeriodMsForTesting(100);
  const auto connected = TestCamera::Clock::now();
  ASSERT_EQ(Connect(cam, 0), 0);
  ASSERT_NE(cam->m_motionThread.load(), nullptr);
  ASSERT_TRUE(cam->WaitFor("PollMotion done", 5));
  // The first pass runs at once, not a period later.
  EXPECT_LT(MsBetween(connected, TimesOf(*cam, "RefreshMotionAlarms").at(0)), 100);
  ASSERT_EQ(Disconnect(cam, 0), 0);
  EXPECT_EQ(cam->m_motionThread.load(), nullptr);

  Strings log = cam->Log();
  log.resize(7);
  EXPECT_EQ(log, (Strings{"RefreshMotionAlarms", "alarm 0 present Motion area 0 type 0 state 0", "PollMotion",
                          "PollMotion done", "RefreshMotionAlarms", "PollMotion", "PollMotion done"}));
  EXPECT_EQ(cam->Count("RefreshMotionAlarms"), 2u);
  const auto polls = TimesOf(*cam, "PollMotion");
  for (size_t i = 1; i < polls.size(); ++i) {
    EXPECT_GE(MsBetween(polls[i - 1], polls[i]), 70);  // one period, less scheduling jitter
    EXPECT_LT(MsBetween(polls[i - 1], polls[i]), 400);
  }

  // Nothing runs after the stop; a new connection starts a new thread and pass.
  const size_t before = cam->Log().size();
  std::this_thread::sleep_for(milliseconds(250));
  EXPECT_EQ(cam->Log().size(), before);
  cam->ClearLog();
  ASSERT_EQ(Connect(cam, 1), 0);
  ASSERT_TRUE(cam->WaitFor("PollMotion done", 2));
  EXPECT_EQ(cam->Count("RefreshMotionAlarms"), 2u);
}

TEST_F(HousekeepingThreadTest, LongTickIsFollowedAtOnceShortTickAfterTheRestOfThePeriod) {
  CVQMotionThread::SetPeriodMsForTesting(100);
  struct Case {
    int tickMs;
    int64_t gapMin, gapMax;  // start to start; a sleep of a whole period after the tick would exceed gapMax
  };
  const Case cases[] = {{150, 140, 215}, {60, 85, 145}};  // lower bounds allow scheduling jitter
  for (const auto& c : cases) {
    cam->pollMotionMs = c.tickMs;
    cam->ClearLog();
    ASSERT_EQ(Connect(cam, 0), 0);
    ASSERT_TRUE(cam->WaitFor("PollMotion done", 4));
    Disconnect(cam, 0);
    auto polls = TimesOf(*cam, "PollMotion");
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < polls.size(); ++i) gaps.push_back(MsBetween(polls[i - 1], polls[i]));
    ASSERT_GE(gaps.size(), 3u);
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GE(gaps.front(), c.gapMin) << c.tickMs;
    EXPECT_LT(gaps[gaps.size() / 2], c.gapMax) << c.tickMs;
  }
}

// The stop ends the sleep (the real one-second period) at once.
TEST_F(HousekeepingThreadTest, StopDuringTheSleepEndsItAtOnce) {
  ASSERT_EQ(Connect(cam, 0), 0);
  ASSERT_TRUE(cam->WaitFor("PollMotion done", 1));
  std::this_thread::sleep_for(milliseconds(50));  // well inside the sleep
  const auto t0 = TestCamera::Clock::now();
  ASSERT_EQ(Disconnect(cam, 0), 0);
  EXPECT_LT(MsBetween(t0, TestCamera::Clock::now()), 500);  // generous: sanitizers, loaded machines
  EXPECT_EQ(cam->Count("PollMotion"), 1u);
}

// Disconnect while the motion poll runs: the poll finishes, the tick returns at
// its next stop check (no input poll), and the thread ends without sleeping.
TEST_F(HousekeepingThreadTest, DisconnectWhileAPollRuns) {
  cam->SetIOEnabled(1);
  cam->pollMotionMs = 400;
  ASSERT_EQ(Connect(cam, 0), 0);
  ASSERT_TRUE(cam->WaitFor("PollMotion", 1));
  const auto t0 = TestCamera::Clock::now();
  ASSERT_EQ(Disconnect(cam, 0), 0);
  const int64_t waited = MsBetween(t0, TestCamera::Clock::now());
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 900);
  EXPECT_EQ(cam->Log().back(), "PollMotion done");
  EXPECT_EQ(cam->Count("PollIOInputs"), 0u);
}

TEST_F(HousekeepingThreadTest, QuitDuringATick) {
  cam->pollMotionMs = 200;
  ASSERT_EQ(Connect(cam, 0), 0);
  ASSERT_TRUE(cam->WaitFor("PollMotion", 1));
  Quit(cam);
  cam = nullptr;
}

TEST_F(HousekeepingThreadTest, ExceptionInAPollEndsOnlyThatTick) {
  CVQMotionThread::SetPeriodMsForTesting(50);
  cam->SetIOEnabled(1);
  cam->pollMotionThrows = 2;
  ASSERT_EQ(Connect(cam, 0), 0);
  ASSERT_TRUE(cam->WaitFor("PollMotion done", 2));
  Disconnect(cam, 0);
  EXPECT_GE(cam->Count("PollMotion"), 4u);
  // The ticks whose motion poll threw made no input poll. The last tick may have
  // met the stop request between its two polls, so it may lack its input poll.
  const size_t done = cam->Count("PollMotion done");
  EXPECT_LE(cam->Count("PollIOInputs"), done);
  EXPECT_GE(cam->Count("PollIOInputs") + 1, done);
  EXPECT_EQ(cam->Count("PollMotion"), done + 2);  // the two that threw never finished
}

TEST_F(HousekeepingThreadTest, NoThreadWhileHousekeepingIsSwitchedOff) {
  cam->m_motionThreadEnabled = false;
  ASSERT_EQ(Connect(cam, 0), 0);
  EXPECT_EQ(cam->m_motionThread.load(), nullptr);
}

}  // namespace

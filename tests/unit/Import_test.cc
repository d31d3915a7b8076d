// Recording import: the exports without and with import support, the import
// thread's steps and reports, its pacing, aborting and ending the device.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "framework/Clock.h"
#include "framework/ImportThread.h"
#include "tests/support/TestCamera.h"

extern "C" {
// The device is the last argument of each of these exports. C linkage carries no parameter types,
// so a signature that differs from the definition still links; keep the two in step by hand.
void SetImportClbk(void*, void*, void*, ImportClbk, void*, void*, void*);
int StartImport(int, int, int64_t, int64_t, int, int, void*);
int SetImportBandwidth(int, int, void*);
int AbortImport(int, void*);
int ImportCamRemoteRecording(int, int, void*);
void Quit(void*);
}

namespace {

using testsupport::ImportRecorder;
using testsupport::TestCamera;
using std::chrono::milliseconds;
using Chunk = TestCamera::Chunk;

// Import times count in units of 100 ns, so ten million make a second, and the 1999999 used
// further down is one unit short of 0.2 s.
constexpr int64_t kSecond = 10000000;
constexpr int kFastBandwidth = INT_MAX;  // no pacing sleeps for small chunks

// Joins code and text into one string, such as "11 Import started", so that a test can compare the
// whole sequence of reports at once, order and number included.
std::vector<std::string> Texts(const std::vector<ImportRecorder::Report>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(std::to_string(r.code) + " " + r.text);
  return out;
}

// The values of the "Sleep = " lines in captured standard output.
std::vector<long long> SleepLines(const std::string& out) {
  std::vector<long long> values;
  std::istringstream in(out);
  std::string line;
  // rfind with position 0 matches at the very start of a line or not at all, and substr(8) skips
  // the eight characters of the prefix, so "Sleep = 750" gives 750.
  while (std::getline(in, line))
    if (line.rfind("Sleep = ", 0) == 0) values.push_back(std::stoll(line.substr(8)));
  return values;
}

int64_t MsBetween(TestCamera::Clock::time_point a, TestCamera::Clock::time_point b) {
  return std::chrono::duration_cast<milliseconds>(b - a).count();
}

TEST(ImportWithoutSupport, ExportsAnswerNotImplementedAndNothingRuns) {
  auto* dev = new CNetworkCamera(1, "u", "p", 80, "127.0.0.1");
  // Only the addresses matter, as six pointers that can be told apart; the values are never read.
  // The fourth slot stays unused because the function takes that place.
  int w[6];
  SetImportClbk(&w[0], &w[1], &w[2], &ImportRecorder::Callback, &w[4], &w[5], dev);
  const auto reg = dev->m_importClbk.Get();
  EXPECT_EQ(reg.w1, &w[0]);
  EXPECT_EQ(reg.w3, &w[2]);
  EXPECT_EQ(reg.fn, &ImportRecorder::Callback);
  EXPECT_EQ(reg.w5, &w[4]);
  EXPECT_EQ(reg.w6, &w[5]);
  const int64_t now = NowFileTime();
  // The interval is an ordinary one, so the answer 2 stems from the import support that was never
  // declared on this plain device. The registration above is kept all the same.
  EXPECT_EQ(StartImport(1, 0, now - 60 * kSecond, now, 100, 0, dev), 2);
  EXPECT_EQ(SetImportBandwidth(1, 100, dev), 2);
  EXPECT_EQ(AbortImport(1, dev), 2);
  EXPECT_EQ(ImportCamRemoteRecording(0, 5, dev), 2);
  // The refused call must leave the stored value at -1 instead of taking over the 5.
  EXPECT_EQ(dev->m_importRemoteRecording.load(), -1);
  EXPECT_FALSE(dev->m_importRunning.load());
  EXPECT_EQ(dev->m_importThread, nullptr);
  Quit(dev);
}

// The camera lives on the heap and is ended by Quit, not by delete. A test that ends it by other
// means must set cam to nullptr, or TearDown would call Quit on it again. The recorder belongs to
// the fixture, so its reports can still be read when the camera is gone.
class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cam = new TestCamera;
    cam->DeclareImportSupport();
    // Needed because some tests call SetUp again for each of their cases, with the same recorder;
    // without it the reports of the previous case would be compared too.
    reports.Clear();
    reports.Register(*cam);
  }
  void TearDown() override {
    if (cam != nullptr) Quit(cam);
    // Checked after Quit, so that reports made while the device ends are covered as well.
    EXPECT_TRUE(reports.contextsOk());
  }
  // Starts import 7 of the minute before the last ten seconds and waits for its end.
  std::vector<std::string> RunImport(std::vector<Chunk> chunks, int bandwidth = kFastBandwidth) {
    cam->ScriptChunks(std::move(chunks));
    const int64_t now = NowFileTime();
    // EXPECT instead of ASSERT: a failing ASSERT returns without a value, which does not compile
    // in a function that returns one.
    EXPECT_EQ(StartImport(7, 0, now - 70 * kSecond, now - 10 * kSecond, bandwidth, 42, cam), 0);
    EXPECT_TRUE(testsupport::WaitForImportEnd(*cam));
    for (const auto& r : reports.Reports()) EXPECT_EQ(r.importId, 7);
    return Texts(reports.Reports());
  }
  TestCamera* cam = nullptr;
  ImportRecorder reports;
};

TEST_F(ImportTest, InvalidIntervalsAreReportedWithoutStartingTheTransfer) {
  const int64_t now = NowFileTime();
  struct Case {
    int64_t start, end;
    const char* report;
  };
  // The second interval ends before it starts. The last one ends at the largest possible value, so
  // that adding anything to its end would overflow.
  const Case cases[] = {
      {now - 60 * kSecond, now - 60 * kSecond + 1999999, "8 Interval too small!"},
      {now - 60 * kSecond, now - 60 * kSecond - 5, "8 Interval too small!"},
      {INT64_MAX, INT64_MIN, "8 Interval too small!"},  // the difference does not fit 64 bits
      {now + kSecond, now + 2 * kSecond, "8 Request of a video in the future!"},
      {INT64_MAX - 10 * kSecond, INT64_MAX, "8 Request of a video in the future!"},
  };
  for (const auto& c : cases) {
    // A bad interval does not show in the return value: the start is accepted with 0, and the
    // refusal arrives later as a report with code 8.
    ASSERT_EQ(cam->StartImport(3, 0, c.start, c.end, 100, 0), 0);
    // Without this wait the next start could still find the previous import running and be
    // answered with 16.
    ASSERT_TRUE(testsupport::WaitForImportEnd(*cam));
    EXPECT_EQ(Texts(reports.Reports()).back(), c.report);
  }
  // Reports pile up over the loop, so as many reports as cases means one for each refusal, with no
  // "Import started" in between.
  EXPECT_EQ(reports.Reports().size(), std::size(cases));
  EXPECT_EQ(cam->Count("StartImportSession"), 0u);
  EXPECT_EQ(cam->Count("ReadImportData"), 0u);
}

TEST_F(ImportTest, CameraIsAskedForThreeSecondsMoreOnItsOwnClock) {
  const int64_t now = NowFileTime();
  const int64_t start = now - 60 * kSecond, end = now - 30 * kSecond;
  ASSERT_EQ(cam->StartImport(5, 0, start, end, 800, 9), 0);
  ASSERT_TRUE(testsupport::WaitForImportEnd(*cam));
  // The second import runs with the same arguments, so the differences between the two sessions
  // come from the camera's clock alone.
  cam->hasCameraClock = true;
  cam->cameraClockOffset = 10 * kSecond;  // the camera is 10 s ahead
  ASSERT_EQ(cam->StartImport(5, 0, start, end, 800, 9), 0);
  ASSERT_TRUE(testsupport::WaitForImportEnd(*cam));

  const auto sessions = cam->Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].importId, 5);
  EXPECT_EQ(sessions[0].w2, 0);
  EXPECT_EQ(sessions[0].bandwidth, 800);
  EXPECT_EQ(sessions[0].param, 9);
  // The start moves back three seconds and the end stays: the 30 s asked for, from 60 to 30 s ago,
  // become 33 s.
  EXPECT_EQ(sessions[0].start, start - 3 * kSecond);
  EXPECT_EQ(sessions[0].end, end);
  EXPECT_EQ(sessions[0].clockShift, 0);
  const int64_t shift = sessions[1].clockShift;
  // The shift is only near the 10 s offset, so the exact comparisons that follow use the value
  // recorded by the session itself: a start of 63 s ago becomes 53 s ago on the camera's clock.
  EXPECT_NEAR(static_cast<double>(shift), 10.0 * kSecond, 0.2 * kSecond);
  EXPECT_EQ(sessions[1].start, start - 3 * kSecond + shift);
  EXPECT_EQ(sessions[1].end, end + shift);
  // Reads ask for the same interval.
  const auto reads = cam->Reads();
  // No chunks are scripted here and each import reads once, so the second read belongs to the
  // second session.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1].start, sessions[1].start);
  EXPECT_EQ(reads[1].end, sessions[1].end);
  EXPECT_EQ(reads[1].param, 9);
  EXPECT_EQ(reads[1].w2, 0);
}

TEST_F(ImportTest, ReportsFollowTheModelsResults) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    int sessionResult;
    bool baseSession, baseRead, readThrows;
    std::vector<std::string> reports;
  };
  // The first number of a chunk is the result of the read. 12 lets the import read on, 0 finishes
  // it, 14 ends it as code 9, and 7 and -3 are reported under their own number. Code 0 also
  // appears in "base start", so only the text tells that failure from a finished import.
  const Case cases[] = {
      {"complete", {{12, 100}, {13, 100}, {0, 0}}, 1, false, false, false,
       {"11 Import started", "0 Import finished!"}},
      {"ended early", {{14, 0}}, 1, false, false, false, {"11 Import started", "9 Import finished, missing end"}},
      {"chunk error", {{12, 10}, {7, 0}}, 1, false, false, false, {"11 Import started", "7 Import Error = 7"}},
      {"negative error", {{-3, 0}}, 1, false, false, false, {"11 Import started", "-3 Import Error = -3"}},
      {"start refused", {}, 5, false, false, false, {"5 Import Start Error = 5"}},
      {"base start", {}, 1, true, false, false, {"0 Import Start Error = 0"}},
      {"base read", {}, 1, false, true, false, {"11 Import started", "1 Import Error = 1"}},
      {"read throws", {}, 1, false, false, true, {"11 Import started", "6 Internal Exception"}},
  };
  for (const auto& c : cases) {
    // Each case gets a new camera, so that switches such as readThrows do not carry over. Quit
    // must come first, since SetUp overwrites the pointer.
    Quit(cam);
    SetUp();
    cam->sessionResult = c.sessionResult;
    cam->baseSession = c.baseSession;
    cam->baseRead = c.baseRead;
    cam->readThrows = c.readThrows;
    EXPECT_EQ(RunImport(c.chunks), c.reports) << c.name;
  }
}

TEST_F(ImportTest, OneImportAtATimeAndBandwidthForTheRunningOne) {
  EXPECT_EQ(SetImportBandwidth(7, 5, cam), 1);  // nothing runs
  EXPECT_EQ(AbortImport(7, cam), 1);
  // A chunk is given as result, bytes, delay in milliseconds and gate. With the gate set, the read
  // is held until ReleaseGate, which keeps import 7 running during the calls below.
  cam->ScriptChunks({{12, 10, 0, true}, {0, 0}});
  const int64_t now = NowFileTime();
  ASSERT_EQ(StartImport(7, 0, now - 70 * kSecond, now - 10 * kSecond, 1000, 0, cam), 0);
  // The first read has its bandwidth of 1000 by now. Changing it earlier could already affect that
  // read and break the comparison of the two reads.
  ASSERT_TRUE(cam->WaitFor("ReadImportData gated", 1));
  EXPECT_EQ(StartImport(8, 0, now - 70 * kSecond, now - 10 * kSecond, 1000, 0, cam), 16);
  // A wrong import id gets the same answer 1 as a call while nothing runs.
  EXPECT_EQ(SetImportBandwidth(8, 5, cam), 1);
  EXPECT_EQ(AbortImport(8, cam), 1);
  EXPECT_EQ(SetImportBandwidth(7, -5, cam), 0);
  cam->ReleaseGate();
  ASSERT_TRUE(testsupport::WaitForImportEnd(*cam));
  const auto reads = cam->Reads();
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].bandwidth, 1000);
  EXPECT_EQ(reads[1].bandwidth, 1);  // -5 is taken as 1, passed on the next call
  EXPECT_EQ(SetImportBandwidth(7, 5, cam), 1);  // ended
  EXPECT_EQ(ImportCamRemoteRecording(0, 3, cam), 0);
  EXPECT_EQ(cam->m_importRemoteRecording.load(), 3);

  // After the final report a new import is accepted; a bandwidth of 0 is 1.
  cam->ScriptChunks({});
  ASSERT_EQ(StartImport(8, 0, now - 70 * kSecond, now - 10 * kSecond, 0, 0, cam), 0);
  ASSERT_TRUE(testsupport::WaitForImportEnd(*cam));
  EXPECT_EQ(cam->Sessions().back().bandwidth, 1);
}

TEST_F(ImportTest, ConcurrentStartsStartOneImport) {
  for (int round = 0; round < 20; ++round) {
    // The gate keeps the winner's import running until both calls have returned. Otherwise a short
    // import could end in between, and both starts would rightly succeed.
    cam->ScriptChunks({{12, 1, 0, true}});
    const int64_t now = NowFileTime();
    std::atomic<int> started{0}, busy{0};
    auto start = [&](int id) {
      const int r = StartImport(id, 0, now - 70 * kSecond, now - 10 * kSecond, kFastBandwidth, 0, cam);
      (r == 0 ? started : busy)++;
    };
    std::thread a(start, 1), b(start, 2);
    a.join();
    b.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(busy.load(), 1);
    cam->ReleaseGate();
    ASSERT_TRUE(testsupport::WaitForImportEnd(*cam));
  }
}

// An abort that arrives during a chunk: the chunk's result is handled first.
TEST_F(ImportTest, AbortDuringAChunk) {
  struct Case {
    Chunk last;
    std::vector<std::string> reports;
    size_t sleepLines;
  };
  // In the first two cases the import reports its own end and then the abort as well, so a host
  // can get two closing reports. In the last, 1,048,576 bytes at 1 kbit/s, or 128 bytes a second,
  // are a debt of 8192 s.
  const Case cases[] = {
      {{0, 0, 0, true}, {"11 Import started", "0 Import finished!", "4 Abort requested"}, 0},
      {{9, 0, 0, true}, {"11 Import started", "9 Import Error = 9", "4 Abort requested"}, 0},
      // A chunk far ahead of the bandwidth: the debt is printed, but not slept.
      {{12, 1 << 20, 0, true}, {"11 Import started", "4 Abort requested"}, 1},
  };
  for (const auto& c : cases) {
    Quit(cam);
    SetUp();
    cam->ScriptChunks({c.last});
    const int64_t now = NowFileTime();
    ASSERT_EQ(StartImport(7, 0, now - 70 * kSecond, now - 10 * kSecond, 1, 0, cam), 0);
    // The abort is sent only when the read is known to be held, which places it within the chunk
    // and not before it.
    ASSERT_TRUE(cam->WaitFor("ReadImportData gated", 1));
    EXPECT_EQ(AbortImport(7, cam), 0);
    testing::internal::CaptureStdout();
    const auto released = TestCamera::Clock::now();
    cam->ReleaseGate();
    ASSERT_TRUE(testsupport::WaitForImportEnd(*cam));
    // Half a second is less than the one second that a single pacing sleep may take, so this limit
    // shows that the debt was not slept off.
    EXPECT_LT(MsBetween(released, TestCamera::Clock::now()), 500);
    // Fetching the output also ends the capture, which has to happen before the next case begins a
    // new one.
    EXPECT_EQ(SleepLines(testing::internal::GetCapturedStdout()).size(), c.sleepLines);
    EXPECT_EQ(Texts(reports.Reports()), c.reports);
  }
}

// 1024 kbit/s: 131,072 bytes are due after one second.
TEST_F(ImportTest, PacingSleepsOffTheDebtAtMostOneSecondAtATime) {
  testing::internal::CaptureStdout();
  // The debt is reckoned on the running total. The first 131,072 bytes are due at 1000 ms and
  // arrive after 250, leaving 750. With the second chunk the total is 458,752 bytes, due at 3500
  // ms; about 1000 have passed, leaving 2500.
  const auto reportsSeen = RunImport({{12, 131072, 250}, {12, 327680}, {0, 0}}, 1024);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reportsSeen, (std::vector<std::string>{"11 Import started", "0 Import finished!"}));
  const auto lines = SleepLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_GT(lines[0], 600);  // 750 less the time the first chunk took beyond 250 ms
  EXPECT_LE(lines[0], 750);
  EXPECT_GT(lines[1], 2350);  // 3.5 s due after about 1 s: printed uncapped
  EXPECT_LE(lines[1], 2500);
  const auto reads = cam->Reads();
  ASSERT_EQ(reads.size(), 3u);
  // The gap between the end of one read and the start of the next is the sleep plus overhead. The
  // 5 ms allow for both figures being rounded to whole milliseconds.
  const int64_t firstSleep = MsBetween(reads[0].done, reads[1].begin);
  EXPECT_GE(firstSleep, lines[0] - 5);
  EXPECT_LT(firstSleep, lines[0] + 250);
  const int64_t secondSleep = MsBetween(reads[1].done, reads[2].begin);
  EXPECT_GE(secondSleep, 995);  // capped at one second
  EXPECT_LT(secondSleep, 1300);
}

// More than 2^31 bytes: the running total does not wrap.
TEST_F(ImportTest, ByteTotalBeyondThirtyTwoBits) {
  testing::internal::CaptureStdout();
  // About 78 ms of transfer per chunk at this bandwidth.
  const auto reportsSeen = RunImport({{12, INT_MAX}, {12, INT_MAX}, {0, 0}}, INT_MAX / 10);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(reportsSeen.back(), "0 Import finished!");
  const auto lines = SleepLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  // Held in 32 bits, the total would be -2 after the second chunk and leave no debt. Held in full,
  // it is due at about 156 ms, of which the first sleep has used up half.
  EXPECT_GT(lines[1], 20);
  EXPECT_LE(lines[1], 79);
}

// Ending the device while it imports: the import ends at its next abort test.
TEST_F(ImportTest, QuitDuringARunningImport) {
  // Run to its end, this script would take close to 50 s, so a quick Quit cannot be mistaken for
  // an import that simply finished.
  std::vector<Chunk> chunks(50, Chunk{12, 131072});  // each a second ahead at 1024 kbit/s
  cam->ScriptChunks(chunks);
  testing::internal::CaptureStdout();
  const int64_t now = NowFileTime();
  ASSERT_EQ(StartImport(7, 0, now - 70 * kSecond, now - 10 * kSecond, 1024, 0, cam), 0);
  ASSERT_TRUE(cam->WaitFor("ReadImportData", 1));
  const auto t0 = TestCamera::Clock::now();
  Quit(cam);
  cam = nullptr;
  // Leaves room for one sleep of at most a second that is already under way, plus some overhead.
  EXPECT_LT(MsBetween(t0, TestCamera::Clock::now()), 1500);
  testing::internal::GetCapturedStdout();
  const auto texts = Texts(reports.Reports());
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(texts.front(), "11 Import started");
  EXPECT_EQ(texts.back(), "4 Abort requested");
}

// A host that ends the device from within its import callback, on the import
// thread. After Quit the callback fills blocks of the freed objects' sizes, so a
// thread that still used them would fail even without a sanitizer.
struct QuittingImportHost {
  CNetworkCamera* device = nullptr;
  int quitOnCode = 0;
  std::mutex mutex;
  std::vector<int> codes;
  bool quitReturned = false;
  // Lets the test see when the thread object is destroyed without keeping it alive, as a shared
  // pointer would.
  std::weak_ptr<CVQImportThread> import;
  // The blocks are kept until the host goes, so that each allocation has to take a further block
  // instead of getting the same one back.
  std::vector<std::unique_ptr<char[]>> scribbles;

  static int Callback(void* w6, int, int code, const char*, void*) {
    auto* self = static_cast<QuittingImportHost*>(w6);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->codes.push_back(code);
    if (code != self->quitOnCode || self->device == nullptr) return 0;
    // Has to be read before Quit, while the device still exists. The shared pointer is a temporary
    // that ends with this statement, so the callback itself does not hold on to the thread object.
    self->import = std::atomic_load(&self->device->m_importThread);
    // This runs on the import thread, so a Quit that waited for that thread to end would wait for
    // itself.
    Quit(self->device);
    self->device = nullptr;
    self->quitReturned = true;
    for (size_t size : {sizeof(CVQImportThread), sizeof(TestCamera)})
      for (int i = 0; i < 16; ++i) {
        self->scribbles.emplace_back(new char[size]);
        std::memset(self->scribbles.back().get(), 0xa5, size);
      }
    return 0;
  }
};

TEST_F(ImportTest, QuitFromTheImportCallbackReturnsAndTheThreadEnds) {
  struct Case {
    const char* what;
    int quitOnCode;
    bool validInterval;
  };
  const Case cases[] = {
      {"on the start report", IMPORT_STARTED, true},
      {"on the final report", IMPORT_FINISHED, true},
      {"on an interval refused", IMPORT_INVALID_INTERVAL, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case uses the camera from SetUp; the later ones need their own, because the host
    // has ended the one before.
    if (cam == nullptr) {
      cam = new TestCamera;
      cam->DeclareImportSupport();
    }
    QuittingImportHost host;
    host.device = cam;
    host.quitOnCode = c.quitOnCode;
    // Replaces the fixture's recorder as the receiver. The host goes in as the sixth argument and
    // comes back as the callback's first.
    cam->SetImportClbk(nullptr, nullptr, nullptr, &QuittingImportHost::Callback, nullptr, &host);
    cam->ScriptChunks({Chunk{12, 1000}, Chunk{12, 1000}});
    const int64_t now = NowFileTime();
    const int64_t start = c.validInterval ? now - 70 * kSecond : now + kSecond;
    ASSERT_EQ(StartImport(7, 0, start, start + 60 * kSecond, kFastBandwidth, 0, cam), 0);
    // Cleared before the wait, so that a failed ASSERT in the loop does not lead TearDown to a
    // second Quit.
    cam = nullptr;  // the host ends it

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      {
        // The lock is confined to this block, as the callback needs the same mutex and would be
        // held up if it were kept during the sleep. The loop goes on until the thread object is
        // gone, not just until Quit has returned.
        std::lock_guard<std::mutex> lock(host.mutex);
        if (host.quitReturned && host.import.expired()) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "Quit did not return, or the thread did not end";
      std::this_thread::sleep_for(milliseconds(2));
    }
    std::lock_guard<std::mutex> lock(host.mutex);
    EXPECT_EQ(host.codes.back(), c.quitOnCode) << "no report after Quit";
  }
}

}  // namespace

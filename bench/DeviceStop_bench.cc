// How long the host waits for Quit of a connected "Evolution" device whose
// housekeeping thread is polling motion and input, with the camera answering as
// usual, trickling its input answer one byte per 1.9 s, or frozen (camsim stopped,
// its accept queue full, so new connection requests go unanswered).
//
// For each camera mode: `devices` devices are connected to one camsim camera, left
// polling for 2.5 s, then quit one after another from this thread. Prints the
// median and maximum Quit time and the total. Goals: median under 20 ms, maximum
// under 100 ms, 1000 devices in under 30 s (30 ms a device for other counts).
// Exits 1 when a goal was missed or a set-up failed.
//
//   build/release/bin/DeviceStop_bench [devices...]     (default: 100 1000)
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/ProtocolProvider.h"
#include "tests/support/CamsimProcess.h"
#include "tests/support/FrozenPeer.h"
#include "tests/support/ScriptedProvider.h"

extern "C" {
void SetProtInt(void*, GetProtIntFunc, ReleaseProtIntFunc);
void* createDevice_2(int, const char*, const char*, uint16_t, const char*);
int SetCodec(int, unsigned, void*);
int SetProtocol(const char*, unsigned, void*);
int SetAddInfo(int, unsigned, void*);
int SetMotionEnabled(int, void*);
void SetIOEnabled(int, void*);
int Connect(void*, unsigned);
void Quit(void*);
}

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kCamera[] = "127.0.74.2";

enum class Mode { kNormal, kSlowInputPoll, kFrozen };
const char* Name(Mode m) {
  return m == Mode::kNormal ? "answering" : m == Mode::kSlowInputPoll ? "slow input poll" : "frozen";
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "DeviceStop_bench: %s\n", what.c_str());
  std::exit(1);
}

// An "Evolution" device of the camsim camera at port, its channel set up for RTSP.
void* NewDevice(uint16_t port) {
  void* d = createDevice_2(7, "admin", "secret", port, kCamera);
  if (d == nullptr) Fail("no device");
  SetCodec(6, 0, d);
  SetProtocol("RTSP", 0, d);
  SetAddInfo(2, 0, d);
  return d;
}

bool g_goalMissed = false;

// Judges one row from its Quit times (sorted, in ms) and the whole run's seconds;
// prints each goal missed.
void CheckGoals(const char* row, const std::vector<double>& sortedMs, double totalSeconds) {
  auto miss = [&](const char* what, double value, double goal, const char* unit) {
    std::printf("%-16s GOAL MISSED: %s %.2f %s, goal under %.2f %s\n", row, what, value, unit, goal, unit);
    g_goalMissed = true;
  };
  if (sortedMs.empty()) {
    std::printf("%-16s GOAL MISSED: nothing was measured\n", row);
    g_goalMissed = true;
    return;
  }
  const double median = sortedMs[sortedMs.size() / 2];
  if (median >= 20) miss("median", median, 20, "ms");
  if (sortedMs.back() >= 100) miss("maximum", sortedMs.back(), 100, "ms");
  const double limit = 0.030 * double(sortedMs.size());
  if (totalSeconds >= limit) miss("all", totalSeconds, limit, "s");
}

void Run(Mode mode, int count) {
  std::vector<std::string> args = {"--no-port80", "--max-connections", "8192", "--user", "admin", "--password",
                                   "secret", "--camera", std::string(kCamera) + ":0", "--model", "EVO-12N"};
  if (mode == Mode::kSlowInputPoll) args.insert(args.end(), {"--fault", "slow@/io/input.cgi", "--slow-ms", "1900"});
  testsupport::CamsimProcess camsim(args);
  if (!camsim.Ready()) Fail("camsim: " + camsim.Error());
  const uint16_t port = camsim.Port(kCamera);

  testsupport::ScriptedProvider provider;
  provider.Install(&SetProtInt);
  std::vector<void*> devices;
  for (int i = 0; i < count; ++i) {
    void* d = NewDevice(port);
    SetMotionEnabled(1, d);
    SetIOEnabled(1, d);
    if (Connect(d, 0) != 0) Fail("Connect failed");
    devices.push_back(d);
  }
  std::unique_ptr<testsupport::AcceptQueueFill> fill;
  if (mode == Mode::kFrozen) {
    kill(camsim.Pid(), SIGSTOP);
    fill = std::make_unique<testsupport::AcceptQueueFill>(kCamera, port);
    if (!fill->Full()) Fail("accept queue not filled");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // polls under way in every phase

  std::vector<double> ms;
  const auto start = Clock::now();
  for (void* d : devices) {
    const auto t0 = Clock::now();
    Quit(d);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double total = std::chrono::duration<double>(Clock::now() - start).count();
  if (mode == Mode::kFrozen) kill(camsim.Pid(), SIGCONT);
  if (ms.empty()) Fail("no Quit was measured");

  std::sort(ms.begin(), ms.end());
  std::printf("%-16s %5d devices  Quit median %7.2f ms  max %7.2f ms  all %7.2f s\n", Name(mode), count,
              ms[ms.size() / 2], ms.back(), total);
  CheckGoals(Name(mode), ms, total);
  std::fflush(stdout);
}

}  // namespace

// ---- Stop during Connect to a silent camera ----

extern "C" int Disconnect(void*, unsigned);

namespace {

// A camera that answers no connection request (camsim stopped, its accept queue
// full): for each of `count` devices, one after another, Connect on a second
// thread (the identification's connect waits) and 200 ms later Disconnect on this
// one. Prints the median and maximum time from the Disconnect's call until both
// calls have returned. Goal: maximum under 100 ms.
void RunStopDuringConnect(int count) {
  testsupport::CamsimProcess camsim({"--no-port80", "--user", "admin", "--password", "secret", "--camera",
                                     std::string(kCamera) + ":0", "--model", "EVO-12N"});
  if (!camsim.Ready()) Fail("camsim: " + camsim.Error());
  const uint16_t port = camsim.Port(kCamera);
  testsupport::ScriptedProvider provider;
  provider.Install(&SetProtInt);
  kill(camsim.Pid(), SIGSTOP);
  std::vector<double> ms;
  {
    testsupport::AcceptQueueFill fill(kCamera, port);
    if (!fill.Full()) Fail("accept queue not filled");
    for (int i = 0; i < count; ++i) {
      void* d = NewDevice(port);
      int result = -1;
      Clock::time_point connectEnd;
      std::thread host([&] {
        result = Connect(d, 0);
        connectEnd = Clock::now();
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto t0 = Clock::now();
      Disconnect(d, 0);
      const auto stopEnd = Clock::now();
      host.join();
      if (result != 7) Fail("Connect to the silent camera answered " + std::to_string(result));
      ms.push_back(std::chrono::duration<double, std::milli>(std::max(stopEnd, connectEnd) - t0).count());
      Quit(d);
    }
  }
  kill(camsim.Pid(), SIGCONT);
  std::sort(ms.begin(), ms.end());
  std::printf("%-16s %5d devices  stop during Connect to a silent camera  median %7.2f ms  max %7.2f ms\n",
              "silent camera", count, ms[ms.size() / 2], ms.back());
  // The stop is judged as a Quit is; the devices run one after another, so
  // there is no total to judge.
  CheckGoals("silent camera", ms, 0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
  if (counts.empty()) counts = {100, 1000};
  for (int count : counts)
    for (Mode mode : {Mode::kNormal, Mode::kSlowInputPoll, Mode::kFrozen}) Run(mode, count);
  RunStopDuringConnect(100);
  std::printf("%s\n", g_goalMissed ? "GOALS MISSED" : "goals met");
  return g_goalMissed ? 1 : 0;
}

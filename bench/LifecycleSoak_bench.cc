// The whole life of a device, over and over: create, connect against camsim,
// receive a picture, disconnect, quit; an "Evolution" device (motion and input
// polls on) and then a "Halocam" device (motion poll on), through the plug-in
// loaded with dlopen and the stand-in host's real "Web based" module. Prints,
// against the state after a warm-up, the growth of resident memory and the
// threads, open descriptors and live host modules left at the end. Goals:
// growth under 1 MiB, threads, descriptors and modules back where they were.
// Exits 1 when a round failed or a goal was missed. Under the asan preset,
// LeakSanitizer checks the run at exit, and resident memory is not judged.
//
//   build/release/bin/LifecycleSoak_bench [evolution rounds] [halocam rounds]   (1000 200)
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/HostCallbacks.h"
#include "framework/ProtocolProvider.h"
#include "host/HostProvider.h"
#include "tests/support/CamsimProcess.h"
#include "tests/support/CorvaneLibrary.h"

namespace {

using Clock = std::chrono::steady_clock;

using Corvane = testsupport::CorvaneLibrary;

struct Usage {
  long rssKiB = 0;
  long threads = 0;
  long descriptors = 0;
  int modules = 0;
};

long StatusValue(const char* key) {
  std::ifstream f("/proc/self/status");
  const std::string k = std::string(key) + ":";
  for (std::string line; std::getline(f, line);)
    if (line.rfind(k, 0) == 0) return std::strtol(line.c_str() + k.size(), nullptr, 10);
  return -1;
}

long OpenDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own descriptor
}

Usage Measure(const host::HostProvider& provider) {
  // Threads of devices just quit are joined, but the system may list them a
  // moment longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return {StatusValue("VmRSS"), StatusValue("Threads"), OpenDescriptors(), provider.GetCounts().instancesLive};
}

struct Frames {
  std::atomic<int> count{0};
  static int Video(void* ctxB, const uint8_t*, int, int, int64_t, FrameInfo*, int, void*) {
    static_cast<Frames*>(ctxB)->count.fetch_add(1);
    return 0;
  }
};

// Time of each step of one life, in milliseconds.
struct Steps {
  std::vector<double> connect, picture, disconnect, quit;
};

double Ms(Clock::time_point from) { return std::chrono::duration<double, std::milli>(Clock::now() - from).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One life of a device; false (with the reason printed) when a step failed.
bool Life(Corvane& p, int model, const std::string& address, uint16_t port, int round, Steps& steps) {
  Frames frames;
  void* d = p.createDevice[model](round, "admin", "secret", port, address.c_str());
  if (d == nullptr) {
    std::fprintf(stderr, "round %d: no device\n", round);
    return false;
  }
  p.SetVideoClbk(&Frames::Video, nullptr, &frames, d);
  p.SetCodec(8, 0, d);
  p.SetProtocol("Motion Jpeg", 0, d);
  p.SetAddInfo(model == 0 ? 1 : 2, 0, d);
  p.SetVideoPort(port, 0, d);
  p.SetMotionEnabled(1, d);
  p.SetIOEnabled(model == 2 ? 1 : 0, d);
  p.UpdateData(d);
  bool ok = true;
  auto t = Clock::now();
  const int r = p.Connect(d, 0);
  steps.connect.push_back(Ms(t));
  t = Clock::now();
  if (r != 0) {
    std::fprintf(stderr, "round %d: Connect answered %d\n", round, r);
    ok = false;
  } else {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (frames.count.load() == 0 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (frames.count.load() == 0) {
      std::fprintf(stderr, "round %d: no picture within 10 s\n", round);
      ok = false;
    }
    steps.picture.push_back(Ms(t));
  }
  t = Clock::now();
  p.Disconnect(d, 0);
  steps.disconnect.push_back(Ms(t));
  t = Clock::now();
  p.Quit(d);
  steps.quit.push_back(Ms(t));
  return ok;
}

struct Run {
  int rounds = 0;
  int failed = 0;
  double msPerRound = 0;
  Steps steps;
};

Run Soak(Corvane& p, int model, const std::string& address, uint16_t port, int rounds) {
  Run run;
  run.rounds = rounds;
  const auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) run.failed += !Life(p, model, address, port, i, run.steps);
  run.msPerRound = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / (rounds > 0 ? rounds : 1);
  return run;
}

void Print(const char* what, const Run& run, const Usage& before, const Usage& after) {
  std::printf("%-10s %5d rounds, %d failed, %7.1f ms per round; RSS %+ld KiB (%ld -> %ld), threads %ld -> %ld, "
              "descriptors %ld -> %ld, live modules %d -> %d\n",
              what, run.rounds, run.failed, run.msPerRound, after.rssKiB - before.rssKiB, before.rssKiB, after.rssKiB,
              before.threads, after.threads, before.descriptors, after.descriptors, before.modules, after.modules);
  std::printf("%-10s median ms: Connect %.1f, first picture %.1f, Disconnect %.1f, Quit %.1f\n", "", Median(run.steps.connect),
              Median(run.steps.picture), Median(run.steps.disconnect), Median(run.steps.quit));
}

}  // namespace

int main(int argc, char** argv) {
  const int evolutionRounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int halocamRounds = argc > 2 ? std::atoi(argv[2]) : 200;
  const std::string evo = "127.0.93.2", halo = "127.0.93.3";
  // Polls that answer quickly (motion repeated, input changing), so that a
  // round does not wait for a poll to end; small pictures at a high rate, so
  // that the first one comes at once.
  testsupport::CamsimProcess camsim({"--no-port80", "--user", "admin", "--password", "secret", "--size", "64x48",
                                     "--fps", "30", "--motion-repeat", "0.1", "--input", "high:0.2,low:0.2",
                                     "--camera", evo + ":0", "--model", "EVO-12N", "--camera", halo + ":0"});
  if (!camsim.Ready()) {
    std::fprintf(stderr, "camsim: %s\n", camsim.Error().c_str());
    return 1;
  }
  Corvane& p = testsupport::CorvanePlugin();
  if (!p.missing.empty()) {
    std::fprintf(stderr, "plug-in: %s\n", p.missing.c_str());
    return 1;
  }
  host::HostProvider provider;
  p.SetProtInt(provider.Context(), &host::HostProvider::Get, &host::HostProvider::Release);

  // Warm-up: what is set up once per process (the allocator's arenas, the
  // resolver, libcurl) belongs to the baseline, not to the growth.
  const Run warm = Soak(p, 2, evo, camsim.Port(evo), 20);
  Soak(p, 0, halo, camsim.Port(halo), 5);
  const Usage base = Measure(provider);
  const Run evolution = Soak(p, 2, evo, camsim.Port(evo), evolutionRounds);
  const Usage afterEvolution = Measure(provider);
  const Run halocam = Soak(p, 0, halo, camsim.Port(halo), halocamRounds);
  const Usage end = Measure(provider);

  std::printf("warm-up    %5d rounds, %7.1f ms per round\n", warm.rounds, warm.msPerRound);
  Print("Evolution", evolution, base, afterEvolution);
  Print("Halocam", halocam, afterEvolution, end);
  const long growth = end.rssKiB - base.rssKiB;
  // A sanitizer keeps freed memory aside for its own checks, so resident memory
  // says nothing there; LeakSanitizer judges the memory at exit instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const bool memoryGood = true;
  std::printf("(sanitizer build: resident memory not judged)\n");
#else
  const bool memoryGood = growth < 1024;
#endif
  const bool good = evolution.failed == 0 && halocam.failed == 0 && memoryGood && end.threads == base.threads &&
                    end.descriptors == base.descriptors && end.modules == base.modules;
  std::printf("whole soak: RSS %+ld KiB (goal under 1024), threads %ld -> %ld, descriptors %ld -> %ld, "
              "live modules %d -> %d: %s\n",
              growth, base.threads, end.threads, base.descriptors, end.descriptors, base.modules, end.modules,
              good ? "goals met" : "GOALS MISSED");
  return good ? 0 : 1;
}

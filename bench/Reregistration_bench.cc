// A host that registers its video callback anew on every configuration change:
// a million re-registrations while two module threads deliver frames. Reports the
// resident memory the re-registrations add (the goal: flat, under 1 MiB), the cost
// of one re-registration, and the frames each module delivered meanwhile. Exits 1
// when memory grew by 1 MiB or more (not judged in sanitizer builds), or a
// module's frames stopped reaching the host while the re-registrations ran.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/BenchmarkVerdict.h"
#include "framework/NetworkCamera.h"
#include "tests/support/ResidentMemory.h"

extern "C" void SetVideoClbk(VideoClbk, void*, void*, void*);

namespace {

using testsupport::ResidentBytes;

// A sanitizer keeps freed memory aside and grows its own shadow and history, so
// resident memory says nothing about the re-registrations there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kJudgeMemory = false;
#else
constexpr bool kJudgeMemory = true;
#endif

std::atomic<long> g_frames[2];  // per channel
char g_contexts[64][2];

int OnVideo(void*, const uint8_t*, int, int, int64_t, FrameInfo*, int channel, void*) {
  if (channel == 0 || channel == 1) g_frames[channel].fetch_add(1, std::memory_order_relaxed);
  return 0;
}

void BM_ReRegisterWhileFramesFlow(benchmark::State& state) {
  CNetworkCamera dev(1, "u", "p", 80, "127.0.0.1");
  const uint8_t frame[8] = {0xff, 0xd8, 0xff, 0xe0, 0, 0, 0, 0};
  auto reregister = [&](long i) { SetVideoClbk(&OnVideo, &g_contexts[i % 64][0], &g_contexts[i % 64][1], &dev); };
  for (long i = 0; i < 10000; ++i) reregister(i);

  std::atomic<bool> stop{false};
  std::vector<std::thread> modules;
  for (unsigned ch : {0u, 1u})
    modules.emplace_back([&, ch] {
      while (!stop.load(std::memory_order_relaxed)) CNetworkCamera::OnWebFrame(frame, 8, ch, 0, &dev, CODEC_JPEG);
    });
  // Both modules deliver before the timing starts (given a few seconds at most), so
  // the counts below are frames that reached the host while the re-registrations ran.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((g_frames[0].load() == 0 || g_frames[1].load() == 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  const long framesBefore[2] = {g_frames[0].load(), g_frames[1].load()};
  const long before = ResidentBytes();
  long i = 0;
  for (auto _ : state) reregister(i++);
  const long after = ResidentBytes();
  const long frames[2] = {g_frames[0].load() - framesBefore[0], g_frames[1].load() - framesBefore[1]};
  stop = true;
  for (auto& t : modules) t.join();

  state.counters["rss_growth_KiB"] = static_cast<double>(after - before) / 1024.0;
  state.counters["frames_ch0"] = static_cast<double>(frames[0]);
  state.counters["frames_ch1"] = static_cast<double>(frames[1]);
  if (kJudgeMemory && after - before >= (1L << 20))
    state.SkipWithError("re-registrations grew resident memory by 1 MiB or more");
  else if (frames[0] == 0 || frames[1] == 0)
    state.SkipWithError("a module's frames did not reach the host during the re-registrations");
}
BENCHMARK(BM_ReRegisterWhileFramesFlow)->Iterations(1000000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return bench::RunAndJudge(argc, argv, "Reregistration_bench"); }

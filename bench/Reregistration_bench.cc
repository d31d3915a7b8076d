// A host that registers its video callback anew on every configuration change:
// a million re-registrations while two module threads deliver frames. Reports the
// resident memory the re-registrations add (the goal: flat, under 1 MiB), the cost
// of one re-registration, and the frames delivered meanwhile.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "framework/NetworkCamera.h"
#include "tests/support/ResidentMemory.h"

extern "C" void SetVideoClbk(VideoClbk, void*, void*, void*);

namespace {

using testsupport::ResidentBytes;

std::atomic<long> g_frames{0};
char g_contexts[64][2];

int OnVideo(void*, const uint8_t*, int, int, int64_t, FrameInfo*, int, void*) {
  g_frames.fetch_add(1, std::memory_order_relaxed);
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
  g_frames = 0;
  const long before = ResidentBytes();
  long i = 0;
  for (auto _ : state) reregister(i++);
  const long after = ResidentBytes();
  stop = true;
  for (auto& t : modules) t.join();

  state.counters["rss_growth_KiB"] = static_cast<double>(after - before) / 1024.0;
  state.counters["frames"] = static_cast<double>(g_frames.load());
  if (after - before >= (1L << 20)) state.SkipWithError("re-registrations grew resident memory by 1 MiB or more");
}
BENCHMARK(BM_ReRegisterWhileFramesFlow)->Iterations(1000000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

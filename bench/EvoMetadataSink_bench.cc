// Cost of the Evolution-family metadata sink on the streaming thread: collecting a
// chunk (part 0) must not allocate; a part-3 chunk that completes a message is
// scanned and reported, and once the sink has seen a message of that size it must
// not allocate either. Every global operator new of this program is counted: the
// allocations per chunk or message are reported, and any in steady state fail the
// run.

#include <benchmark/benchmark.h>

#include <string>

#include "bench/AllocationCounter.h"
#include "bench/BenchmarkVerdict.h"
#include "grandeye/GeyeEvoMiniCam.h"
#include "sim/MetadataMessages.h"

extern "C" {
void SetCapabilities(int, uint64_t, int, void*);
void SetMetaDataClbk(MetaDataClbk, void*, void*, void*);
}

namespace {

int Discard(void*, const char*, int, int64_t, int, int, void*) { return 0; }

void Prepare(CGeyeEvoMiniCam& cam) {
  SetCapabilities(0, 0x3, 0, &cam);
  SetMetaDataClbk(&Discard, nullptr, nullptr, &cam);
  cam.StartMetadata(cam.m_metadataWidth, cam.m_metadataHeight);
}

// One 256-byte chunk collected; the buffer is emptied now and then as the stream
// would empty it.
void BM_CollectChunk(benchmark::State& state) {
  CGeyeEvoMiniCam cam(1, "u", "p", 80, "127.0.0.1");
  Prepare(cam);
  const std::string chunk(256, 'x');
  const auto* data = reinterpret_cast<const uint8_t*>(chunk.data());
  cam.OnMetaData(data, int(chunk.size()), 0, 0, 0, 0);  // metadata marked active once
  const uint64_t before = bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(cam.OnMetaData(data, int(chunk.size()), 0, 0, 0, 0));
  const uint64_t allocations = bench::Allocations() - before;
  state.counters["allocs_per_chunk"] = double(allocations) / double(state.iterations());
  if (allocations != 0) state.SkipWithError("collecting a chunk allocated");
}
BENCHMARK(BM_CollectChunk);

// One whole camera message with n boxes in a part-3 chunk: scan, parse, report.
void BM_CompleteMessage(benchmark::State& state) {
  CGeyeEvoMiniCam cam(1, "u", "p", 80, "127.0.0.1");
  Prepare(cam);
  std::vector<camsim::MetadataBox> boxes(static_cast<size_t>(state.range(0)), {0.1, 0.2, 0.3, 0.4});
  const std::string message = camsim::MetadataMessage(0.5, boxes);
  const auto* data = reinterpret_cast<const uint8_t*>(message.data());
  cam.OnMetaData(data, int(message.size()), 0, 0, 0, 3);  // the first message may grow the storage
  const uint64_t before = bench::Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(cam.OnMetaData(data, int(message.size()), 0, 0, 0, 3));
  const uint64_t allocations = bench::Allocations() - before;
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
  state.counters["allocs_per_message"] = double(allocations) / double(state.iterations());
  if (allocations != 0) {
    const std::string why = "a complete message allocated in steady state (" +
                            std::to_string(double(allocations) / double(state.iterations())) + " per message)";
    state.SkipWithError(why.c_str());
  }
}
BENCHMARK(BM_CompleteMessage)->Arg(0)->Arg(1)->Arg(10);

}  // namespace

int main(int argc, char** argv) { return bench::RunAndJudge(argc, argv, "EvoMetadataSink_bench"); }

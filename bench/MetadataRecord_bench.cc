// Cost of rendering one metadata data record with 0, 10 and 100 motion boxes,
// and proof that the steady state allocates nothing: every global operator new
// of this program is counted, and a record that allocates fails the run.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/AllocationCounter.h"
#include "bench/BenchmarkVerdict.h"
#include "framework/NetworkCamera.h"
#include "framework/ombrix_mtd/MetadataWriter.h"

namespace {

constexpr uint64_t kStart = 116444736010000000ULL;

// What the camera's analytics parser does per message: replace the boxes,
// set the level, render the record into the camera's reused string.
void BM_DataRecord(benchmark::State& state) {
  {
    // The counter must see heap use, or a zero below would prove nothing.
    const uint64_t probe = bench::Allocations();
    std::string* heap = new std::string(100, 'x');
    benchmark::DoNotOptimize(heap);
    delete heap;
    if (bench::Allocations() == probe) {
      state.SkipWithError("allocation counter is not active");
      return;
    }
  }
  const auto boxCount = static_cast<size_t>(state.range(0));
  ombrix_mtd::MetadataWriter writer(10000, 10000);
  writer.AddMotionLevel();
  writer.AddMotionBoxes();
  ombrix_mtd::MetadataWriterImpl& w = writer.Impl();
  std::vector<MotionBox> boxes;
  for (size_t i = 0; i < boxCount; ++i) {
    const auto v = static_cast<int16_t>(i * 97 % 10000);
    boxes.push_back(MotionBox{v, static_cast<int16_t>(v / 2), static_cast<int16_t>(v + 10),
                              static_cast<int16_t>(9999 - v / 3)});
  }
  std::string record;
  uint64_t t = kStart;
  // Warm-up: the first record sizes the string and the box list.
  w.SetBoxes(boxes);
  w.WriteData(record, t);

  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    t += 10000;
    w.SetBoxes(boxes);
    w.m_motionLevel = static_cast<double>(t % 101);
    w.WriteData(record, t);
    benchmark::DoNotOptimize(record.data());
  }
  const uint64_t allocations = bench::Allocations() - before;

  state.counters["bytes"] = static_cast<double>(record.size());
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
  if (allocations != 0) state.SkipWithError("steady-state data record allocated");
}
BENCHMARK(BM_DataRecord)->Arg(0)->Arg(10)->Arg(100);

int CountingHost(void* ctxB, const char*, int length, int64_t, int, int, void*) {
  *static_cast<int64_t*>(ctxB) += length;
  return 0;
}

// The whole device path of one analytics message: boxes and level into the
// writer, the record rendered into the device's string and handed to the host.
void BM_DeviceReport(benchmark::State& state) {
  const auto boxCount = static_cast<size_t>(state.range(0));
  CNetworkCamera dev(1, "admin", "pw", 80, "127.0.0.1");
  int64_t delivered = 0;
  dev.SetMetaDataClbk(&CountingHost, nullptr, &delivered);
  dev.SetCapabilities(0, 0x3, 0);
  {
    std::lock_guard<std::mutex> lock(dev.m_deviceMutex);
    dev.StartMetadata(10000, 10000);
  }
  dev.SetMetadataActive(true);
  std::vector<MotionBox> boxes(boxCount, MotionBox{1234, 2345, 3456, 4567});
  dev.SetMotionBoxes(boxes, 50);
  dev.ReportMotionLevel(50);  // warm-up

  const uint64_t before = bench::Allocations();
  int level = 0;
  for (auto _ : state) {
    level = (level + 7) % 101;
    dev.SetMotionBoxes(boxes, level);
    dev.ReportMotionLevel(level);
  }
  const uint64_t allocations = bench::Allocations() - before;
  benchmark::DoNotOptimize(delivered);
  state.counters["allocs_per_record"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
  if (allocations != 0) state.SkipWithError("steady-state report allocated");
}
BENCHMARK(BM_DeviceReport)->Arg(0)->Arg(10)->Arg(100);

}  // namespace

int main(int argc, char** argv) { return bench::RunAndJudge(argc, argv, "MetadataRecord_bench"); }

// A burst of 1000 camera answers from 1000 source addresses, all inside one
// search's window, in a private network namespace. Reports how many reached the
// host's callback; the goal is none lost. Runs with a callback that returns at
// once and with one that takes half a millisecond per answer (a slow host), so
// the answers must wait in the socket's receive buffer. The time reported is the
// search's own: from the DFind call to the end of the search, the responder started
// beforehand and the end watched in fine steps. Exits 1 when an answer was
// lost, the burst could not be sent, or the namespace could not be made.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchmarkVerdict.h"
#include "discovery/DeviceFoundFunc.h"
#include "discovery/DiscoveryRun.h"
#include "tests/support/DiscoveryHits.h"
#include "tests/support/DiscoveryNetns.h"
#include "tests/support/DiscoveryResponder.h"

extern "C" void DFind(int, int, DeviceFoundFunc, void*, int, const unsigned*, unsigned);

namespace {

using testsupport::DiscoveryResponder;
using Clock = std::chrono::steady_clock;

constexpr int kAnswers = 1000;
constexpr char kInterface[] = "127.0.0.2";

struct Counter {
  testsupport::DiscoveryHits hits;
  std::chrono::microseconds cost{0};
};

int SlowCallback(DeviceDesc* device, unsigned count, void* userData, unsigned interfaceAddress) {
  auto* counter = static_cast<Counter*>(userData);
  const auto until = Clock::now() + counter->cost;
  testsupport::DiscoveryHits::Callback(device, count, &counter->hits, interfaceAddress);
  while (Clock::now() < until) {
  }
  return 0;
}

std::vector<DiscoveryResponder::Answer> Burst(DiscoveryResponder::Target to) {
  std::vector<DiscoveryResponder::Answer> script;
  for (int i = 0; i < kAnswers; ++i) {
    const std::string source = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    script.push_back({"cameraname=Cam" + std::to_string(i) + "\nwebserverport=80\nmacaddress=0011223344aa\n"
                      "netmask=255.255.255.0\nsoftware=1.2.3\nHWMODEL=EVO-05LXD\n",
                      source, to, "", 0});
  }
  return script;
}

// Args: 0 = to the group, 1 = to the interface address; callback cost in microseconds.
void BM_DiscoveryBurst(benchmark::State& state) {
  const auto to = state.range(0) == 0 ? DiscoveryResponder::Target::Group : DiscoveryResponder::Target::Interface;
  int delivered = 0;
  int sent = 0;
  double spreadMs = 0;
  for (auto _ : state) {
    DiscoveryResponder responder(Burst(to));
    std::string error;
    if (!responder.Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    Counter counter;
    counter.cost = std::chrono::microseconds(state.range(1));
    const unsigned address = testsupport::NetworkOrderAddress(kInterface);
    const auto start = Clock::now();
    DFind(0, 0, &SlowCallback, &counter, 0, &address, 1);
    // The search ends when the flag clears; watched in 50 us steps, so the end is
    // late by at most that much.
    while (g_discoveryBusy.load() && Clock::now() - start < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    const auto hits = counter.hits.Hits();
    delivered = static_cast<int>(hits.size());
    if (!hits.empty()) spreadMs = std::chrono::duration<double, std::milli>(hits.back().at - hits.front().at).count();
    sent = responder.AnswersSent();
    state.counters["sent"] = sent;
  }
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["lost"] = static_cast<double>(kAnswers - delivered);
  state.counters["spread_ms"] = spreadMs;
  if (sent != kAnswers)
    state.SkipWithError(("the responder sent " + std::to_string(sent) + " of the answers").c_str());
  else if (delivered < kAnswers)
    state.SkipWithError((std::to_string(kAnswers - delivered) + " answers lost").c_str());
}

BENCHMARK(BM_DiscoveryBurst)
    ->ArgNames({"direct", "callback_us"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 500})
    ->Args({1, 500})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  std::string why;
  if (!testsupport::EnterPrivateNetwork(&why)) {
    std::fprintf(stderr, "DiscoveryBurst_bench: %s\n", why.c_str());
    return 1;
  }
  return bench::RunAndJudge(argc, argv, "DiscoveryBurst_bench");
}

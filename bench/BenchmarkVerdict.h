#pragma once
// The main of a Google Benchmark program whose goals decide its exit status.
// A benchmark reports a missed goal, or a set-up that failed, with
// state.SkipWithError; BENCHMARK_MAIN would still exit 0. RunAndJudge runs what
// the command line selects as BENCHMARK_MAIN does and exits 1 when a run ended
// with an error or no benchmark ran at all, so a script can rely on the status.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

class VerdictReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal, as the library's own console output does.
  VerdictReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      ++m_runs;
      if (run.error_occurred) m_failed.push_back(run.benchmark_name() + ": " + run.error_message);
    }
  }
  int Runs() const { return m_runs; }
  const std::vector<std::string>& Failed() const { return m_failed; }

 private:
  int m_runs = 0;
  std::vector<std::string> m_failed;
};

inline int RunAndJudge(int argc, char** argv, const char* program) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  VerdictReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (reporter.Runs() == 0) {
    std::fprintf(stderr, "%s: nothing was measured\n", program);
    return 1;
  }
  for (const std::string& why : reporter.Failed()) std::fprintf(stderr, "%s: FAILED %s\n", program, why.c_str());
  if (!reporter.Failed().empty()) return 1;
  std::printf("%s: goals met in %d runs\n", program, reporter.Runs());
  return 0;
}

}  // namespace bench

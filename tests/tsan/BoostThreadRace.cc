// A plain data race on a boost::thread, and nothing else. Built only under the
// tsan preset: its ctest passes when ThreadSanitizer reports the race with the
// suite's suppressions loaded, which shows that they leave races in code run on
// Boost threads visible.
#include <boost/thread.hpp>

#include <atomic>
#include <cstdio>

namespace {

int counter = 0;  // written by both threads without a lock, on purpose
// Relaxed, so that it orders nothing for the race detector: it only makes the two
// threads' writes overlap in time, both threads alive.
std::atomic<int> running{0};

void Increment() {
  for (int i = 0; i < 100000; ++i) {
    ++counter;
    asm volatile("" ::: "memory");  // one write per round, not one sum at the end
  }
}

}  // namespace

int main() {
  boost::thread worker([] {
    running.fetch_add(1, std::memory_order_relaxed);
    while (running.load(std::memory_order_relaxed) < 2) {
    }
    Increment();
  });
  running.fetch_add(1, std::memory_order_relaxed);
  while (running.load(std::memory_order_relaxed) < 2) {
  }
  Increment();
  worker.join();
  std::printf("counter %d\n", counter);
  return 0;
}

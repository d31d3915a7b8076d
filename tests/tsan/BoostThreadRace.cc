// A plain data race on a boost::thread, and nothing else. Built only under the
// tsan preset: its ctest passes when ThreadSanitizer reports the race with the
// suite's suppressions loaded, which shows that they leave races in code run on
// Boost threads visible.
#include <boost/thread.hpp>

#include <cstdio>

namespace {
int counter = 0;  // written by both threads without a lock, on purpose
}

int main() {
  boost::thread worker([] {
    for (int i = 0; i < 1000; ++i) ++counter;
  });
  for (int i = 0; i < 1000; ++i) ++counter;
  worker.join();
  std::printf("counter %d\n", counter);
  return 0;
}

/*
 * Counts the process's threads as directory entries, after a one-time warm-up.
 */
#include "tests/support/ThreadCount.h"

#include <dirent.h>

#include <thread>

namespace testsupport {

size_t ThreadCount() {
  static const bool warmedUp = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmedUp;
  size_t n = 0;
  // The dot test skips "." and ".."; a failed opendir gives 0.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace testsupport

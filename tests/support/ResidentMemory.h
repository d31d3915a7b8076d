#pragma once
// Resident memory of the calling process, for tests and benches that check growth.
#include <unistd.h>

#include <cstdio>

namespace testsupport {

// Resident set size in bytes, from /proc/self/statm; 0 when it cannot be read.
inline long ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace testsupport

/*
 * Turns the system clock's time into 100-ns ticks counted from 1601.
 */
#include "framework/Clock.h"

#include <chrono>

int64_t NowFileTime() {
  const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
  return kFileTimeUnixEpoch + std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
}

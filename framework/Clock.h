#pragma once
#include <cstdint>

// 100-ns ticks between 1601-01-01 and 1970-01-01 (UTC).
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;
constexpr int64_t kFileTimeTicksPerSecond = 10000000LL;

// The current time as 100-ns ticks since 1601-01-01 UTC, from the system clock.
int64_t NowFileTime();

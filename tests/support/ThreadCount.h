#pragma once
// Threads of the calling process, for tests that check that threads have ended.
#include <cstddef>

namespace testsupport {

// Threads of this process, from /proc/self/task. The first call starts and ends
// a thread, so that a sanitizer's helper thread, started with the first thread,
// is counted already.
size_t ThreadCount();

}  // namespace testsupport

#pragma once
// The two commands of plugin-host. Each returns the program's exit status.
#include <atomic>
#include <cstdio>

#include "host/Options.h"

namespace host {

int RunDescribe(const DescribeOptions& options, FILE* out);

// stopRequests counts Ctrl-C (and SIGTERM) so far; the run ends at the first.
int RunDevice(const RunOptions& options, const std::atomic<int>& stopRequests, FILE* out);

}  // namespace host

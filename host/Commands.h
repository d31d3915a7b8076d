#pragma once
// The commands of plugin-host. Each returns the program's exit status; out is
// for the output, err for errors in plain mode.
#include <atomic>
#include <cstdio>

#include "host/Options.h"

namespace host {

int RunDescribe(const DescribeOptions& options, FILE* out, FILE* err);

// stopRequests counts Ctrl-C (and SIGTERM) so far; the run ends at the first.
int RunDevice(const RunOptions& options, const std::atomic<int>& stopRequests, FILE* out, FILE* err);

// One search of the discovery plug-in; Ctrl-C stops the showing, not the search.
int RunDiscover(const DiscoverOptions& options, const std::atomic<int>& stopRequests, FILE* out, FILE* err);

}  // namespace host

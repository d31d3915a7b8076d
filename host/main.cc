// plugin-host: the stand-in recording server. See UsageText() in Options.cc.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/Commands.h"
#include "host/Options.h"
#include "host/Reporter.h"
#include "host/SimulatorProcess.h"

#ifndef CORVANE_BUILD_DIR
#define CORVANE_BUILD_DIR ""
#endif
#ifndef CORVANE_PLUGIN_SUBDIR
#define CORVANE_PLUGIN_SUBDIR "lib"
#endif
#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif

namespace {

std::atomic<int> g_stopRequests{0};

// SIGINT and SIGTERM are blocked in every thread and taken here, so no thread
// of the plug-in is ever interrupted by them. The first asks the run to end;
// a second ends the program at once.
void WatchSignals(sigset_t set) {
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (g_stopRequests.fetch_add(1) == 0) continue;
    const pid_t sim = host::RunningSimulatorPid();
    if (sim > 0) kill(sim, SIGKILL);
    static const char kMsg[] = "plugin-host: second interrupt, ending at once\n";
    [[maybe_unused]] ssize_t n = write(2, kMsg, sizeof kMsg - 1);
    _exit(130);
  }
}

}  // namespace

// SIGINT and SIGTERM go to the watching thread from here on; SIGPIPE is
// ignored, so a closed output ends the command through write errors instead.
void TakeSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::thread(WatchSignals, set).detach();
}

// With --json the error is one "error" object on the output like every other
// error of the command; plain, it goes to standard error with the usage.
int BadArguments(const std::string& command, const std::vector<std::string>& args, const std::string& error) {
  if (host::ArgumentsAskForJson(command, args)) {
    host::Reporter rep(stdout, true);
    host::JsonObject fields;
    fields.Add("text", error);
    if (command == "describe") rep.FailPlain("error", error, std::move(fields));
    else rep.Fail(0, "error", error, std::move(fields));
  } else {
    std::fprintf(stderr, "plugin-host: %s\n\n%s", error.c_str(), host::CommandUsage(command).c_str());
  }
  return 2;
}

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    std::fputs(host::UsageText().c_str(), args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version" || args[0] == "version") {
    std::printf("plugin-host %s\n", CORVANE_VERSION);
    return 0;
  }
  const std::string command = args[0];
  args.erase(args.begin());
  const host::ToolPaths paths = host::DefaultToolPaths(CORVANE_BUILD_DIR, CORVANE_PLUGIN_SUBDIR);
  std::string error;
  const auto help = [&command] {
    std::fputs(host::CommandUsage(command).c_str(), stdout);
    return 0;
  };

  if (command == "describe") {
    host::DescribeOptions o;
    o.plugin = paths.plugin;
    if (!host::ParseDescribeOptions(args, o, error)) return BadArguments(command, args, error);
    if (o.help) return help();
    return host::RunDescribe(o, stdout, stderr);
  }
  if (command == "run") {
    host::RunOptions o;
    o.plugin = paths.plugin;
    o.camsim = paths.camsim;
    if (!host::ParseRunOptions(args, o, error)) return BadArguments(command, args, error);
    if (o.help) return help();
    TakeSignals();
    return host::RunDevice(o, g_stopRequests, stdout, stderr);
  }
  if (command == "discover") {
    host::DiscoverOptions o;
    o.plugin = paths.discovery;
    if (!host::ParseDiscoverOptions(args, o, error)) return BadArguments(command, args, error);
    if (o.help) return help();
    TakeSignals();
    return host::RunDiscover(o, g_stopRequests, stdout, stderr);
  }
  return BadArguments(command, args, "unknown command \"" + command + "\"");
}

// camsim: plays Evolution-family network cameras on loopback addresses for the
// driver's tests and the stand-in host. See sim/README.md and camsim --help.
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/Camera.h"
#include "sim/Discovery.h"
#include "sim/Log.h"
#include "sim/Options.h"
#include "sim/Server.h"
#include "sim/Stopper.h"

namespace {

// Many cameras need many listening sockets: take the whole allowance.
void RaiseFileLimit() {
  // Lifts the soft limit to the hard one, which needs no privilege; on failure the old limit stays
  // in force.
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

int Run(int argc, char** argv) {
  using namespace camsim;
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, options, error)) {
    std::fprintf(stderr, "camsim: %s\n", error.c_str());
    // Exit status 2 marks bad options, 1 a failed start, and 0 help or a stop by signal.
    return 2;
  }
  if (options.help) {
    std::fputs(HelpText(), stdout);
    return 0;
  }
  SetVerbose(options.verbose);
  RaiseFileLimit();

  // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a connection the peer has closed then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // Declared before the server, which keeps references to it and to cameras; locals are destroyed
  // in reverse order, so both outlive it.
  Stopper stopper;
  if (!stopper.Ok()) {
    std::fprintf(stderr, "camsim: cannot make the stop pipe\n");
    return 1;
  }
  std::vector<std::unique_ptr<Camera>> cameras;
  std::vector<Camera*> discoveryCameras;
  for (const auto& c : options.cameras) {
    // Each camera sits in its own allocation, so the raw pointers in discoveryCameras stay valid
    // while the vector grows.
    cameras.push_back(std::make_unique<Camera>(c));
    if (c.discovery) discoveryCameras.push_back(cameras.back().get());
  }

  Server server(options, cameras, stopper);
  std::vector<std::string> ready;
  if (!server.Listen(ready, error)) {
    std::fprintf(stderr, "camsim: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<DiscoveryAnswerer> discovery;
  if (!discoveryCameras.empty()) {
    discovery = std::make_unique<DiscoveryAnswerer>(discoveryCameras, stopper);
    if (!discovery->Open(error)) {
      std::fprintf(stderr, "camsim: %s\n", error.c_str());
      return 1;
    }
  }

  std::thread serverThread([&server] {
    // Nothing may escape a thread function, or std::terminate ends the process. After a failed
    // loop, main still waits for a signal.
    try {
      server.Run();
    } catch (...) {
      LogText("camsim: server loop failed\n");
    }
  });
  std::thread discoveryThread;
  if (discovery)
    discoveryThread = std::thread([&discovery] {
      try {
        discovery->Run();
      } catch (...) {
        LogText("camsim: discovery loop failed\n");
      }
    });

  // Printed after the listeners are bound and discovery is open, so a program that waits for this
  // line can connect at once, using the ports listed in it.
  std::string line = "camsim ready";
  for (const auto& e : ready) line += " " + e;
  std::printf("%s\n", line.c_str());
  // Output to a pipe is fully buffered, so without the flush a waiting parent would not see the
  // line.
  std::fflush(stdout);
  for (const auto& cam : cameras)
    LogText("camsim: " + cam->Config().address + ":" + std::to_string(cam->Port()) + " plays " +
            cam->Config().model + " \"" + cam->Config().name + "\"\n");

  int sig = 0;
  // sigwait returns an error number on failure, so it is repeated until a signal was really taken.
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  LogText(std::string("camsim: ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ", stopping\n");
  // Has to come before the joins, because Server::Run leaves its loop on this request.
  stopper.Stop();
  serverThread.join();
  if (discoveryThread.joinable()) discoveryThread.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "camsim: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "camsim: failed\n");
  }
  return 1;
}

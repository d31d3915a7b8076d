// Host names with several addresses resolve to the first one in the resolver's
// order, for the device's address and for the HTTP client alike.
#include "framework/HostLookup.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <thread>

#include "framework/HttpClient.h"
#include "framework/NetworkCamera.h"
#include "framework/StopToken.h"
#include "tests/support/PrivateResolver.h"
#include "tests/support/ThreadCount.h"

extern "C" {
const char* GetIPAddr(void*);
void Quit(void*);
}

namespace {

using testsupport::ThreadCount;

constexpr int kNoNamespace = 77;

// A name listed twice. getaddrinfo's destination-selection rules put the
// loopback address first (smaller scope), so the resolver's first address is
// the other one. The child's own network namespace puts that one on lo as
// well, so nothing leaves the namespace.
const char kHosts[] =
    "127.0.0.1 localhost\n"
    "192.168.77.9 multi.camera.test\n"
    "127.0.0.9 multi.camera.test\n";
const char kName[] = "multi.camera.test";
const char kFirst[] = "192.168.77.9";
const char kNetworkSetUp[] = "ip link set lo up && ip addr add 192.168.77.1/24 dev lo";

std::string Dotted(in_addr a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

std::string GetAddrInfoFirst(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) return "none";
  const std::string first = Dotted(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr);
  freeaddrinfo(list);
  return first;
}

// Gives this process private mount and network namespaces: /etc/hosts is
// kHosts, lo carries 192.168.77.0/24 too. False (with the reason on stderr)
// when the machine does not allow it.
bool UsePrivateHostsFile() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    std::perror("unshare(CLONE_NEWNS | CLONE_NEWNET)");
    return false;
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::perror("making / private");
    return false;
  }
  if (std::system(kNetworkSetUp) != 0) {
    std::fprintf(stderr, "'%s' failed\n", kNetworkSetUp);
    return false;
  }
  char path[] = "/tmp/hosts-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, kHosts, sizeof kHosts - 1) != static_cast<ssize_t>(sizeof kHosts - 1)) {
    std::perror("writing the hosts file");
    return false;
  }
  close(fd);
  const bool mounted = mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  if (!mounted) std::perror("bind-mounting /etc/hosts");
  unlink(path);  // the mount keeps the file
  return mounted;
}

// The checks, run in a child process that owns the private /etc/hosts. Each
// failure is written to stderr; the exit code is the number of failures.
int CheckInPrivateNamespace() {
  if (!UsePrivateHostsFile()) return kNoNamespace;
  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "FAILED: %s\n", what.c_str());
      ++failures;
    }
  };
  // Shows the case is one where the order matters.
  check(GetAddrInfoFirst(kName) == "127.0.0.9", "getaddrinfo put " + GetAddrInfoFirst(kName) + " first");

  in_addr a{};
  check(LookUpHostIPv4(kName, a) && Dotted(a) == kFirst, "LookUpHostIPv4 gave " + Dotted(a));
  in_addr untouched{};
  untouched.s_addr = 0x01020304;
  check(!LookUpHostIPv4("no-such-host.invalid", untouched) && untouched.s_addr == 0x01020304,
        "an unknown name changed the address");

  CNetworkCamera* dev = new CNetworkCamera(1, "", "", 80, kName);
  const std::string device = GetIPAddr(dev);
  check(device == kFirst, "the device resolved to " + device);
  Quit(dev);

  // The HTTP client reaches the camera only on the first address: nothing
  // listens on the other one. (The test support's server takes 127.x only.)
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  inet_pton(AF_INET, kFirst, &bound.sin_addr);
  socklen_t length = sizeof bound;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    std::perror("listening on the first address");
    return failures + 1;
  }
  std::thread camera([listener] {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) return;
    char request[1024];
    (void)!read(c, request, sizeof request);
    static const char kReply[] = "HTTP/1.0 200 OK\r\n\r\nok";
    (void)!write(c, kReply, sizeof kReply - 1);
    close(c);
  });
  const std::string url = std::string("http://") + kName + ":" + std::to_string(ntohs(bound.sin_port)) + "/x";
  char answer[256] = {};
  int size = sizeof answer;
  int header = 0;
  int sock = -1;
  const int r = HttpGet(url.c_str(), "", "", answer, &size, &header, &sock, HTTP_MODE_CLOSE, 1, 5000);
  if (sock != -1) close(sock);
  check(r != 0 && std::string(answer, size).find("ok") != std::string::npos,
        "HttpGet did not reach " + std::string(kFirst));
  shutdown(listener, SHUT_RDWR);  // ends a camera thread still waiting in accept
  camera.join();
  close(listener);
  return failures;
}

// Runs checks in a child process, which may change its namespaces and the files
// its resolver reads without touching the test's own, and judges its exit code:
// 0 passes, setUpFailed fails with setUpMessage, any other is the failure count.
void ExpectCheckingProcessPasses(int (*checks)(), int setUpFailed, const char* setUpMessage) {
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    int code = 1;
    try {
      code = checks();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "FAILED: %s\n", e.what());
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the checking process died";
  ASSERT_NE(WEXITSTATUS(status), setUpFailed) << setUpMessage;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failures in the checking process (see its stderr)";
}

TEST(HostLookup, NameWithSeveralAddressesTakesTheResolversFirst) {
  ExpectCheckingProcessPasses(
      CheckInPrivateNamespace, kNoNamespace,
      "no private mount and network namespace here (needs root): /etc/hosts cannot be replaced");
}

// ---- Look-ups that a stop leaves ----

constexpr int kSetUpFailed = 78;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kPromptMs = 500;
#else
constexpr int kPromptMs = 100;
#endif
// No file lists it: its look-up goes to the name server, which never answers.
const char kUnanswered[] = "unanswered.camera.test";

int CheckStopsInPrivateResolver() {
  testsupport::PrivateResolver resolver(kHosts);
  if (!resolver.Ready() || !resolver.SetDnsSilent(true) || std::system(kNetworkSetUp) != 0) {
    std::fprintf(stderr, "SET-UP FAILED: %s\n", resolver.Ready() ? "the silent name server" : resolver.Error().c_str());
    return kSetUpFailed;
  }
  int failures = 0;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "FAILED: %s\n", what.c_str());
      ++failures;
    }
  };
  const size_t idle = ThreadCount();

  // With a token and no stop, the helper thread's answer is the resolver's first.
  {
    StopToken token;
    const ScopedStopToken installed(&token);
    in_addr a{};
    bool stopped = true;
    check(LookUpHostIPv4(kName, a, &stopped) && Dotted(a) == kFirst && !stopped,
          "with a token: LookUpHostIPv4 gave " + Dotted(a));
  }

  // The housekeeping thread and the pan/tilt worker run their requests with a
  // token: a stop 1 s into the look-up ends it at once.
  struct Case {
    const char* what;
    std::function<bool()> run;  // true when the call reported what a stop gives
  };
  const Case cases[] = {
      {"LookUpHostIPv4",
       [] {
         in_addr a{};
         a.s_addr = 0x01020304;
         bool stopped = false;
         return !LookUpHostIPv4(kUnanswered, a, &stopped) && stopped && a.s_addr == 0x01020304;
       }},
      {"HttpGet",
       [] {
         char answer[64];
         int size = sizeof answer;
         int header = 0;
         int sock = -1;
         const std::string url = std::string("http://") + kUnanswered + "/io/motiondata.cgi";
         return HttpGet(url.c_str(), "", "", answer, &size, &header, &sock, HTTP_MODE_STREAM, 1, 2000) == 0 &&
                sock == -1;
       }},
  };
  for (const Case& c : cases) {
    StopToken token;
    bool asStopped = false;
    std::chrono::steady_clock::time_point returned;
    std::thread caller([&] {
      const ScopedStopToken installed(&token);
      asStopped = c.run();
      returned = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto stop = std::chrono::steady_clock::now();
    token.Request();
    caller.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(returned - stop).count();
    check(asStopped, std::string(c.what) + ": not the result of a stop");
    check(ms >= 0 && ms < kPromptMs, std::string(c.what) + ": returned " + std::to_string(ms) + " ms after the stop");
  }
  // The helpers left behind end with the resolver's time-out, on their own.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ThreadCount() > idle && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  check(ThreadCount() == idle, "look-up helpers still running: " + std::to_string(ThreadCount() - idle));
  return failures;
}

TEST(HostLookup, AStopLeavesALookUpThatTheNameServerNeverAnswers) {
  ExpectCheckingProcessPasses(CheckStopsInPrivateResolver, kSetUpFailed,
                              "no private name service could be set up (needs root; see stderr)");
}

}  // namespace

/*
 * Moves the calling thread into a new network namespace and prepares its loopback interface for
 * multicast. EnterPrivateNetwork runs Enter once per process; Enter tries a network namespace
 * alone, then one together with a user namespace, and hands over to BringUpLoopback. Each step
 * reports failure as text through why, and the outcome is kept in statics for later callers.
 */
#include "tests/support/DiscoveryNetns.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace testsupport {
namespace {

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool BringUpLoopback(std::string* why) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = Errno("socket");
    return false;
  }
  bool ok = false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first because SIOCSIFFLAGS replaces the whole set; the new ones are
  // merged into them.
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    *why = Errno("SIOCGIFFLAGS lo");
  } else {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) {
      *why = Errno("SIOCSIFFLAGS lo");
    } else {
      rtentry route{};
      auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
      auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
      dst->sin_family = AF_INET;
      dst->sin_addr.s_addr = htonl(0xE0000000u);  // 224.0.0.0
      mask->sin_family = AF_INET;
      mask->sin_addr.s_addr = htonl(0xF0000000u);  // /4
      route.rt_flags = RTF_UP;
      char dev[] = "lo";
      route.rt_dev = dev;
      // A route that is already there serves as well, so EEXIST counts as success.
      if (ioctl(fd, SIOCADDRT, &route) != 0 && errno != EEXIST)
        *why = Errno("SIOCADDRT 224.0.0.0/4 dev lo");
      else
        ok = true;
    }
  }
  close(fd);
  return ok;
}

bool Enter(std::string* why) {
  if (unshare(CLONE_NEWNET) != 0) {
    // Formatted now because the second unshare may overwrite errno; the final message then names
    // both causes.
    const std::string first = Errno("unshare(CLONE_NEWNET)");
    // Unprivileged: a user namespace gives the rights inside a new network one.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *why = "cannot make a private network namespace (" + first + "; " +
             Errno("unshare(CLONE_NEWUSER|CLONE_NEWNET)") + "); discovery tests need root";
      return false;
    }
  }
  return BringUpLoopback(why);
}

}  // namespace

bool EnterPrivateNetwork(std::string* why) {
  static std::once_flag once;
  static bool ok = false;
  static std::string reason;
  // Concurrent callers wait here until the first one has finished, so ok and reason are settled
  // when read below. Later callers get the same reason again.
  std::call_once(once, [] { ok = Enter(&reason); });
  if (!ok && why != nullptr) *why = reason;
  return ok;
}

}  // namespace testsupport

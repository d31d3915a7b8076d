#include "tests/support/PrivateResolver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// One try of 3 s: a look-up left by a stop ends on its own soon after.
constexpr char kResolvConf[] = "nameserver 127.0.0.1\noptions timeout:3 attempts:1\n";

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

bool WriteFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Bind-mounts a new file holding text over target.
std::string MountFile(const char* target, const std::string& text) {
  char path[] = "/tmp/private-resolver-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return Failed("mkstemp");
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  std::string error;
  if (!written)
    error = Failed("writing " + std::string(path));
  else if (mount(path, target, nullptr, MS_BIND, nullptr) != 0)
    error = Failed("bind-mounting " + std::string(target));
  ::unlink(path);  // the mount keeps the file
  return error;
}

std::string LoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Failed("socket");
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    error = Failed("SIOCGIFFLAGS lo");
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) error = Failed("SIOCSIFFLAGS lo");
  }
  ::close(s);
  return error;
}

}  // namespace

PrivateResolver::PrivateResolver(const std::string& hosts) {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    m_error = Failed("unshare(CLONE_NEWNS | CLONE_NEWNET) (needs root)");
    return;
  }
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    m_error = Failed("making / private");
    return;
  }
  m_error = LoopbackUp();
  if (m_error.empty()) m_error = MountFile("/etc/hosts", hosts);
  if (m_error.empty()) m_error = MountFile("/etc/resolv.conf", kResolvConf);
}

PrivateResolver::~PrivateResolver() {
  if (m_dns >= 0) ::close(m_dns);
}

bool PrivateResolver::SetHosts(const std::string& hosts) { return WriteFile("/etc/hosts", hosts); }

bool PrivateResolver::SetDnsSilent(bool silent) {
  if (!silent) {
    if (m_dns >= 0) ::close(m_dns);
    m_dns = -1;
    return true;
  }
  if (m_dns >= 0) return true;
  m_dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (m_dns < 0 || bind(m_dns, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (m_dns >= 0) ::close(m_dns);
    m_dns = -1;
    return false;
  }
  return true;
}

}  // namespace testsupport

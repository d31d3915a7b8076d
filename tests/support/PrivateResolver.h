#pragma once
// A name service of the test's own: the calling thread, and the threads and
// processes it starts from then on, get private mount and network namespaces in
// which /etc/hosts and /etc/resolv.conf are files of the test, and the one name
// server (127.0.0.1:53) is a socket of the test that takes the queries and either
// never answers (silent) or is absent (every query refused at once). The
// machine's /etc/nsswitch.conf stays as it is. Needs root; the namespaces last
// for the rest of the thread's life.
#include <string>

namespace testsupport {

class PrivateResolver {
 public:
  // hosts: the text of /etc/hosts.
  explicit PrivateResolver(const std::string& hosts);
  ~PrivateResolver();
  PrivateResolver(const PrivateResolver&) = delete;
  PrivateResolver& operator=(const PrivateResolver&) = delete;

  bool Ready() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }

  // Replaces the text of /etc/hosts; the resolver reads the file on every look-up.
  bool SetHosts(const std::string& hosts);
  // On: the name server takes queries and never answers (a look-up that goes to
  // it fails after the resolver's time-out, 3 s here). Off: queries are refused.
  bool SetDnsSilent(bool silent);

 private:
  std::string m_error;
  int m_dns = -1;
};

}  // namespace testsupport

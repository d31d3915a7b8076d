/*
 * Repeats the failed connect from the host's side to put its cause into words. An address that
 * does not parse as IPv4 goes to the resolver, and a failed look-up ends the diagnosis with its
 * reason. Otherwise one connect to the port decides: its error text is the answer, or nothing when
 * it succeeds.
 */
#include "host/ConnectDiagnosis.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "host/HttpClient.h"

namespace host {

namespace {

// The first IPv4 address of name in the resolver's order, the address the
// plug-in connects to; otherwise why there is none.
bool LookUp(const std::string& name, uint32_t& hostOrderAddress, std::string& why) {
  std::vector<char> buffer(1024);
  for (;;) {
    hostent entry{};
    hostent* result = nullptr;
    int hostError = 0;
    const int r = gethostbyname_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result, &hostError);
    // ERANGE means the entry did not fit, so the same query runs again with twice the room, from
    // 1024 up to 1048576 bytes.
    if (r == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (r == 0 && result != nullptr && result->h_addrtype == AF_INET && result->h_length == sizeof(in_addr) &&
        result->h_addr_list != nullptr && result->h_addr_list[0] != nullptr) {
      in_addr a{};
      std::memcpy(&a, result->h_addr_list[0], sizeof a);
      hostOrderAddress = ntohl(a.s_addr);
      return true;
    }
    const std::string quoted = "name \"" + name + "\"";
    // An entry without a usable IPv4 address leaves no reason in hostError, so it counts as
    // NO_DATA.
    switch (result == nullptr ? hostError : NO_DATA) {
      case HOST_NOT_FOUND: why = quoted + " not found"; break;
      case NO_DATA: why = quoted + " has no IPv4 address"; break;
      case TRY_AGAIN: why = quoted + " not looked up: no name server answered"; break;
      default: why = quoted + " not looked up: the name server failed"; break;
    }
    return false;
  }
}

}  // namespace

std::string DiagnoseConnectFailure(const std::string& address, uint16_t port, int probeTimeoutMs) {
  uint32_t target = 0;
  std::string why;
  if (!ParseIPv4Address(address, target) && !LookUp(address, target, why)) return why;
  const Waker never;
  Connection probe;
  if (probe.Open(target, port, probeTimeoutMs, never, why) == NetResult::kOk) return {};
  return why;
}

}  // namespace host

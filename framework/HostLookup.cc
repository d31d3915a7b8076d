#include "framework/HostLookup.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Work space of gethostbyname_r: enough for a name with a few dozen addresses
// and aliases; it is doubled up to the limit when the answer needs more.
constexpr size_t kFirstBuffer = 1024;
constexpr size_t kMaxBuffer = 1 << 20;

}  // namespace

bool LookUpHostIPv4(const char* name, in_addr& out) {
  if (name == nullptr) return false;
  std::vector<char> buffer(kFirstBuffer);
  for (;;) {
    hostent entry{};
    hostent* result = nullptr;
    int hostError = 0;
    const int r = gethostbyname_r(name, &entry, buffer.data(), buffer.size(), &result, &hostError);
    if (r == ERANGE && buffer.size() < kMaxBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (r != 0 || result == nullptr) return false;
    if (result->h_addrtype != AF_INET || result->h_length != sizeof(in_addr) ||
        result->h_addr_list == nullptr || result->h_addr_list[0] == nullptr)
      return false;
    std::memcpy(&out, result->h_addr_list[0], sizeof(in_addr));
    return true;
  }
}

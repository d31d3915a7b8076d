#include "framework/HostLookup.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/thread.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/StopToken.h"
#include "platform/LibraryPin.h"

namespace {

// Work space of gethostbyname_r: enough for a name with a few dozen addresses
// and aliases; it is doubled up to the limit when the answer needs more.
constexpr size_t kFirstBuffer = 1024;
constexpr size_t kMaxBuffer = 1 << 20;
// The resolver's DNS code keeps its packets on the stack.
constexpr size_t kHelperStackBytes = 256 * 1024;

bool LookUpOnThisThread(const char* name, in_addr& out) {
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

// One look-up on a helper thread: shared by the helper and the waiting caller,
// freed by whichever of them lets go last.
struct PendingLookUp {
  explicit PendingLookUp(const char* n) : name(n), doneFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~PendingLookUp() {
    if (doneFd >= 0) ::close(doneFd);
  }
  PendingLookUp(const PendingLookUp&) = delete;
  PendingLookUp& operator=(const PendingLookUp&) = delete;

  const std::string name;
  const int doneFd;  // readable once the look-up has ended
  bool found = false;  // written by the helper before finished
  in_addr address{};
  std::atomic<bool> finished{false};
};

void RunLookUp(const std::shared_ptr<PendingLookUp>& pending) {
  in_addr address{};
  const bool found = LookUpOnThisThread(pending->name.c_str(), address);
  pending->address = address;
  pending->found = found;
  pending->finished.store(true, std::memory_order_release);
  const uint64_t one = 1;
  ssize_t n;
  do n = ::write(pending->doneFd, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

// Starts the helper. False when it could not be started.
bool StartHelper(const std::shared_ptr<PendingLookUp>& pending) {
  // Taken here, so the library cannot go between the start and the helper's
  // first instruction; the helper hands it over to its own end.
  void* const pin = AcquireLibraryReference();
  try {
    boost::thread::attributes attrs;
    attrs.set_stack_size(kHelperStackBytes);
    boost::thread helper(attrs, [pending, pin]() mutable {
      ReleaseLibraryReferenceAtThreadExit(pin);
      // The record is let go in this frame, not with the function object.
      const std::shared_ptr<PendingLookUp> mine = std::move(pending);
      try {
        RunLookUp(mine);
      } catch (...) {
        // Nothing leaves the helper; the caller then sees no address.
      }
    });
    helper.detach();
    return true;
  } catch (...) {
    ReleaseLibraryReference(pin);
    return false;
  }
}

}  // namespace

bool LookUpHostIPv4(const char* name, in_addr& out, bool* stopped) {
  if (stopped != nullptr) *stopped = false;
  if (name == nullptr) return false;
  const StopToken* stop = CurrentStopToken();
  if (stop == nullptr || stop->WakeFd() < 0) return LookUpOnThisThread(name, out);
  if (stop->IsRequested()) {
    if (stopped != nullptr) *stopped = true;
    return false;
  }

  std::shared_ptr<PendingLookUp> pending;
  try {
    pending = std::make_shared<PendingLookUp>(name);
  } catch (...) {
    return false;
  }
  if (pending->doneFd < 0 || !StartHelper(pending)) return LookUpOnThisThread(name, out);

  pollfd p[2] = {{pending->doneFd, POLLIN, 0}, {stop->WakeFd(), POLLIN, 0}};
  for (;;) {
    // A stop wins over an answer that came with it.
    if (stop->IsRequested()) {
      if (stopped != nullptr) *stopped = true;
      return false;
    }
    if (pending->finished.load(std::memory_order_acquire)) break;
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno != EINTR) return false;  // no way left to wait: no address
  }
  if (!pending->found) return false;
  out = pending->address;
  return true;
}

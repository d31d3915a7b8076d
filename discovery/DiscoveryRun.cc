#include "discovery/DiscoveryRun.h"

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include "discovery/Listener.h"
#include "discovery/Probe.h"
#include "platform/LibraryPin.h"

std::atomic<bool> g_discoveryBusy{false};

namespace {

constexpr std::size_t kDiscoveryStackBytes = 64 * 1024;

}  // namespace

void RunDiscovery(DeviceFoundFunc callback, void* userData, std::vector<uint32_t> interfaceAddresses) {
  // The flag is cleared exactly once: after the event loop, a new search may
  // already have set it again while this one still tears down.
  bool cleared = false;
  try {
    boost::asio::io_context ioContext;
    // Declared after the context, so the listeners (and their sockets) go first.
    std::vector<std::shared_ptr<server>> listeners(interfaceAddresses.size());
    try {
      // Each listener is armed before its interface's probe leaves.
      for (std::size_t i = 0; i < interfaceAddresses.size(); ++i) {
        try {
          listeners[i] = std::make_shared<server>(ioContext, interfaceAddresses[i], callback, userData);
          boost::system::error_code ignored;
          SendProbe(ioContext, ignored, interfaceAddresses[i]);
        } catch (...) {
          // That interface is left out; the others go on.
        }
      }
      // Returns when the first armed listener's deadline stops it, or at once
      // when no listener could be armed. A handler that throws ends the search:
      // running on could leave it without its deadline.
      ioContext.run();
    } catch (...) {
    }
    g_discoveryBusy.store(false);
    cleared = true;
    listeners.clear();
  } catch (...) {
  }
  // Also when not even the context could be made.
  if (!cleared) g_discoveryBusy.store(false);
}

void StartDiscovery(DeviceFoundFunc callback, void* userData, const unsigned* interfaceAddresses, unsigned count) {
  if (count == 0 || interfaceAddresses == nullptr) return;
  if (g_discoveryBusy.exchange(true)) return;  // one search at a time
  void* libraryReference = nullptr;
  try {
    std::vector<uint32_t> addresses(interfaceAddresses, interfaceAddresses + count);
    libraryReference = AcquireLibraryReference();
    boost::thread::attributes attributes;
    attributes.set_stack_size(kDiscoveryStackBytes);
    boost::thread thread(attributes, [callback, userData, addresses = std::move(addresses), libraryReference]() mutable {
      ReleaseLibraryReferenceAtThreadExit(libraryReference);
      RunDiscovery(callback, userData, std::move(addresses));
    });
    thread.detach();
  } catch (...) {
    ReleaseLibraryReference(libraryReference);
    g_discoveryBusy.store(false);
  }
}

#include "framework/DeferredEnd.h"

#include <boost/thread.hpp>
#include <mutex>

#include "framework/CommProtocol.h"
#include "framework/NetworkCamera.h"
#include "platform/LibraryPin.h"

namespace {

constexpr unsigned kStackSize = 0x40000;

void EndDevice(CNetworkCamera* device, bool disconnectAndEnd) {
  if (disconnectAndEnd) {
    // The module that called Quit may still be in its event function: it is
    // disconnected and released from here, and a host that waits for its module's
    // thread in the release can.
    try { device->DeviceDisconnect(); } catch (...) {}
    try { device->EndActivity(); } catch (...) {}
  }
  try {
    device->WaitUntilNoCallInside();
    // Taken once: the end comes after any export that still held the lock.
    { const std::lock_guard<std::mutex> lastExport(device->m_deviceMutex); }
    delete device;
  } catch (...) {
  }
}

}  // namespace

void ReleaseModuleOnOwnThread(CNetworkCamera& device, std::shared_ptr<IVQ_CommProtocol> module) {
  if (!module) return;
  void* library = AcquireLibraryReference();
  CNetworkCamera* const owner = &device;
  // The reference moves to the heap whole: no copy of it may be dropped on this
  // thread once the release thread runs, or this one could end up releasing.
  auto* held = new std::shared_ptr<IVQ_CommProtocol>(std::move(module));
  owner->m_modulesReleasing.fetch_add(1);
  try {
    boost::thread::attributes attrs;
    attrs.set_stack_size(kStackSize);
    boost::thread t(attrs, [owner, held, library] {
      ReleaseLibraryReferenceAtThreadExit(library);
      try {
        delete held;
      } catch (...) {
      }
      // The last use of the device: its end waits for the count to drop.
      owner->m_modulesReleasing.fetch_sub(1);
    });
    t.detach();
  } catch (...) {
    // No thread: the module is kept for good, which is safe.
    owner->m_modulesReleasing.fetch_sub(1);
    ReleaseLibraryReference(library);
  }
}

void EndDeviceOnOwnThread(CNetworkCamera* device, bool disconnectAndEnd) {
  void* library = AcquireLibraryReference();
  try {
    boost::thread::attributes attrs;
    attrs.set_stack_size(kStackSize);
    boost::thread t(attrs, [device, disconnectAndEnd, library] {
      ReleaseLibraryReferenceAtThreadExit(library);
      EndDevice(device, disconnectAndEnd);
    });
    t.detach();
  } catch (...) {
    // No thread: the device stays allocated, which is safe.
    ReleaseLibraryReference(library);
  }
}

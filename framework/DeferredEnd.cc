#include "framework/DeferredEnd.h"

#include <boost/thread.hpp>
#include <mutex>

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

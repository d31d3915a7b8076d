#pragma once
// What the calling thread is doing inside a device, for the code that must know
// whether a host call can be made now and how a Quit from a callback may end it.
//
// Each scope is a frame on a per-thread list and counts itself on the device
// while it lasts, so a deferred end can wait until no thread is inside:
// - ExportCall: a wrapper export that takes the device lock (Connect,
//   Disconnect, DeviceConnect, DeviceDisconnect, UpdateData). Metadata records
//   made inside it are delivered as it ends, once the lock is released.
// - ModuleCall: an event function a protocol module calls on its own thread. A
//   Quit from its host callback must not release that module from inside its call.
// - RecordsAfterLock: a lock that a metadata record's host call may need is held;
//   the records made meanwhile are delivered as the scope ends.
//
// Declare a scope before the lock guard it covers, so it ends after the lock
// is released.

#include <atomic>

class CNetworkCamera;

class DeviceCallScope {
 public:
  enum Kind { kExport, kModule, kRecordsAfterLock };

  DeviceCallScope(CNetworkCamera* device, Kind kind);
  ~DeviceCallScope();
  DeviceCallScope(const DeviceCallScope&) = delete;
  DeviceCallScope& operator=(const DeviceCallScope&) = delete;

  // True when the calling thread is inside a scope of kind for device.
  static bool Inside(const CNetworkCamera* device, Kind kind);
  // True while metadata records of device made on this thread wait for a scope's end.
  static bool RecordsDeferred(const CNetworkCamera* device);

 private:
  CNetworkCamera* m_device;
  Kind m_kind;
  bool m_deferRecords;
  DeviceCallScope* m_outer;
};

struct ExportCall : DeviceCallScope {
  explicit ExportCall(CNetworkCamera* device) : DeviceCallScope(device, kExport) {}
};
struct ModuleCall : DeviceCallScope {
  explicit ModuleCall(CNetworkCamera* device) : DeviceCallScope(device, kModule) {}
};
struct RecordsAfterLock : DeviceCallScope {
  explicit RecordsAfterLock(CNetworkCamera* device) : DeviceCallScope(device, kRecordsAfterLock) {}
};

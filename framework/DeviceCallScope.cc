#include "framework/DeviceCallScope.h"

#include "framework/NetworkCamera.h"

namespace {
// The innermost scope of the calling thread; each links to the one around it.
thread_local DeviceCallScope* t_innermost = nullptr;
}  // namespace

DeviceCallScope::DeviceCallScope(CNetworkCamera* device, Kind kind)
    : m_device(device), m_kind(kind), m_deferRecords(kind != kModule), m_outer(t_innermost) {
  if (m_kind == kExport) m_device->m_exportsInside.fetch_add(1);
  if (m_kind == kModule) m_device->m_moduleCallsInside.fetch_add(1);
  t_innermost = this;
}

DeviceCallScope::~DeviceCallScope() {
  if (m_deferRecords) {
    // The scope stays listed while its records go out: a Quit from their host
    // callback still sees the call it came from.
    m_deferRecords = false;
    try {
      // An outer scope of this thread that still defers keeps them until it ends.
      if (!RecordsDeferred(m_device)) m_device->DeliverMetadataRecords(true);
    } catch (...) {
    }
  }
  t_innermost = m_outer;
  // The last use of the device: a deferred end may free it once the count drops.
  if (m_kind == kExport) m_device->m_exportsInside.fetch_sub(1);
  if (m_kind == kModule) m_device->m_moduleCallsInside.fetch_sub(1);
}

bool DeviceCallScope::Inside(const CNetworkCamera* device, Kind kind) {
  for (const DeviceCallScope* s = t_innermost; s != nullptr; s = s->m_outer)
    if (s->m_device == device && s->m_kind == kind) return true;
  return false;
}

bool DeviceCallScope::RecordsDeferred(const CNetworkCamera* device) {
  for (const DeviceCallScope* s = t_innermost; s != nullptr; s = s->m_outer)
    if (s->m_device == device && s->m_deferRecords) return true;
  return false;
}

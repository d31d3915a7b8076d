#pragma once
// Loads the discovery plug-in the way a recording server does (dlopen, then the
// exports by name) and runs one search through DFind. The search runs on the
// plug-in's own detached thread and cannot be cancelled; the host learns that
// it has ended when the library, after the host has let go of it, is gone
// from the process (the plug-in keeps itself loaded while its thread runs).
#include <cstdint>
#include <string>
#include <vector>

#include "discovery/DeviceFoundFunc.h"

namespace host {

struct DiscoveryApi {
  int (*getEngineVersion)() = nullptr;
  void (*registerPlugin)(uint8_t* pluginKind, uint8_t* count) = nullptr;
  char* (*GetDiscName)(char* buffer, int size) = nullptr;
  void (*DFind)(int, int, DeviceFoundFunc callback, void* userData, int, const unsigned* interfaceAddresses,
                unsigned count) = nullptr;
  void (*DRelease)() = nullptr;
};

class DiscoveryLibrary {
 public:
  DiscoveryLibrary() = default;
  ~DiscoveryLibrary();  // lets go of the library when Release has not
  DiscoveryLibrary(const DiscoveryLibrary&) = delete;
  DiscoveryLibrary& operator=(const DiscoveryLibrary&) = delete;

  // false with a reason when it cannot be loaded or lacks DFind.
  bool Open(const std::string& path, std::string& error);
  const DiscoveryApi& Api() const { return m_api; }
  const std::string& Path() const { return m_path; }

  // One search over the interface addresses (host order here; DFind gets them
  // in network order). Returns at once; callback runs on the plug-in's thread.
  void Find(const std::vector<uint32_t>& interfaces, DeviceFoundFunc callback, void* userData);

  // Calls DRelease and lets go of the library; Api() is unusable afterwards.
  void Release();
  // After Release: whether the library is still in the process, that is, a
  // search of it still runs.
  bool StillLoaded() const;

 private:
  void* m_lib = nullptr;
  std::string m_path;
  DiscoveryApi m_api;
};

}  // namespace host

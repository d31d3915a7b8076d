/*
 * Opens the discovery plug-in, resolves its exports by name and starts a search through DFind.
 * Find needs a successful Open before it; after Release, StillLoaded can be polled until the
 * library has left the process.
 */
#include "host/DiscoveryLibrary.h"

#include <arpa/inet.h>
#include <dlfcn.h>


namespace host {

DiscoveryLibrary::~DiscoveryLibrary() {
  if (m_lib != nullptr) dlclose(m_lib);
}

bool DiscoveryLibrary::Open(const std::string& path, std::string& error) {
  m_path = path;
  // Clears any older error, so the text read after a failed dlopen belongs to that call.
  dlerror();
  m_lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_lib == nullptr) {
    const char* e = dlerror();
    error = "cannot load " + path + ": " + (e != nullptr ? e : "unknown reason");
    return false;
  }
  m_api.getEngineVersion = reinterpret_cast<int (*)()>(dlsym(m_lib, "getEngineVersion"));
  m_api.registerPlugin = reinterpret_cast<void (*)(uint8_t*, uint8_t*)>(dlsym(m_lib, "registerPlugin"));
  m_api.GetDiscName = reinterpret_cast<char* (*)(char*, int)>(dlsym(m_lib, "GetDiscName"));
  m_api.DFind = reinterpret_cast<decltype(m_api.DFind)>(dlsym(m_lib, "DFind"));
  m_api.DRelease = reinterpret_cast<void (*)()>(dlsym(m_lib, "DRelease"));
  if (m_api.DFind == nullptr) {
    error = path + " has no DFind export: it is no discovery plug-in";
    dlclose(m_lib);
    m_lib = nullptr;
    m_api = {};
    return false;
  }
  return true;
}

void DiscoveryLibrary::Find(const std::vector<uint32_t>& interfaces, DeviceFoundFunc callback, void* userData) {
  std::vector<unsigned> wire;
  for (uint32_t a : interfaces) wire.push_back(htonl(a));
  // The three words the plug-in does not read are passed as 0.
  m_api.DFind(0, 0, callback, userData, 0, wire.data(), static_cast<unsigned>(wire.size()));
}

void DiscoveryLibrary::Release() {
  if (m_lib == nullptr) return;
  if (m_api.DRelease != nullptr) m_api.DRelease();
  // The pointers are cleared before dlclose, since they may lead into unmapped code afterwards.
  m_api = {};
  dlclose(m_lib);
  m_lib = nullptr;
}

// Until Release it simply answers true. The probe gives its reference back at once; kept, it would
// itself hold the library loaded.
bool DiscoveryLibrary::StillLoaded() const {
  if (m_lib != nullptr) return true;
  // RTLD_NOLOAD takes a reference only when the library is still there.
  void* again = dlopen(m_path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (again == nullptr) return false;
  dlclose(again);
  return true;
}

}  // namespace host

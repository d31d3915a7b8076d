// The discovery plug-in's C interface, as the host loads it.
#include <cstdint>
#include <cstring>

#include "discovery/DiscoveryNames.h"
#include "discovery/DiscoveryRun.h"
#include "framework/CamError.h"
#include "framework/Export.h"

namespace {

// Values the host reads to tell what kind of plug-in this is; their meaning is
// the host's.
constexpr int kEngineVersion = 21;
constexpr uint8_t kPluginKind = 30;
constexpr uint8_t kPluginCount = 1;

}  // namespace

CORVANE_EXPORT int getEngineVersion() { return kEngineVersion; }

CORVANE_EXPORT void registerPlugin(uint8_t* pluginKind, uint8_t* count) {
  if (pluginKind != nullptr) *pluginKind = kPluginKind;
  if (count != nullptr) *count = kPluginCount;
}

// The display name, zero-padded to `size` and always terminated inside it; cut
// when it does not fit. Nothing is written for a size of 0 or less.
CORVANE_EXPORT char* GetDiscName(char* buffer, int size) {
  if (buffer != nullptr && size >= 1) {
    std::strncpy(buffer, kDiscDisplayName, static_cast<std::size_t>(size));
    buffer[size - 1] = '\0';
  }
  return buffer;
}

// Starts a search and returns at once. The first, second and fifth words are the
// host's and are not read.
CORVANE_EXPORT void DFind(int, int, DeviceFoundFunc callback, void* userData, int,
                          const unsigned* interfaceAddresses, unsigned count) {
  FIREWALL_BEGIN
  StartDiscovery(callback, userData, interfaceAddresses, count);
  FIREWALL_END_VOID
}

CORVANE_EXPORT int DIdentityResponseService() { return CAMERR_NOT_IMPLEMENTED; }

// Neither stops nor waits for a running search.
CORVANE_EXPORT void DRelease() {}

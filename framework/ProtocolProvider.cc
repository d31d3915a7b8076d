#include "framework/ProtocolProvider.h"

#include <mutex>

namespace {
// The three words are published together so a wrapper never pairs one
// provider's get with another's release.
std::mutex g_providerMutex;
void* g_protIntContext = nullptr;
GetProtIntFunc g_getProtInt = nullptr;
ReleaseProtIntFunc g_releaseProtInt = nullptr;
}  // namespace

void SetProtocolProvider(void* context, GetProtIntFunc get, ReleaseProtIntFunc release) {
  std::lock_guard<std::mutex> lock(g_providerMutex);
  g_protIntContext = context;
  g_getProtInt = get;
  g_releaseProtInt = release;
}

ProtocolProvider GetProtocolProvider() {
  std::lock_guard<std::mutex> lock(g_providerMutex);
  return ProtocolProvider{g_protIntContext, g_getProtInt, g_releaseProtInt};
}

/*
 * Looks up entries of the generated resource table and hands out pointers straight into it. A
 * caller finds an entry first, then passes that same handle on for its bytes or its size, and both
 * steps check the module and the handle again.
 */
#include "platform/Resources.h"

#include <cstring>

#include "platform/DllMain.h"

namespace platform {
namespace {

bool IsOwnModule(void* module) { return module != nullptr && module == OwnModuleHandle(); }

// Compares addresses only, so a foreign pointer is refused without being read.
bool IsTableEntry(ResourceHandle res) {
  for (std::size_t i = 0; i < kEmbeddedResourceCount; ++i)
    if (res == &kEmbeddedResources[i]) return true;
  return false;
}

}  // namespace

ResourceHandle FindResource(void* module, int id, const char* type) {
  if (!IsOwnModule(module) || type == nullptr) return nullptr;
  for (std::size_t i = 0; i < kEmbeddedResourceCount; ++i) {
    const EmbeddedResource& r = kEmbeddedResources[i];
    if (r.id == id && std::strcmp(r.type, type) == 0) return &r;
  }
  return nullptr;
}

const void* LoadResource(void* module, ResourceHandle res) {
  if (!IsOwnModule(module) || !IsTableEntry(res)) return nullptr;
  return res->data;  // built into the file: already in memory, nothing to load
}

const void* LockResource(const void* loaded) { return loaded; }

std::size_t SizeofResource(void* module, ResourceHandle res) {
  if (!IsOwnModule(module) || !IsTableEntry(res)) return 0;
  return res->size;
}

}  // namespace platform

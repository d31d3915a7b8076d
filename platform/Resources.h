#pragma once
// Resources built into the library's own file, found by type name and numeric id in
// a module, in the four steps a Windows DLL uses: find, load, lock, size.
//
// The resource table is generated at build time from the files in grandeye/resources
// (cmake/EmbedResources.cmake). The bytes are read-only and live as long as the
// library is loaded; nothing is ever copied or freed.
#include <cstddef>

namespace platform {

// One entry of the generated table. `data` holds exactly `size` bytes of the file.
struct EmbeddedResource {
  const char* type;
  int id;
  const unsigned char* data;
  std::size_t size;
};

// Generated table: kEmbeddedResourceCount entries, then one all-null entry.
extern const EmbeddedResource kEmbeddedResources[];
extern const std::size_t kEmbeddedResourceCount;

// A found resource (what FindResource answers; null means none).
using ResourceHandle = const EmbeddedResource*;

// The resources belong to the module they are built into: every call below fails
// (null or 0) for any other module handle, including null. The module handle is the
// one OwnModuleHandle() answers (platform/DllMain.h).

// The resource of `type` (compared exactly) and `id` in `module`, or null.
ResourceHandle FindResource(void* module, int id, const char* type);
// Loads a found resource; null when `res` is not a resource of `module`.
const void* LoadResource(void* module, ResourceHandle res);
// The first byte of a loaded resource (the resource's bytes are not NUL-terminated).
const void* LockResource(const void* loaded);
// The byte size of a found resource, or 0 when `res` is not a resource of `module`.
std::size_t SizeofResource(void* module, ResourceHandle res);

}  // namespace platform

#include "platform/DllMain.h"

#include <dlfcn.h>
#include <link.h>

namespace platform {
namespace {

// Any object of this module will do to ask the loader which module it lies in.
const char kAnchor = 0;

void* FindOwnModuleHandle() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(&kAnchor, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr)
    return nullptr;
  // The program itself carries an empty name and is named by dlopen(nullptr); a shared
  // library is found again under the name it was loaded with. RTLD_NOLOAD never loads
  // a second copy.
  const bool isProgram = map->l_name == nullptr || map->l_name[0] == '\0';
  void* handle = isProgram ? dlopen(nullptr, RTLD_LAZY) : dlopen(map->l_name, RTLD_LAZY | RTLD_NOLOAD);
  // Drop the reference dlopen added, so the host can still unload the library; the
  // handle stays valid for as long as the module is loaded.
  if (handle != nullptr) dlclose(handle);
  return handle;
}

// Runs once when the loader maps the library (before dlopen returns to the host), in
// place of the Windows loader's call of the entry point.
__attribute__((constructor)) void CallEntryPointOnLoad() {
  DllMain(OwnModuleHandle(), kDllProcessAttach, nullptr);
}

}  // namespace

void* OwnModuleHandle() {
  static void* const handle = FindOwnModuleHandle();
  return handle;
}

}  // namespace platform

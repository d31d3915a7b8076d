/*
 * Resolves each listed export into the member of the same name, gathering every name not found
 * instead of stopping at the first.
 */
#include "tests/support/CorvaneLibrary.h"

#include <dlfcn.h>

namespace testsupport {

CorvaneLibrary::CorvaneLibrary(const std::string& path) {
  lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    missing = dlerror();
    return;
  }
#define CORVANE_LIBRARY_LOAD(name, type)                 \
  name = reinterpret_cast<decltype(name)>(dlsym(lib, #name)); \
  if (name == nullptr) missing += std::string(#name) + " ";
  CORVANE_LIBRARY_EXPORTS(CORVANE_LIBRARY_LOAD)
#undef CORVANE_LIBRARY_LOAD
  createDevice[0] = createDevice_0;
  createDevice[1] = createDevice_1;
  createDevice[2] = createDevice_2;
}

CorvaneLibrary& CorvanePlugin() {
  // Deliberately never deleted; initialization of the static is thread-safe.
  static CorvaneLibrary* library = new CorvaneLibrary;
  return *library;
}

}  // namespace testsupport

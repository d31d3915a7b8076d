#pragma once
// The library entry point and the loader's side of it. On Windows the loader calls
// DllMain with the module handle; here a load-time constructor of the library does
// (platform/DllMain.cc), once, with the reason kDllProcessAttach.

namespace platform {

inline constexpr unsigned long kDllProcessDetach = 0;
inline constexpr unsigned long kDllProcessAttach = 1;

// The handle of the module (shared library, or program when linked statically) that
// holds this code, as dlopen would hand it out; null if the loader cannot name it.
// Computed once; it stays valid while the module is loaded.
void* OwnModuleHandle();

}  // namespace platform

// The library's entry point, defined by the plug-in; answers TRUE (1).
int DllMain(void* module, unsigned long reason, void* reserved);

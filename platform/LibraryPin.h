#pragma once
// Keeps this library loaded while one of its detached threads runs: the host may
// unload the plug-in at any time, and a thread must never run on unmapped code.

// Takes a reference to the shared object that holds this code (dladdr, then dlopen
// of that file without loading anything). Null when there is none to take, as in
// a program linked with the objects directly.
void* AcquireLibraryReference();

// On the thread to be covered: hands the reference to the C library, which drops
// it only after the thread's start function has returned, so no frame of this
// library is left running when the last reference goes.
void ReleaseLibraryReferenceAtThreadExit(void* reference);

// Drops a reference at once (the thread could not be started).
void ReleaseLibraryReference(void* reference);

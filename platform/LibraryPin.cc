#include "platform/LibraryPin.h"

#include <dlfcn.h>
#include <pthread.h>

namespace {

// A thread-specific slot whose destructor is dlclose itself: the C library calls
// it with the stored reference when the thread ends, after every frame of ours
// (the thread body and the thread object's teardown) has returned.
class ExitReleaseKey {
 public:
  ExitReleaseKey() {
    using Destructor = void (*)(void*);
    // dlclose's int result is ignored by the caller; the call itself is
    // compatible on every Linux ABI.
    const auto destructor = reinterpret_cast<Destructor>(reinterpret_cast<void (*)()>(&dlclose));
    m_ok = pthread_key_create(&m_key, destructor) == 0;
  }
  ~ExitReleaseKey() {
    if (m_ok) pthread_key_delete(m_key);
  }
  ExitReleaseKey(const ExitReleaseKey&) = delete;
  ExitReleaseKey& operator=(const ExitReleaseKey&) = delete;

  bool Set(void* value) const { return m_ok && pthread_setspecific(m_key, value) == 0; }

 private:
  pthread_key_t m_key{};
  bool m_ok = false;
};

const ExitReleaseKey g_exitReleaseKey;

}  // namespace

void* AcquireLibraryReference() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&AcquireLibraryReference), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] == '\0')
    return nullptr;
  return dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
}

void ReleaseLibraryReferenceAtThreadExit(void* reference) {
  if (reference == nullptr) return;
  // Without the slot the reference is kept for good: the library then stays
  // loaded, which is safe.
  g_exitReleaseKey.Set(reference);
}

void ReleaseLibraryReference(void* reference) {
  if (reference != nullptr) dlclose(reference);
}

#pragma once
// Host function types and the registrations a device keeps of them.
//
// Every host function is registered with one or two context words. The plug-in
// passes the setter's last context word first and its first context word last,
// and ignores every result.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <utility>

struct FrameInfo;
struct AudioInfo;

extern "C" {
typedef int (*VideoClbk)(void* ctxB, const uint8_t* data, int length, int flags, int64_t time,
                         FrameInfo* info, int channel, void* ctxA);
typedef int (*AudioClbk)(void* ctxB, int w1, int w2, int w3, int w4, int w5, AudioInfo* info,
                         void* ctxA);
typedef int (*DisconnectClbk)(void* ctxB, void* ctxA);  // stored, never called
typedef int (*DomeDataClbk)(void* ctxB, int value, void* ctxA);
typedef int (*AuxClbk)(void* ctx2, int auxId, int present, const char* name, int state,
                       void* ctx1);
typedef int (*AuxStateClbk)(void* ctx2, int state, int auxId, void* ctx1);
typedef int (*MetaDataClbk)(void* ctxB, const char* text, int length, int64_t time, int zero,
                            int update, void* ctxA);
typedef int (*ConfigChangedClbk)(void* ctxB, const char* configText, void* ctxA);
typedef int (*FwUploadClbk)(void* ctxB, int status, void* ctxA);
typedef int (*AlarmClbk)(void* ctx2, int alarmId, int present, const char* name, int state,
                         int type, void* ctx1);
typedef int (*AlarmStateClbk)(void* ctx2, int state, int alarmId, int type, int value1,
                              int value2, const char* text, void* ctx1);
// Never called by the plug-in: handed to the host's protocol modules, whose
// arguments are agreed between the host and its modules.
typedef int (*ErrorLogClbk)(void* ctx, const char* text);
typedef int (*ImportClbk)(void* w6, int importId, int code, const char* text, void* w5);
}

// One registration: a function and its two context words (ctxA = the setter's
// second argument, ctxB = its third).
template <class Fn>
struct Registration {
  Fn fn = nullptr;
  void* ctxA = nullptr;
  void* ctxB = nullptr;
};

// A registration with two functions (alarm and auxiliary tables): ctx1 is the
// setter's third argument, ctx2 its fourth.
template <class Fn, class StateFn>
struct DualRegistration {
  Fn fn = nullptr;
  StateFn stateFn = nullptr;
  void* ctx1 = nullptr;
  void* ctx2 = nullptr;
};

// Publishes a registration to other threads as one unit, so a function is never
// called with the contexts of another registration. Readers take no lock and
// allocate nothing: Get copies the words out of one of two fixed slots and checks
// the slot's sequence number, retrying when a writer touched the slot meanwhile.
// Set writes the slot no reader is directed to, then directs readers to it. A
// replaced registration is overwritten in place by a later Set, so re-registering
// any number of times keeps the memory constant.
template <class T>
class Published {
  static_assert(std::is_trivially_copyable_v<T>, "registrations are copied word by word");

 public:
  Published() { Write(m_slots[0], T{}); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // A copy of the registration as of now.
  T Get() const {
    uintptr_t words[kWords];
    for (;;) {
      const Slot& slot = m_slots[m_current.load(std::memory_order_acquire)];
      const uintptr_t before = slot.sequence.load(std::memory_order_acquire);
      if ((before & 1u) != 0) continue;  // a writer lapped this reader and is inside the slot
      for (size_t i = 0; i < kWords; ++i) words[i] = slot.words[i].load(std::memory_order_acquire);
      // A word from a later write makes that write's odd sequence visible here.
      if (slot.sequence.load(std::memory_order_relaxed) == before) break;
    }
    T value;
    std::memcpy(static_cast<void*>(&value), words, sizeof(T));
    return value;
  }

  void Set(const T& value) {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    const unsigned next = m_current.load(std::memory_order_relaxed) ^ 1u;
    Write(m_slots[next], value);
    m_current.store(next, std::memory_order_release);
  }

 private:
  static constexpr size_t kWords = (sizeof(T) + sizeof(uintptr_t) - 1) / sizeof(uintptr_t);
  struct Slot {
    std::atomic<uintptr_t> sequence{0};  // odd while a writer is inside
    std::atomic<uintptr_t> words[kWords]{};
  };

  // REQUIRES: m_writeMutex held, or the object not yet shared.
  static void Write(Slot& slot, const T& value) {
    uintptr_t words[kWords] = {};
    std::memcpy(words, static_cast<const void*>(&value), sizeof(T));
    const uintptr_t sequence = slot.sequence.load(std::memory_order_relaxed);
    slot.sequence.store(sequence + 1, std::memory_order_relaxed);
    for (size_t i = 0; i < kWords; ++i) slot.words[i].store(words[i], std::memory_order_release);
    slot.sequence.store(sequence + 2, std::memory_order_release);
  }

  Slot m_slots[2];
  std::atomic<unsigned> m_current{0};
  std::mutex m_writeMutex;
};

// Calls a host function of a three-word registration: ctxB first, ctxA last.
// Makes no call when no function is registered. The result is ignored.
template <class Fn, class... Args>
inline void CallHost(const Registration<Fn>& reg, Args&&... args) {
  if (reg.fn != nullptr) reg.fn(reg.ctxB, std::forward<Args>(args)..., reg.ctxA);
}

// The same for a two-function registration: ctx2 first, ctx1 last.
template <class Fn, class StateFn, class... Args>
inline void CallHostMain(const DualRegistration<Fn, StateFn>& reg, Args&&... args) {
  if (reg.fn != nullptr) reg.fn(reg.ctx2, std::forward<Args>(args)..., reg.ctx1);
}
template <class Fn, class StateFn, class... Args>
inline void CallHostState(const DualRegistration<Fn, StateFn>& reg, Args&&... args) {
  if (reg.stateFn != nullptr) reg.stateFn(reg.ctx2, std::forward<Args>(args)..., reg.ctx1);
}

#pragma once
// Host function types and the registrations a device keeps of them.
//
// Every host function is registered with one or two context words. The plug-in
// passes the setter's last context word first and its first context word last,
// and ignores every result.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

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

// Publishes a registration to other threads as one unit: readers get a pointer
// to an immutable record, so a function is never called with the contexts of
// another registration. Readers take no lock and allocate nothing. Replaced
// records are kept until the owner is destroyed, because a reader on another
// thread may still be using one.
template <class T>
class Published {
 public:
  Published() : m_current(&m_initial) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  // The registration as of now; valid for the owner's lifetime.
  const T& Get() const { return *m_current.load(std::memory_order_acquire); }

  void Set(const T& value) {
    std::lock_guard<std::mutex> lock(m_writeMutex);
    m_retired.push_back(std::make_unique<T>(value));
    m_current.store(m_retired.back().get(), std::memory_order_release);
  }

 private:
  T m_initial{};
  std::atomic<const T*> m_current;
  std::mutex m_writeMutex;
  std::vector<std::unique_ptr<T>> m_retired;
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

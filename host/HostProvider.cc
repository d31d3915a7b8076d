/*
 * Gives a plug-in its streaming module as a table of plain functions and keeps track of the
 * instances made through it. An entry that works on an instance first looks its handle up in the
 * current provider's set, then acts on the instance or its client. Pictures travel the other way,
 * from the client's callback through Deliver to a function of the plug-in. The provider's m_mutex
 * guards the set, the counters and the timings, while each instance's regMutex guards what the
 * plug-in registered. Both are plain, non-recursive mutexes, so plug-in and notice functions are
 * called with neither held.
 */
#include "host/HostProvider.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "framework/CamError.h"
#include "framework/FrameInfo.h"
#include "framework/HostCallbacks.h"

namespace host {

namespace {

constexpr int kCodecJpeg = 8;
// Entry 0 receives no provider and the others only a handle, so they reach the provider through
// this pointer. It is null before the first provider exists, and the entries must cope with that.
std::atomic<HostProvider*> g_current{nullptr};

int64_t FileTimeNow() {
  // 100-ns ticks since 1601-01-01 UTC.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // The constant is the distance from 1601 to 1970 in 100-ns ticks. One second after the 1970
  // epoch, ns is 1000000000, which gives 10000000 ticks plus the constant, 116444736010000000.
  return ns / 100 + 116444736000000000LL;
}

}  // namespace

// One module instance; its address is the instance handle the plug-in holds.
struct WebInstance {
  HostProvider* owner = nullptr;
  ProtFrameFunc frameFunc = nullptr;
  int channel = 0;
  void* context = nullptr;

  // Functions the plug-in registered (it registers them again at every
  // UpdateData, possibly while pictures flow).
  mutable std::mutex regMutex;
  ProtVideoFunc video = nullptr;
  void* videoCtx = nullptr;
  ProtErrorLogFunc errorLog = nullptr;
  void* errorLogCtx = nullptr;
  std::string certificate;

  // Declared last so that it is destroyed first, while the mutex and registrations its callbacks
  // use still exist.
  std::unique_ptr<MjpegClient> client;

  void Deliver(const uint8_t* data, size_t length, bool isMetaData) const {
    // The plug-in's functions take the length as an int, so a larger size is capped at the int
    // maximum instead of turning negative.
    const int len = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
    // The frame function wins over a registered video function. It is set before the client exists
    // and not changed afterwards, so it is read without the lock.
    if (frameFunc != nullptr) {
      frameFunc(data, len, static_cast<unsigned>(channel), isMetaData ? 1 : 0, context, kCodecJpeg);
      return;
    }
    if (isMetaData) return;  // no frame function: only pictures have a way in
    ProtVideoFunc fn;
    void* ctx;
    {
      // Function and context are copied together, so a registration made meanwhile cannot pair a
      // new function with an old context. The call itself comes after the unlock, which lets the
      // function register again without deadlocking on regMutex.
      std::lock_guard<std::mutex> lock(regMutex);
      fn = video;
      ctx = videoCtx;
    }
    if (fn == nullptr) return;
    FrameInfo info{};
    info.keyFrame = -1;  // the plug-in decides
    info.codec = kCodecJpeg;
    fn(data, len, 0, FileTimeNow(), 0, &info, channel, ctx);
  }

  void LogText(const std::string& text) const {
    ProtErrorLogFunc fn;
    void* ctx;
    {
      std::lock_guard<std::mutex> lock(regMutex);
      fn = errorLog;
      ctx = errorLogCtx;
    }
    if (fn != nullptr)
      fn(ctx, text.c_str());
    else
      owner->Notice(text);
  }
};

namespace {

// Turns a handle into an instance, or null when there is no provider or the handle is not in its
// set. The handle is only compared as an address, so an unknown one is not dereferenced.
WebInstance* Inst(void* handle) {
  HostProvider* p = HostProvider::Current();
  return p != nullptr ? p->Find(handle) : nullptr;
}

void* CreateInstance(uint32_t address, int, const char* user, const char* password, const char* url, int port,
                     int snapshotMode, ProtFrameFunc frameFunc, int channel, void* context) {
  // The caller is behind a plain function pointer, so an exception from building the strings or
  // the client must end here. It becomes a null handle.
  try {
    HostProvider* p = HostProvider::Current();
    if (p == nullptr) return nullptr;
    return p->Create(address, user, password, url, port, snapshotMode, frameFunc, channel, context);
  } catch (...) {
    return nullptr;
  }
}

int NotUsed(void*) { return CAMERR_NOT_IMPLEMENTED; }
int NotUsed3(void*, int, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int NotUsed2(void*, int, int) { return CAMERR_NOT_IMPLEMENTED; }

int SetSecureConn(void* h, const char* certificate) {
  WebInstance* i = Inst(h);
  if (i == nullptr) return CAMERR_INVALID_DATA;
  std::lock_guard<std::mutex> lock(i->regMutex);
  i->certificate = certificate != nullptr ? certificate : "";
  return CAMERR_SUCCESSFUL;
}

int Connect(void* h) {
  WebInstance* i = Inst(h);
  if (i == nullptr) return CAMERR_INVALID_DATA;
  // ShutDown only signals the instances it finds; this check is what turns down a Connect that
  // comes later.
  if (i->owner->ShuttingDown()) {
    i->LogText("not connecting: the host is shutting down");
    return CAMERR_NOT_CONNECTED;
  }
  try {
    return i->client->Connect();
  } catch (...) {
    return CAMERR_INTERNAL_ERROR;
  }
}

int SetToDisconnect(void* h) {
  WebInstance* i = Inst(h);
  if (i == nullptr) return CAMERR_INVALID_DATA;
  i->client->SetToDisconnect();
  return CAMERR_SUCCESSFUL;
}

int Disconnect(void* h) {
  WebInstance* i = Inst(h);
  if (i == nullptr) return CAMERR_INVALID_DATA;
  try {
    return i->client->Disconnect();
  } catch (...) {
    return CAMERR_INTERNAL_ERROR;
  }
}

int ForceKeyFrame(void* h) {
  WebInstance* i = Inst(h);
  return i == nullptr ? CAMERR_INVALID_DATA : i->client->ForceKeyFrame();
}

// Needs the provider as well as the instance, so it does the look-up itself instead of calling
// Inst. Once Destroy has taken the handle out of the set, a repeated call gets
// CAMERR_INVALID_DATA.
int DestroyInstance(void* h) {
  HostProvider* p = HostProvider::Current();
  WebInstance* i = p != nullptr ? p->Find(h) : nullptr;
  if (i == nullptr) return CAMERR_INVALID_DATA;
  try {
    p->Destroy(i);
  } catch (...) {
    return CAMERR_INTERNAL_ERROR;
  }
  return CAMERR_SUCCESSFUL;
}

// Replaces the previous pair. A null function stops pictures on an instance that was created
// without a frame function.
int SetVideoClbk(void* h, ProtVideoFunc fn, void* ctx) {
  WebInstance* i = Inst(h);
  if (i == nullptr) return CAMERR_INVALID_DATA;
  std::lock_guard<std::mutex> lock(i->regMutex);
  i->video = fn;
  i->videoCtx = ctx;
  return CAMERR_SUCCESSFUL;
}

// Registrations for what an MJPEG stream never carries (audio, dome data,
// alarms, auxiliary inputs, configuration texts, metadata of its own): taken
// and not used.
template <class Fn>
int Accept(void* h, Fn, void*) {
  // The handle is still checked, so a wrong one is reported even though the registration itself
  // has no effect.
  return Inst(h) != nullptr ? CAMERR_SUCCESSFUL : CAMERR_INVALID_DATA;
}
template <class Fn, class StateFn>
int Accept2(void* h, Fn, StateFn, void*) {
  return Inst(h) != nullptr ? CAMERR_SUCCESSFUL : CAMERR_INVALID_DATA;
}

int SetErrorLogClbk(void* h, ProtErrorLogFunc fn, void* ctx) {
  WebInstance* i = Inst(h);
  if (i == nullptr) return CAMERR_INVALID_DATA;
  std::lock_guard<std::mutex> lock(i->regMutex);
  i->errorLog = fn;
  i->errorLogCtx = ctx;
  return CAMERR_SUCCESSFUL;
}

int IsConnected(void* h) {
  WebInstance* i = Inst(h);
  // This is a yes/no answer, so an unknown handle gives 0 and not an error code.
  return i != nullptr && i->client->IsConnected() ? 1 : 0;
}

int SendMsg(void* h, int, int) { return Inst(h) != nullptr ? CAMERR_NOT_IMPLEMENTED : CAMERR_INVALID_DATA; }

// The position in the table is the interface: the plug-in calls by slot, so entries must not be
// moved, inserted or removed. Unsupported slots hold a function that answers
// CAMERR_NOT_IMPLEMENTED instead of a null pointer. All providers hand out this same table.
ProtIntTable kWebBasedTable = {
    CreateInstance,                             // 0
    NotUsed3,                                   // 1
    NotUsed,                                    // 2
    NotUsed,                                    // 3
    NotUsed,                                    // 4
    NotUsed,                                    // 5
    SetSecureConn,                              // 6
    Connect,                                    // 7
    SetToDisconnect,                            // 8
    Disconnect,                                 // 9
    ForceKeyFrame,                              // 10
    DestroyInstance,                            // 11
    SetVideoClbk,                               // 12
    Accept<ProtAudioFunc>,                      // 13
    NotUsed2,                                   // 14
    Accept<ProtDomeDataFunc>,                   // 15
    Accept<ProtSpareFunc>,                      // 16
    Accept2<ProtAlarmFunc, ProtAlarmStateFunc>, // 17
    Accept2<ProtAuxFunc, ProtAuxStateFunc>,     // 18
    Accept<ProtConfigChangedFunc>,              // 19
    Accept<ProtMetaDataFunc>,                   // 20
    SetErrorLogClbk,                            // 21
    IsConnected,                                // 22
    SendMsg,                                    // 23
    NotUsed,                                    // 24
    NotUsed2,                                   // 25
};

}  // namespace

HostProvider::HostProvider(NoticeFn notice) : m_notice(std::move(notice)) { g_current.store(this); }

HostProvider::~HostProvider() {
  HostProvider* self = this;
  // Clears the pointer only if it still names this provider. If A is constructed and then B,
  // destroying A leaves B current. The local copy is needed because a failed exchange writes the
  // actual value into it.
  g_current.compare_exchange_strong(self, nullptr);
  std::set<WebInstance*> left;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The set is emptied under the lock and worked through after it, so disconnecting does not
    // hold up calls that need m_mutex.
    left.swap(m_instances);
  }
  for (WebInstance* i : left) {
    i->client->Disconnect();
    delete i;
  }
}

HostProvider* HostProvider::Current() { return g_current.load(); }

void HostProvider::ShutDown() {
  // Set before the loop, so a Connect that starts during the signalling is already refused. The
  // instances stay in the set until they are destroyed.
  m_shuttingDown.store(true);
  std::lock_guard<std::mutex> lock(m_mutex);
  for (WebInstance* i : m_instances) i->client->SetToDisconnect();
}

void HostProvider::SetModuleTimings(const MjpegSettings& timings) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_timings = timings;
}

HostProvider::Counts HostProvider::GetCounts() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // The stored picture total covers destroyed instances only, and the live ones are added to the
  // copy. With 120 stored and two live instances at 30 and 50, the result is 200 while m_counts
  // keeps 120.
  Counts c = m_counts;
  c.instancesLive = static_cast<int>(m_instances.size());
  for (const WebInstance* i : m_instances) c.pictures += i->client->PicturesDelivered();
  return c;
}

void HostProvider::Notice(const std::string& text) const {
  if (!m_notice) return;
  // Notice runs inside client callbacks and inside calls from the plug-in, so a throwing notice
  // function must not unwind through them.
  try {
    m_notice(text);
  } catch (...) {
  }
}

WebInstance* HostProvider::Find(void* handle) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_instances.find(static_cast<WebInstance*>(handle));
  return it != m_instances.end() ? *it : nullptr;
}

WebInstance* HostProvider::Create(uint32_t address, const char* user, const char* password, const char* url,
                                  int port, int snapshotMode, ProtFrameFunc frameFunc, int channel, void* context) {
  MjpegSettings s;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The timings are the base and the connection fields below overwrite the rest. The client gets
    // its own settings, so later timing changes apply only to new instances.
    s = m_timings;
  }
  s.address = address;
  s.port = port;
  s.url = url != nullptr ? url : "";
  s.user = user != nullptr ? user : "";
  s.password = password != nullptr ? password : "";
  s.snapshotMode = snapshotMode != 0;
  auto inst = std::make_unique<WebInstance>();
  inst->owner = this;
  inst->frameFunc = frameFunc;
  inst->channel = channel;
  inst->context = context;
  // The callbacks need an address that outlives this function; the object stays put when ownership
  // is released below, so the raw pointer remains valid until Destroy.
  WebInstance* raw = inst.get();
  inst->client = std::make_unique<MjpegClient>(
      s, [raw](const uint8_t* data, size_t length, bool isMetaData) { raw->Deliver(data, length, isMetaData); },
      [raw](const std::string& text) { raw->LogText(text); });
  std::lock_guard<std::mutex> lock(m_mutex);
  // Inserted while inst still owns the object: if the insertion throws, the instance is freed and
  // no handle has been given out.
  m_instances.insert(raw);
  ++m_counts.instancesCreated;
  return inst.release();
}

void HostProvider::Destroy(WebInstance* inst) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The erase decides who destroys: of two simultaneous calls only one removes the entry, and
    // the other returns here. From now on Find no longer returns the instance.
    if (m_instances.erase(inst) == 0) return;
  }
  inst->client->Disconnect();
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read after Disconnect and before the delete, so the total moves into m_counts while the
    // client still exists.
    m_counts.pictures += inst->client->PicturesDelivered();
  }
  delete inst;
}

ProtIntTable* HostProvider::Get(void* context, const char* name) {
  auto* self = static_cast<HostProvider*>(context);
  if (self == nullptr) return nullptr;
  const std::string n = name != nullptr ? name : "";
  {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    if (n == kWebBasedModule) {
      ++self->m_counts.tablesHeld;
      return &kWebBasedTable;
    }
    ++self->m_counts.unknownNames;
  }
  // Reported after the lock is released, because the notice function may call GetCounts, which
  // takes the same mutex.
  self->Notice("the plug-in asked for a \"" + n + "\" module; this host has only \"Web based\"");
  return nullptr;
}

int HostProvider::Release(void* context, const char* name) {
  auto* self = static_cast<HostProvider*>(context);
  if (self == nullptr) return 0;
  const std::string n = name != nullptr ? name : "";
  {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    // The count cannot drop below zero. After one Get and two Releases, the first Release takes it
    // from 1 to 0 and the second falls through to the notice; both return 0.
    if (n == kWebBasedModule && self->m_counts.tablesHeld > 0) {
      --self->m_counts.tablesHeld;
      return 0;
    }
  }
  self->Notice("the plug-in released a \"" + n + "\" module it was never given");
  return 0;
}

}  // namespace host

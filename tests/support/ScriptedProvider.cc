#include "tests/support/ScriptedProvider.h"

#include <chrono>
#include <thread>

namespace testsupport {

namespace {

// Get and CreateInstance come in pairs on one thread: Get notes which provider
// and name the next instance belongs to.
thread_local ScriptedProvider* t_creatingFor = nullptr;
thread_local std::string t_creatingName;

// The instance handle is the plain pointer Create returned. DestroyInstance only marks the module
// and m_modules keeps it, so a late call is logged and does not touch freed memory.
ScriptedModule* M(void* inst) { return static_cast<ScriptedModule*>(inst); }
// Writes the name and the serial, such as "Connect 3", and takes the provider's m_mutex on the
// way, so it must not run while that is held.
void Log(void* inst, const char* what) {
  ScriptedModule* m = M(inst);
  if (m != nullptr && m->owner != nullptr) m->owner->Log(std::string(what) + " " + std::to_string(m->serial));
}

}  // namespace

struct ScriptedTable {
  static ScriptedProvider*& Current() {
    static ScriptedProvider* current = nullptr;
    return current;
  }
  static void* Create(uint32_t address, int flags, const char* user, const char* password, const char* url,
                      int port, int snapshotMode, ProtFrameFunc frameFunc, int channel, void* context);
  static ProtIntTable& Table() {
    static ProtIntTable t = [] {
      ProtIntTable x{};
      x.CreateInstance = &ScriptedTable::Create;
      x.Entry1 = [](void* i, int, int, int) { Log(i, "Entry1"); return 0; };
      x.Entry2 = [](void* i) { Log(i, "Entry2"); return 0; };
      x.Entry3 = [](void* i) { Log(i, "Entry3"); return 0; };
      x.Entry4 = [](void* i) { Log(i, "Entry4"); return 0; };
      x.Entry5 = [](void* i) { Log(i, "Entry5"); return 0; };
      x.SetSecureConn = [](void* i, const char* c) {
        Log(i, "SetSecureConn");
        std::lock_guard<std::mutex> l(M(i)->mutex);
        M(i)->reg.certificate = c != nullptr ? c : "";
        return 0;
      };
      x.Connect = [](void* i) {
        Log(i, "Connect");
        const int r = M(i)->connectResult.load();
        if ((r == 0 || r == 20) && M(i)->connectSetsConnected) M(i)->isConnected = 1;
        return r;
      };
      x.SetToDisconnect = [](void* i) { Log(i, "SetToDisconnect"); return 0; };
      x.Disconnect = [](void* i) {
        Log(i, "Disconnect");
        M(i)->isConnected = 0;
        return M(i)->disconnectResult.load();
      };
      x.ForceKeyFrame = [](void* i) { Log(i, "ForceKeyFrame"); return M(i)->forceKeyFrameResult.load(); };
      x.DestroyInstance = [](void* i) {
        Log(i, "DestroyInstance");
        ScriptedModule* m = M(i);
        {
          // Marked first, so that a DeliverOnModuleThread either starts no more or
          // is among the deliveries waited for.
          std::lock_guard<std::mutex> l(m->mutex);
          m->destroyed = true;
        }
        if (m->owner != nullptr && m->owner->ReleaseWaitsForDeliveries()) {
          std::unique_lock<std::mutex> wait(m->deliveringMutex);
          const auto self = std::this_thread::get_id();
          bool own = false;
          for (const auto& id : m->delivering) own |= id == self;
          if (own) {
            m->destroyedInsideDelivery = true;
            Log(i, "DestroyInstance inside its own delivery");
          } else if (!m->deliveringEnded.wait_for(wait, std::chrono::seconds(10), [m] { return m->delivering.empty(); })) {
            Log(i, "DestroyInstance wait timed out");
          }
        }
        return 0;
      };
      x.SetVideoClbk = [](void* i, ProtVideoFunc f, void* c) {
        Log(i, "SetVideoClbk");
        std::lock_guard<std::mutex> l(M(i)->mutex);
        M(i)->reg.video = f; M(i)->reg.videoCtx = c;
        return 0;
      };
      x.SetAudioClbk = [](void* i, ProtAudioFunc f, void* c) {
        Log(i, "SetAudioClbk");
        std::lock_guard<std::mutex> l(M(i)->mutex);
        M(i)->reg.audio = f; M(i)->reg.audioCtx = c;
        return 0;
      };
      x.Entry14 = [](void* i, int, int) { Log(i, "Entry14"); return 0; };
      x.SetDomeDataClbk = [](void* i, ProtDomeDataFunc f, void* c) {
        Log(i, "SetDomeDataClbk");
        std::lock_guard<std::mutex> l(M(i)->mutex);
        M(i)->reg.dome = f; M(i)->reg.domeCtx = c;
        return 0;
      };
      x.SetSpareClbk = [](void* i, ProtSpareFunc f, void* c) {
        Log(i, "SetSpareClbk");
        std::lock_guard<std::mutex> l(M(i)->mutex);
        M(i)->reg.spare = f; M(i)->reg.spareCtx = c;
        return 0;
      };
      x.SetAlarmClbk = [](void* i, ProtAlarmFunc f, ProtAlarmStateFunc s, void* c) {
        Log(i, "SetAlarmClbk");
        std::lock_guard<std::mutex> l(M(i)->mutex);
        M(i)->reg.alarm = f; M(i)->reg.alarmState = s; M(i)->reg.alarmCtx = c;
        return 0;
      };
      x.SetAuxClbk = [](void* i, ProtAuxFunc f, ProtAuxStateFunc s, void* c) {
        Log(i, "SetAuxClbk");
        std::lock_guard<std::mutex> l(M(i)->mutex);
        M(i)->reg.aux = f; M(i)->reg.auxState = s; M(i)->reg.auxCtx = c;
        return 0;
      };
      x.SetConfigChangedClbk = [](void* i, ProtConfigChangedFunc f, void* c) {
        Log(i, "SetConfigChangedClbk");
        std::lock_guard<std::mutex> l(M(i)->mutex);
        M(i)->reg.config = f; M(i)->reg.configCtx = c;
        return 0;
      };
      x.SetMetaDataClbk = [](void* i, ProtMetaDataFunc f, void* c) {
        Log(i, "SetMetaDataClbk");
        std::lock_guard<std::mutex> l(M(i)->mutex);
        M(i)->reg.meta = f; M(i)->reg.metaCtx = c;
        return 0;
      };
      x.SetErrorLogClbk = [](void* i, ProtErrorLogFunc f, void* c) {
        Log(i, "SetErrorLogClbk");
        std::lock_guard<std::mutex> l(M(i)->mutex);
        M(i)->reg.errorLog = f; M(i)->reg.errorLogCtx = c;
        return 0;
      };
      x.IsConnected = [](void* i) { Log(i, "IsConnected"); return M(i)->isConnected.load(); };
      x.SendMsg = [](void* i, int a, int b) {
        M(i)->owner->Log("SendMsg " + std::to_string(M(i)->serial) + " " + std::to_string(a) + " " +
                         std::to_string(b));
        return M(i)->sendMsgResult.load();
      };
      x.Entry24 = [](void* i) { Log(i, "Entry24"); return 0; };
      x.Entry25 = [](void* i, int, int) { Log(i, "Entry25"); return 0; };
      return x;
    }();
    return t;
  }
};

void* ScriptedTable::Create(uint32_t address, int flags, const char* user, const char* password,
                            const char* url, int port, int snapshotMode, ProtFrameFunc frameFunc, int channel,
                            void* context) {
  ScriptedProvider* p = t_creatingFor;
  if (p == nullptr) return nullptr;
  auto m = std::make_shared<ScriptedModule>();
  m->owner = p;
  m->address = address;
  m->flags = flags;
  m->user = user != nullptr ? user : "";
  m->password = password != nullptr ? password : "";
  m->url = url != nullptr ? url : "";
  m->port = port;
  m->snapshotMode = snapshotMode;
  m->frameFunc = frameFunc;
  m->channel = channel;
  m->context = context;
  m->connectResult = p->m_defaultConnect.load();
  {
    std::lock_guard<std::mutex> l(p->m_mutex);
    m->serial = static_cast<int>(p->m_modules.size()) + 1;
    m->name = t_creatingName;
    p->m_modules.push_back(m);
  }
  p->Log("CreateInstance " + std::to_string(m->serial));
  std::function<void(ScriptedModule&)> onCreate;
  {
    std::lock_guard<std::mutex> l(p->m_mutex);
    onCreate = p->m_onCreate;
  }
  if (onCreate) onCreate(*m);
  return m.get();
}

ScriptedProvider::ScriptedProvider() = default;
ScriptedProvider::~ScriptedProvider() = default;

// The this pointer comes back as ctx in Get and Release, so the provider must live as long as they
// can be called.
void ScriptedProvider::Install(SetProtIntFn setProtInt) { setProtInt(this, &Get, &Release); }

void ScriptedProvider::OnCreate(std::function<void(ScriptedModule&)> fn) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_onCreate = std::move(fn);
}

void ScriptedProvider::SetKnownNames(std::vector<std::string> names) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_known = std::move(names);
}

ProtIntTable* ScriptedProvider::Get(void* ctx, const char* name) {
  auto* p = static_cast<ScriptedProvider*>(ctx);
  const std::string n = name != nullptr ? name : "";
  // Logged before the check, so refused names show up in the calls as well.
  p->Log("get " + n);
  bool known = false;
  {
    std::lock_guard<std::mutex> l(p->m_mutex);
    for (const auto& k : p->m_known) known |= (k == n);
  }
  if (!known) return nullptr;
  // CreateInstance follows on the same thread; tell it which provider it serves.
  t_creatingFor = p;
  t_creatingName = n;
  return &ScriptedTable::Table();
}

int ScriptedProvider::Release(void* ctx, const char* name) {
  static_cast<ScriptedProvider*>(ctx)->Log(std::string("release ") + (name != nullptr ? name : ""));
  return 0;
}

void ScriptedProvider::Log(const std::string& entry) {
  std::lock_guard<std::mutex> l(m_mutex);
  m_calls.push_back(entry);
}

std::vector<std::string> ScriptedProvider::Calls() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_calls;
}

void ScriptedProvider::ClearCalls() {
  std::lock_guard<std::mutex> l(m_mutex);
  m_calls.clear();
}

size_t ScriptedProvider::CountCalls(const std::string& prefix) const {
  std::lock_guard<std::mutex> l(m_mutex);
  size_t n = 0;
  // A plain prefix match: "Connect 1" also counts "Connect 10", and "Entry1" also counts
  // "Entry14". An empty prefix counts all entries.
  for (const auto& c : m_calls) n += c.compare(0, prefix.size(), prefix) == 0;
  return n;
}

std::vector<std::shared_ptr<ScriptedModule>> ScriptedProvider::Modules() const {
  std::lock_guard<std::mutex> l(m_mutex);
  return m_modules;
}

std::shared_ptr<ScriptedModule> ScriptedProvider::Module(int serial) const {
  std::lock_guard<std::mutex> l(m_mutex);
  for (const auto& m : m_modules)
    if (m->serial == serial) return m;
  return nullptr;
}

// Searches from the newest, so after a channel is created again the latest module wins; it need
// not be connected.
std::shared_ptr<ScriptedModule> ScriptedProvider::LiveModuleForChannel(int channel) const {
  std::lock_guard<std::mutex> l(m_mutex);
  for (auto it = m_modules.rbegin(); it != m_modules.rend(); ++it) {
    std::lock_guard<std::mutex> ml((*it)->mutex);
    if ((*it)->channel == channel && !(*it)->destroyed) return *it;
  }
  return nullptr;
}

ScriptedModule::Registered ScriptedModule::Snapshot() const {
  // Returns a copy so the callback runs without the mutex and may register callbacks itself. One
  // replaced right after the copy can still be called once more.
  std::lock_guard<std::mutex> l(mutex);
  return reg;
}

int ScriptedModule::DeliverWebFrame(const uint8_t* data, int length, uint8_t isMetaData, int codec) const {
  const Delivering inFlight(*this);
  return frameFunc != nullptr ? frameFunc(data, length, static_cast<unsigned>(channel), isMetaData, context, codec) : -1;
}
int ScriptedModule::DeliverVideo(const uint8_t* data, int length, int flags, int64_t time, FrameInfo* info) const {
  const Delivering inFlight(*this);
  auto r = Snapshot();
  return r.video != nullptr ? r.video(data, length, flags, time, 0, info, channel, r.videoCtx) : -1;
}
int ScriptedModule::DeliverAudio(int w1, int w2, int w3, int w4, int w5, int type, int value, uint8_t flag,
                                 const void* payload, int payloadSize) const {
  const Delivering inFlight(*this);
  auto r = Snapshot();
  return r.audio != nullptr ? r.audio(w1, w2, w3, w4, w5, type, value, flag, payload, payloadSize, r.audioCtx) : -1;
}
int ScriptedModule::DeliverMetaData(const uint8_t* data, int length, int w3, int w4, int w5, int part) const {
  const Delivering inFlight(*this);
  auto r = Snapshot();
  return r.meta != nullptr ? r.meta(data, length, w3, w4, w5, part, r.metaCtx) : -1;
}
int ScriptedModule::RaiseAlarm(int alarmId, uint8_t present, const char* name, int state, int type) const {
  const Delivering inFlight(*this);
  auto r = Snapshot();
  return r.alarm != nullptr ? r.alarm(alarmId, present, name, state, type, r.alarmCtx) : -1;
}
int ScriptedModule::RaiseAlarmState(int state, int alarmId, int v1, int v2, const char* text) const {
  const Delivering inFlight(*this);
  auto r = Snapshot();
  return r.alarmState != nullptr ? r.alarmState(state, alarmId, v1, v2, text, r.alarmCtx) : -1;
}
int ScriptedModule::RaiseAux(int auxId, uint8_t present, const char* name, int state) const {
  const Delivering inFlight(*this);
  auto r = Snapshot();
  return r.aux != nullptr ? r.aux(auxId, present, name, state, r.auxCtx) : -1;
}
int ScriptedModule::RaiseAuxState(int state, int auxId) const {
  const Delivering inFlight(*this);
  auto r = Snapshot();
  return r.auxState != nullptr ? r.auxState(state, auxId, r.auxCtx) : -1;
}
int ScriptedModule::RaiseDomeData(int value) const {
  const Delivering inFlight(*this);
  auto r = Snapshot();
  return r.dome != nullptr ? r.dome(value, r.domeCtx) : -1;
}
int ScriptedModule::RaiseConfigChanged(const char* text) const {
  const Delivering inFlight(*this);
  auto r = Snapshot();
  return r.config != nullptr ? r.config(r.configCtx, text) : -1;
}

ScriptedModule::Delivering::Delivering(const ScriptedModule& m) : module(m) {
  std::lock_guard<std::mutex> l(module.deliveringMutex);
  module.delivering.push_back(std::this_thread::get_id());
}

ScriptedModule::Delivering::~Delivering() {
  std::lock_guard<std::mutex> l(module.deliveringMutex);
  for (auto it = module.delivering.begin(); it != module.delivering.end(); ++it) {
    if (*it == std::this_thread::get_id()) {
      module.delivering.erase(it);
      break;
    }
  }
  module.deliveringEnded.notify_all();
}

// Runs fn on a new thread and waits for it, so its effects are complete on return. The new thread
// has its own t_creatingFor, so fn must call Get before CreateInstance. An exception leaving fn
// ends the process.
void ScriptedModule::OnOwnThread(const std::function<void()>& fn) {
  std::thread t(fn);
  t.join();
}

bool ScriptedModule::DeliverOnModuleThread(const std::function<void()>& fn) {
  bool ran = false;
  std::thread t([this, &fn, &ran] {
    std::unique_ptr<Delivering> inFlight;
    {
      std::lock_guard<std::mutex> l(mutex);
      if (destroyed) return;
      inFlight = std::make_unique<Delivering>(*this);
    }
    ran = true;
    fn();
  });
  t.join();
  return ran;
}

}  // namespace testsupport

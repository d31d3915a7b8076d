#pragma once
// A host streaming-protocol provider for tests: modules whose answers a test
// sets, that record every call in order, and that call the registered event
// functions from threads of their own, as a real host module does.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/ProtocolProvider.h"

namespace testsupport {

class ScriptedProvider;

// One module instance; the instance handle handed to the plug-in is its address.
struct ScriptedModule {
  int serial = 0;  // 1, 2, ... in creation order
  std::string name;
  // CreateInstance arguments, as received.
  uint32_t address = 0;
  int flags = 0;
  std::string user, password, url;
  int port = 0;
  int snapshotMode = 0;
  ProtFrameFunc frameFunc = nullptr;
  int channel = 0;
  void* context = nullptr;

  // Answers the test sets.
  std::atomic<int> connectResult{0};
  std::atomic<int> disconnectResult{0};
  std::atomic<int> forceKeyFrameResult{0};
  std::atomic<int> sendMsgResult{0};
  std::atomic<int> isConnected{0};   // answer of IsConnected
  std::atomic<bool> connectSetsConnected{true};  // a successful Connect makes IsConnected answer 1

  // What the plug-in registered (latest registration wins).
  struct Registered {
    ProtVideoFunc video = nullptr; void* videoCtx = nullptr;
    ProtAudioFunc audio = nullptr; void* audioCtx = nullptr;
    ProtAlarmFunc alarm = nullptr; ProtAlarmStateFunc alarmState = nullptr; void* alarmCtx = nullptr;
    ProtSpareFunc spare = nullptr; void* spareCtx = nullptr;
    ProtAuxFunc aux = nullptr; ProtAuxStateFunc auxState = nullptr; void* auxCtx = nullptr;
    ProtDomeDataFunc dome = nullptr; void* domeCtx = nullptr;
    ProtMetaDataFunc meta = nullptr; void* metaCtx = nullptr;
    ProtConfigChangedFunc config = nullptr; void* configCtx = nullptr;
    ProtErrorLogFunc errorLog = nullptr; void* errorLogCtx = nullptr;
    std::string certificate;
  };
  Registered Snapshot() const;

  // Deliveries, made on the calling thread (wrap in OnOwnThread for a module thread).
  int DeliverWebFrame(const uint8_t* data, int length, uint8_t isMetaData, int codec) const;
  int DeliverVideo(const uint8_t* data, int length, int flags, int64_t time, FrameInfo* info) const;
  int DeliverAudio(int w1, int w2, int w3, int w4, int w5, int type, int value, uint8_t flag,
                   const void* payload, int payloadSize) const;
  int DeliverMetaData(const uint8_t* data, int length, int w3, int w4, int w5, int part) const;
  int RaiseAlarm(int alarmId, uint8_t present, const char* name, int state, int type) const;
  int RaiseAlarmState(int state, int alarmId, int v1, int v2, const char* text) const;
  int RaiseAux(int auxId, uint8_t present, const char* name, int state) const;
  int RaiseAuxState(int state, int auxId) const;
  int RaiseDomeData(int value) const;
  int RaiseConfigChanged(const char* text) const;

  // Runs fn on a new thread and waits for it: the module's own delivering thread.
  static void OnOwnThread(const std::function<void()>& fn);

  // Threads inside one of the deliveries above. With the provider's
  // SetReleaseWaitsForDeliveries, DestroyInstance waits until none is left, as a
  // real host's release may wait for its module's thread; called from inside a
  // delivery of its own module it would wait for itself, and logs
  // "DestroyInstance inside its own delivery N" and sets destroyedInsideDelivery
  // instead.
  struct Delivering {
    explicit Delivering(const ScriptedModule& m);
    ~Delivering();
    const ScriptedModule& module;
  };
  mutable std::mutex deliveringMutex;
  mutable std::condition_variable deliveringEnded;
  mutable std::vector<std::thread::id> delivering;

  std::atomic<bool> destroyedInsideDelivery{false};

  // As OnOwnThread, with the whole of fn one delivery of this module, as a real
  // module's thread is its own until the module is released. Runs nothing and
  // answers false once the module is destroyed: a released module delivers no more.
  bool DeliverOnModuleThread(const std::function<void()>& fn);

  ScriptedProvider* owner = nullptr;
  mutable std::mutex mutex;
  Registered reg;
  bool destroyed = false;
};

class ScriptedProvider {
 public:
  ScriptedProvider();
  ~ScriptedProvider();
  ScriptedProvider(const ScriptedProvider&) = delete;
  ScriptedProvider& operator=(const ScriptedProvider&) = delete;

  // Hands this provider to the plug-in through an exported SetProtInt
  // (the linked one by default, or one found with dlsym).
  using SetProtIntFn = void (*)(void*, GetProtIntFunc, ReleaseProtIntFunc);
  void Install(SetProtIntFn setProtInt);

  // Transport names this host has modules for (default "RTSP" and "Web based").
  void SetKnownNames(std::vector<std::string> names);
  // Connect answer of modules created from now on.
  void SetDefaultConnectResult(int r) { m_defaultConnect = r; }
  // DestroyInstance waits for the module's deliveries running on other threads.
  void SetReleaseWaitsForDeliveries(bool wait) { m_releaseWaits = wait; }
  bool ReleaseWaitsForDeliveries() const { return m_releaseWaits.load(); }
  // Runs fn inside every CreateInstance from now on, after the module is listed
  // (what a host thread might do while the plug-in builds a module); none: nothing.
  void OnCreate(std::function<void(ScriptedModule&)> fn);

  // Every call in order, e.g. "get RTSP", "CreateInstance 1", "Connect 1",
  // "SetVideoClbk 1", "DestroyInstance 1", "release RTSP".
  std::vector<std::string> Calls() const;
  void ClearCalls();
  size_t CountCalls(const std::string& prefix) const;

  // Modules in creation order (destroyed ones included, marked destroyed).
  std::vector<std::shared_ptr<ScriptedModule>> Modules() const;
  std::shared_ptr<ScriptedModule> Module(int serial) const;
  // The newest live module for a channel, or null.
  std::shared_ptr<ScriptedModule> LiveModuleForChannel(int channel) const;

  void Log(const std::string& entry);

  static ProtIntTable* Get(void* ctx, const char* name);
  static int Release(void* ctx, const char* name);

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_calls;
  std::vector<std::string> m_known{"RTSP", "Web based"};
  std::vector<std::shared_ptr<ScriptedModule>> m_modules;
  std::atomic<int> m_defaultConnect{0};
  std::atomic<bool> m_releaseWaits{false};
  std::function<void(ScriptedModule&)> m_onCreate;  // guarded by m_mutex
  friend struct ScriptedTable;
};

}  // namespace testsupport

#pragma once
// A camera model for framework tests. It answers the operations that the
// housekeeping tick, the pan/tilt/zoom state and the import thread call from
// switches that a test sets, and records in one ordered log the model calls made
// and the host callbacks the device made (alarms, auxiliary inputs,
// configuration text). End it with the export Quit, as the host does.
//
// Header only: it derives from the device class, which the unit tests link
// and the support library does not.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/Clock.h"
#include "framework/MotionThread.h"
#include "framework/NetworkCamera.h"

namespace testsupport {

class TestCamera : public CNetworkCamera {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string what;
    Clock::time_point at;
  };

  TestCamera();  // device 1, "u" / "p", port 80, 127.0.0.1

  // ---- Log ----
  std::vector<std::string> Log() const;
  std::vector<Entry> Entries() const;
  void ClearLog();
  size_t Count(const std::string& what) const;
  // Waits until what was logged at least n times; false after timeout.
  bool WaitFor(const std::string& what, size_t n,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  void Note(const std::string& what);

  // Registers the device's alarm, auxiliary and configuration-text callbacks so
  // that they log "alarm <id> present|removed <name> type <t> state <s>",
  // "alarm-state <id> <state>", "aux <id> present|removed", "config <text>".
  // The configuration callback also checks its context words.
  void RecordHostCallbacks();
  bool configContextsOk() const { return m_configContextsOk.load(); }

  // Moves an entry's last refresh back to lastUpdate.
  void BackdateAlarm(int alarmId, int64_t lastUpdate);
  void BackdateAux(int auxId, int64_t lastUpdate);

  // ---- Housekeeping switches ----
  std::atomic<bool> camConnected{true};  // answer of IsCamConnected
  std::atomic<int> pollMotionMs{0};      // PollMotion lasts this long
  std::atomic<int> pollMotionThrows{0};  // so many next PollMotion calls throw
  // The operation ("RefreshIOAlarms", "PollMotion", ...) that asks the
  // housekeeping thread to stop while it runs; empty: none.
  void StopIn(const std::string& operation);
  void SetConfigText(bool available, const std::string& text);

  bool IsCamConnected() override;
  int RefreshIOAlarms() override;
  int RefreshMotionAlarms() override;  // adds alarm 0 "Motion area 0", as the models do
  int PollMotion() override;
  int PollIOInputs() override;
  bool GetConfigText(std::string& out) override;

  // ---- Pan, tilt, zoom, iris and focus ----
  std::atomic<int> panTiltResult{0};
  int PanTilt(int pan, int tilt) override;    // logs "PanTilt <pan> <tilt>", then the base
  int SetAutoIris(int on) override;           // logs "SetAutoIris <on>", then the base
  int SetAutoFocus(int on) override;          // logs "SetAutoFocus <on>", then the base

  // ---- Import ----
  struct Chunk {
    int result = 0;
    int bytes = 0;
    int delayMs = 0;    // the call lasts this long
    bool gate = false;  // the call waits for ReleaseGate (logs "ReadImportData gated" first)
  };
  struct Session {
    int importId = 0, w2 = -1, bandwidth = 0, param = 0;
    int64_t start = 0, end = 0, clockShift = 0;
  };
  struct Read {
    int importId = 0, w2 = -1, bandwidth = 0, param = 0;
    int64_t start = 0, end = 0;
    Clock::time_point begin, done;
  };
  void DeclareImportSupport() { m_importSupported = true; }
  // Chunks answered in order; once they are used up ReadImportData answers 0.
  void ScriptChunks(std::vector<Chunk> chunks);
  void ReleaseGate();
  std::atomic<int64_t> cameraClockOffset{0};   // GetCameraTime = now + offset
  std::atomic<bool> hasCameraClock{false};     // false: GetCameraTime answers 0
  std::atomic<int> sessionResult{1};
  std::atomic<bool> baseSession{false};        // StartImportSession of the base
  std::atomic<bool> baseRead{false};           // ReadImportData of the base
  std::atomic<bool> readThrows{false};
  std::vector<Session> Sessions() const;
  std::vector<Read> Reads() const;

  int64_t GetCameraTime() override;
  int StartImportSession(int importId, int w2, int64_t start, int64_t end, int64_t clockShift,
                         int bandwidth, int param) override;
  int ReadImportData(int importId, int w2, int64_t start, int64_t end, int bandwidth, int param,
                     int* bytes) override;

 private:
  void MaybeStop(const char* operation);
  static int OnAlarm(void* ctx2, int alarmId, int present, const char* name, int state, int type, void* ctx1);
  static int OnAlarmState(void* ctx2, int state, int alarmId, int type, int v1, int v2, const char* text,
                          void* ctx1);
  static int OnAux(void* ctx2, int auxId, int present, const char* name, int state, void* ctx1);
  static int OnAuxState(void* ctx2, int state, int auxId, void* ctx1);
  static int OnConfigChanged(void* ctxB, const char* text, void* ctxA);

  mutable std::mutex m_logMutex;
  mutable std::condition_variable m_logChanged;
  std::vector<Entry> m_log;
  std::string m_stopIn;
  bool m_configAvailable = false;
  std::string m_configText;
  std::vector<Chunk> m_chunks;
  size_t m_nextChunk = 0;
  bool m_gateOpen = false;
  std::vector<Session> m_sessions;
  std::vector<Read> m_reads;
  // Context words: each knows its owner, so a swapped order is seen, not crashed on.
  struct Tag {
    TestCamera* owner;
    char word;
  };
  std::atomic<bool> m_configContextsOk{true};
  Tag m_configTagA{this, 'A'};
  Tag m_configTagB{this, 'B'};
};

// Records the reports of a device's import callback; lives apart from the
// device, so it outlasts a device ended during an import.
class ImportRecorder {
 public:
  struct Report {
    int importId;
    int code;
    std::string text;
  };
  // Registers with SetImportClbk; the context words let Callback check that the
  // sixth word comes first and the fifth last.
  void Register(CNetworkCamera& device);
  void Clear();
  std::vector<Report> Reports() const;
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
  bool contextsOk() const { return m_contextsOk.load(); }

  static int Callback(void* w6, int importId, int code, const char* text, void* w5);

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<Report> m_reports;
  struct Tag {
    ImportRecorder* owner;
    int word;
  };
  std::atomic<bool> m_contextsOk{true};
  Tag m_tag5{this, 5};
  Tag m_tag6{this, 6};
};

// Waits until the device's import thread has cleared m_importRunning.
bool WaitForImportEnd(CNetworkCamera& device, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// ---- TestCamera ----

inline TestCamera::TestCamera() : CNetworkCamera(1, "u", "p", 80, "127.0.0.1") {}

inline void TestCamera::Note(const std::string& what) {
  {
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_log.push_back({what, Clock::now()});
  }
  m_logChanged.notify_all();
}

inline std::vector<std::string> TestCamera::Log() const {
  std::lock_guard<std::mutex> lock(m_logMutex);
  std::vector<std::string> out;
  for (const auto& e : m_log) out.push_back(e.what);
  return out;
}

inline std::vector<TestCamera::Entry> TestCamera::Entries() const {
  std::lock_guard<std::mutex> lock(m_logMutex);
  return m_log;
}

inline void TestCamera::ClearLog() {
  std::lock_guard<std::mutex> lock(m_logMutex);
  m_log.clear();
}

inline size_t TestCamera::Count(const std::string& what) const {
  std::lock_guard<std::mutex> lock(m_logMutex);
  size_t n = 0;
  for (const auto& e : m_log) n += e.what == what ? 1 : 0;
  return n;
}

inline bool TestCamera::WaitFor(const std::string& what, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_logMutex);
  return m_logChanged.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& e : m_log) count += e.what == what ? 1 : 0;
    return count >= n;
  });
}

inline int TestCamera::OnAlarm(void* ctx2, int alarmId, int present, const char* name, int state, int type,
                               void*) {
  static_cast<TestCamera*>(ctx2)->Note("alarm " + std::to_string(alarmId) + (present ? " present " : " removed ") +
                                       name + " type " + std::to_string(type) + " state " +
                                       std::to_string(state));
  return 0;
}

inline int TestCamera::OnAlarmState(void* ctx2, int state, int alarmId, int, int, int, const char*, void*) {
  static_cast<TestCamera*>(ctx2)->Note("alarm-state " + std::to_string(alarmId) + " " + std::to_string(state));
  return 0;
}

inline int TestCamera::OnAux(void* ctx2, int auxId, int present, const char*, int, void*) {
  static_cast<TestCamera*>(ctx2)->Note("aux " + std::to_string(auxId) + (present ? " present" : " removed"));
  return 0;
}

inline int TestCamera::OnAuxState(void* ctx2, int state, int auxId, void*) {
  static_cast<TestCamera*>(ctx2)->Note("aux-state " + std::to_string(auxId) + " " + std::to_string(state));
  return 0;
}

inline int TestCamera::OnConfigChanged(void* ctxB, const char* text, void* ctxA) {
  // Registered as (fn, tag A, tag B): the third word comes first.
  const auto* first = static_cast<const Tag*>(ctxB);
  const auto* last = static_cast<const Tag*>(ctxA);
  TestCamera* self = first->owner;
  if (first->word != 'B' || last->word != 'A') self->m_configContextsOk = false;
  self->Note(std::string("config ") + text);
  return 0;
}

inline void TestCamera::RecordHostCallbacks() {
  SetAlarmClbk(&OnAlarm, &OnAlarmState, nullptr, this);
  SetAuxClbk(&OnAux, &OnAuxState, nullptr, this);
  SetConfigChangedClbk(&OnConfigChanged, &m_configTagA, &m_configTagB);
}

inline void TestCamera::BackdateAlarm(int alarmId, int64_t lastUpdate) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_alarms.find(static_cast<uint32_t>(alarmId));
  if (it != m_alarms.end()) it->second.lastUpdate = lastUpdate;
}

inline void TestCamera::BackdateAux(int auxId, int64_t lastUpdate) {
  std::lock_guard<std::mutex> lock(m_auxMutex);
  auto it = m_auxInputs.find(static_cast<uint32_t>(auxId));
  if (it != m_auxInputs.end()) it->second.lastUpdate = lastUpdate;
}

inline void TestCamera::StopIn(const std::string& operation) {
  std::lock_guard<std::mutex> lock(m_logMutex);
  m_stopIn = operation;
}

inline void TestCamera::SetConfigText(bool available, const std::string& text) {
  std::lock_guard<std::mutex> lock(m_logMutex);
  m_configAvailable = available;
  m_configText = text;
}

inline void TestCamera::MaybeStop(const char* operation) {
  bool stop;
  {
    std::lock_guard<std::mutex> lock(m_logMutex);
    stop = m_stopIn == operation;
  }
  if (stop)
    if (CVQMotionThread* t = m_motionThread.load()) t->RequestStop();
}

inline bool TestCamera::IsCamConnected() { return camConnected.load(); }

inline int TestCamera::RefreshIOAlarms() {
  Note("RefreshIOAlarms");
  MaybeStop("RefreshIOAlarms");
  return 0;
}

inline int TestCamera::RefreshMotionAlarms() {
  Note("RefreshMotionAlarms");
  AddAlarm(0, "Motion area 0", 0, 0);
  MaybeStop("RefreshMotionAlarms");
  return 0;
}

inline int TestCamera::PollMotion() {
  Note("PollMotion");
  if (const int ms = pollMotionMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  MaybeStop("PollMotion");
  int throws = pollMotionThrows.load();
  while (throws > 0 && !pollMotionThrows.compare_exchange_weak(throws, throws - 1)) {
  }
  if (throws > 0) throw std::runtime_error("camera unreachable");
  Note("PollMotion done");
  return 0;
}

inline int TestCamera::PollIOInputs() {
  Note("PollIOInputs");
  MaybeStop("PollIOInputs");
  return 0;
}

inline bool TestCamera::GetConfigText(std::string& out) {
  Note("GetConfigText");
  MaybeStop("GetConfigText");
  std::lock_guard<std::mutex> lock(m_logMutex);
  out = m_configText;
  return m_configAvailable;
}

inline int TestCamera::PanTilt(int pan, int tilt) {
  Note("PanTilt " + std::to_string(pan) + " " + std::to_string(tilt));
  const int r = CNetworkCamera::PanTilt(pan, tilt);
  const int scripted = panTiltResult.load();
  return scripted != 0 ? scripted : r;
}

inline int TestCamera::SetAutoIris(int on) {
  Note("SetAutoIris " + std::to_string(on));
  return CNetworkCamera::SetAutoIris(on);
}

inline int TestCamera::SetAutoFocus(int on) {
  Note("SetAutoFocus " + std::to_string(on));
  return CNetworkCamera::SetAutoFocus(on);
}

inline void TestCamera::ScriptChunks(std::vector<Chunk> chunks) {
  std::lock_guard<std::mutex> lock(m_logMutex);
  m_chunks = std::move(chunks);
  m_nextChunk = 0;
  m_gateOpen = false;
}

inline void TestCamera::ReleaseGate() {
  {
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_gateOpen = true;
  }
  m_logChanged.notify_all();
}

inline std::vector<TestCamera::Session> TestCamera::Sessions() const {
  std::lock_guard<std::mutex> lock(m_logMutex);
  return m_sessions;
}

inline std::vector<TestCamera::Read> TestCamera::Reads() const {
  std::lock_guard<std::mutex> lock(m_logMutex);
  return m_reads;
}

inline int64_t TestCamera::GetCameraTime() {
  Note("GetCameraTime");
  return hasCameraClock.load() ? NowFileTime() + cameraClockOffset.load() : 0;
}

inline int TestCamera::StartImportSession(int importId, int w2, int64_t start, int64_t end, int64_t clockShift,
                                          int bandwidth, int param) {
  Note("StartImportSession");
  {
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_sessions.push_back({importId, w2, bandwidth, param, start, end, clockShift});
  }
  if (baseSession.load())
    return CNetworkCamera::StartImportSession(importId, w2, start, end, clockShift, bandwidth, param);
  return sessionResult.load();
}

inline int TestCamera::ReadImportData(int importId, int w2, int64_t start, int64_t end, int bandwidth, int param,
                                      int* bytes) {
  Read read{importId, w2, bandwidth, param, start, end, Clock::now(), {}};
  Chunk chunk;
  {
    std::lock_guard<std::mutex> lock(m_logMutex);
    if (m_nextChunk < m_chunks.size()) chunk = m_chunks[m_nextChunk++];
  }
  Note("ReadImportData");
  if (chunk.gate) {
    Note("ReadImportData gated");
    std::unique_lock<std::mutex> lock(m_logMutex);
    m_logChanged.wait(lock, [&] { return m_gateOpen; });
    m_gateOpen = false;
  }
  if (chunk.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(chunk.delayMs));
  read.done = Clock::now();
  {
    std::lock_guard<std::mutex> lock(m_logMutex);
    m_reads.push_back(read);
  }
  if (readThrows.load()) throw std::runtime_error("transfer broke");
  if (baseRead.load()) return CNetworkCamera::ReadImportData(importId, w2, start, end, bandwidth, param, bytes);
  *bytes = chunk.bytes;
  return chunk.result;
}

// ---- ImportRecorder ----

inline void ImportRecorder::Register(CNetworkCamera& device) {
  device.SetImportClbk(nullptr, nullptr, nullptr, &Callback, &m_tag5, &m_tag6);
}

inline int ImportRecorder::Callback(void* w6, int importId, int code, const char* text, void* w5) {
  const auto* first = static_cast<const Tag*>(w6);
  const auto* last = static_cast<const Tag*>(w5);
  ImportRecorder* self = first->owner;
  if (first->word != 6 || last->word != 5) self->m_contextsOk = false;
  {
    std::lock_guard<std::mutex> lock(self->m_mutex);
    self->m_reports.push_back({importId, code, text});
  }
  self->m_changed.notify_all();
  return 0;
}

inline void ImportRecorder::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reports.clear();
  m_contextsOk = true;
}

inline std::vector<ImportRecorder::Report> ImportRecorder::Reports() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_reports;
}

inline bool ImportRecorder::WaitForCount(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, timeout, [&] { return m_reports.size() >= n; });
}

inline bool WaitForImportEnd(CNetworkCamera& device, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (device.m_importRunning.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testsupport

/*
 * Drives one device through the plug-in's exports and turns the callbacks it gets back into events
 * on a queue. Create obtains the handle that the later calls pass on, so it comes before
 * RegisterCallbacks, the channel settings and Connect. The static host functions find their live
 * session from the context words, copy their arguments into an Event and let Push stamp and queue
 * it. The set of live sessions is shared under one mutex, while the kept picture has a mutex of
 * its own.
 */
#include "host/DeviceSession.h"

#include <cstring>
#include <set>
#include <utility>

namespace host {

namespace {

constexpr int kCodecJpeg = 8;
constexpr int kStreamMjpeg = 4;  // the "MJPEG" choice of the models' "Stream" selector

// Sessions alive now: a callback's context words are checked against them
// before anything is read through them.
std::mutex g_sessionsMutex;
std::set<DeviceSession*> g_sessions;

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

}  // namespace

// m_api and m_queue are references, so the library and the queue have to outlive the session. It
// joins the live set before RegisterCallbacks can hand out its address, so the first callback
// already finds it.
DeviceSession::DeviceSession(const PluginLibrary& lib, EventQueue& queue, std::chrono::steady_clock::time_point start,
                             bool keepLastPicture)
    : m_api(lib.Api()), m_queue(queue), m_start(start), m_keepPicture(keepLastPicture), m_tag{this} {
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  g_sessions.insert(this);
}

DeviceSession::~DeviceSession() {
  // Quit comes first and without the lock: a callback made while the device shuts down still finds
  // the session in the set and can take g_sessionsMutex in Resolve.
  Quit();
  std::lock_guard<std::mutex> lock(g_sessionsMutex);
  g_sessions.erase(this);
}

// Compares the two words as bare addresses with those of the live sessions. RegisterCallbacks
// gives the session first and the tag second, so a correct callback brings the tag in its first
// parameter and the session in its last. If they come back unswapped, tag equals s and self equals
// &s->m_tag: the session is known, the mismatch is counted and null is returned. Words that fit no
// live session give null and no event.
DeviceSession* DeviceSession::Resolve(void* tag, void* self, const char* callback) {
  DeviceSession* found = nullptr;
  bool exact = false;
  {
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    for (DeviceSession* s : g_sessions) {
      if (self == s && tag == &s->m_tag) {
        found = s;
        exact = true;
        break;
      }
      // One matching word is enough to know whom to report to, but the loop goes on, since a later
      // session may still match exactly.
      if (self == s || tag == s || self == &s->m_tag || tag == &s->m_tag) found = s;
    }
  }
  if (found != nullptr && !exact) {
    found->Mismatch(callback);
    return nullptr;
  }
  return found;
}

void DeviceSession::Mismatch(const char* callback) {
  m_mismatches.fetch_add(1);
  Event e;
  e.kind = EventKind::kContextMismatch;
  e.name = callback;
  Push(std::move(e));
}

void DeviceSession::Push(Event&& e) {
  // t is the moment of queueing on the steady clock, so a change of the system time does not
  // disturb it: 2.5 s after m_start gives 2.5. The plug-in's own stamp stays in e.time.
  e.t = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  m_queue.Push(std::move(e));
}

bool DeviceSession::Create(int modelIndex, int id, const std::string& user, const std::string& password,
                           uint16_t port, const std::string& address, std::string& error) {
  static const char* const kNames[3] = {"createDevice_0", "createDevice_1", "createDevice_2"};
  if (modelIndex < 0 || modelIndex > 2) {
    error = "no model " + std::to_string(modelIndex);
    return false;
  }
  if (m_api.createDevice[modelIndex] == nullptr) {
    error = std::string("the plug-in has no factory export ") + kNames[modelIndex] + " for this model";
    return false;
  }
  m_handle = m_api.createDevice[modelIndex](id, user.c_str(), password.c_str(), port, address.c_str());
  if (m_handle == nullptr) {
    error = std::string(kNames[modelIndex]) + " answered no device";
    return false;
  }
  return true;
}

// An export that the plug-in lacks is skipped. The handle goes in as the last argument as it
// stands, so Create must have answered true before.
void DeviceSession::RegisterCallbacks(uint64_t capabilities) {
  void* a = this;
  void* b = &m_tag;
  const PluginApi& p = m_api;
  if (p.SetVideoClbk) p.SetVideoClbk(&OnVideo, a, b, m_handle);
  if (p.SetAudioClbk) p.SetAudioClbk(&OnAudio, a, b, m_handle);
  if (p.SetDisconnectClbk) p.SetDisconnectClbk(&OnDisconnect, a, b, m_handle);
  if (p.SetDomeDataClbk) p.SetDomeDataClbk(&OnDomeData, a, b, m_handle);
  if (p.SetMetaDataClbk) p.SetMetaDataClbk(&OnMetaData, a, b, m_handle);
  if (p.SetConfigChangedClbk) p.SetConfigChangedClbk(&OnConfigChanged, a, b, m_handle);
  if (p.SetFwUploadClbk) p.SetFwUploadClbk(&OnFwUpload, a, b, m_handle);
  if (p.SetAuxClbk) p.SetAuxClbk(&OnAux, &OnAuxState, a, b, m_handle);
  if (p.SetAlarmClbk) p.SetAlarmClbk(&OnAlarm, &OnAlarmState, a, b, m_handle);
  if (p.SetErrorLogClbk) p.SetErrorLogClbk(&OnErrorLog, a, m_handle);
  if (p.SetImportClbk) p.SetImportClbk(nullptr, nullptr, nullptr, &OnImport, a, b, m_handle);
  if (p.SetCapabilities) p.SetCapabilities(0, capabilities, 0, m_handle);
}

void DeviceSession::ConfigureMjpegChannel(unsigned channel, uint16_t videoPort) {
  const PluginApi& p = m_api;
  if (p.SetCodec) p.SetCodec(kCodecJpeg, channel, m_handle);
  if (p.SetProtocol) p.SetProtocol("Motion Jpeg", channel, m_handle);
  // The Evolution family offers only "Camera Settings": the camera picks the
  // picture size, and the frame information reports it from each picture.
  if (p.SetResolution) p.SetResolution("Camera Settings", channel, m_handle);
  if (p.SetAddInfo) p.SetAddInfo(kStreamMjpeg, channel, m_handle);
  if (p.SetVideoPort) p.SetVideoPort(videoPort, channel, m_handle);
}

// The answer is that of SetMotionEnabled, or 0 when that export is missing; what SetIOEnabled
// answers is not passed on.
int DeviceSession::EnableAlarms() {
  int r = 0;
  if (m_api.SetMotionEnabled) r = m_api.SetMotionEnabled(1, m_handle);
  if (m_api.SetIOEnabled) m_api.SetIOEnabled(1, m_handle);
  return r;
}

// 2 is the answer when the export is missing, here and in Identity; IsCamConnected gives 0
// instead, which reads as not connected.
int DeviceSession::UpdateData() { return m_api.UpdateData ? m_api.UpdateData(m_handle) : 2; }
int DeviceSession::Connect(unsigned channel) { return m_api.Connect ? m_api.Connect(m_handle, channel) : 2; }
int DeviceSession::SetToDisconnect(unsigned channel) {
  return m_api.SetToDisconnect ? m_api.SetToDisconnect(m_handle, channel) : 2;
}
int DeviceSession::Disconnect(unsigned channel) { return m_api.Disconnect ? m_api.Disconnect(m_handle, channel) : 2; }
int DeviceSession::IsCamConnected() { return m_api.IsCamConnected ? m_api.IsCamConnected(m_handle) : 0; }

DeviceIdentity DeviceSession::Identity() {
  DeviceIdentity id;
  if (m_api.GetDeviceInformation == nullptr) {
    id.result = 2;
    return id;
  }
  // The export writes up to 100 bytes into each of the first four buffers and
  // up to 2048 into the fifth.
  std::vector<char> m(128, 0), mo(128, 0), fw(128, 0), mac(128, 0), json(4096, 0);
  id.result = m_api.GetDeviceInformation(m.data(), mo.data(), fw.data(), mac.data(), json.data(), m_handle);
  // The last byte is forced to zero so that the conversions below end inside the buffers even
  // without a terminator. A field the export leaves untouched becomes an empty string.
  m.back() = mo.back() = fw.back() = mac.back() = json.back() = '\0';
  id.manufacturer = m.data();
  id.model = mo.data();
  id.firmware = fw.data();
  id.mac = mac.data();
  id.identityJson = json.data();
  return id;
}

void DeviceSession::Quit() {
  // Makes a second call harmless: after an explicit Quit the handle is null and the destructor's
  // call returns here.
  if (m_handle == nullptr) return;
  if (m_api.Quit) m_api.Quit(m_handle);
  m_handle = nullptr;
}

// Copies under the picture lock, so OnVideo cannot replace the bytes halfway. With no picture yet,
// or keepLastPicture false, it answers false and leaves out as it was.
bool DeviceSession::LastPicture(std::vector<uint8_t>& out) const {
  std::lock_guard<std::mutex> lock(m_pictureMutex);
  if (m_lastPicture.empty()) return false;
  out = m_lastPicture;
  return true;
}

// ---- Host functions ----

int DeviceSession::OnVideo(void* ctxB, const uint8_t* data, int length, int flags, int64_t time, FrameInfo* info,
                           int channel, void* ctxA) {
  DeviceSession* s = Resolve(ctxB, ctxA, "VideoClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kFrame;
  e.channel = channel;
  e.length = length;
  e.flags = flags;
  e.time = time;
  if (info != nullptr) e.info = *info;
  // The picture is stored before the event is queued, so whoever takes the frame event finds this
  // picture or a newer one. A null or empty frame keeps the former picture but still yields an
  // event.
  if (s->m_keepPicture && data != nullptr && length > 0) {
    std::lock_guard<std::mutex> lock(s->m_pictureMutex);
    s->m_lastPicture.assign(data, data + length);
  }
  s->Push(std::move(e));
  return 1;
}

int DeviceSession::OnAudio(void* ctxB, int, int, int, int, int, AudioInfo* info, void* ctxA) {
  DeviceSession* s = Resolve(ctxB, ctxA, "AudioClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kAudio;
  if (info != nullptr) {
    e.type = info->type;
    e.value1 = info->value;
  }
  s->Push(std::move(e));
  return 1;
}

int DeviceSession::OnDisconnect(void* ctxB, void* ctxA) {
  DeviceSession* s = Resolve(ctxB, ctxA, "DisconnectClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kNotice;
  e.text = "the plug-in called the disconnect callback";
  s->Push(std::move(e));
  return 1;
}

int DeviceSession::OnDomeData(void* ctxB, int value, void* ctxA) {
  DeviceSession* s = Resolve(ctxB, ctxA, "DomeDataClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kDomeData;
  e.value1 = value;
  s->Push(std::move(e));
  return 1;
}

int DeviceSession::OnAux(void* ctx2, int auxId, int present, const char* name, int state, void* ctx1) {
  DeviceSession* s = Resolve(ctx2, ctx1, "AuxClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kAux;
  e.id = auxId;
  e.present = present;
  e.name = Text(name);
  e.state = state;
  s->Push(std::move(e));
  return 1;
}

// The state comes before the id here, the reverse of OnAux, and OnAlarmState does the same. Both
// are int, so swapping them would compile unnoticed.
int DeviceSession::OnAuxState(void* ctx2, int state, int auxId, void* ctx1) {
  DeviceSession* s = Resolve(ctx2, ctx1, "AuxStateClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kAuxState;
  e.id = auxId;
  e.state = state;
  s->Push(std::move(e));
  return 1;
}

int DeviceSession::OnMetaData(void* ctxB, const char* text, int length, int64_t time, int, int update, void* ctxA) {
  DeviceSession* s = Resolve(ctxB, ctxA, "MetaDataClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kMetadata;
  e.length = length;
  e.time = time;
  e.update = update;
  // length leaves out the record's final line feed, which the text still holds.
  if (text != nullptr && length > 0) e.text.assign(text, strnlen(text, static_cast<size_t>(length)));
  s->Push(std::move(e));
  return 1;
}

int DeviceSession::OnConfigChanged(void* ctxB, const char* configText, void* ctxA) {
  DeviceSession* s = Resolve(ctxB, ctxA, "ConfigChangedClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kConfigChanged;
  e.text = Text(configText);
  s->Push(std::move(e));
  return 1;
}

int DeviceSession::OnFwUpload(void* ctxB, int status, void* ctxA) {
  DeviceSession* s = Resolve(ctxB, ctxA, "FwUploadClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kFirmware;
  e.state = status;
  s->Push(std::move(e));
  return 1;
}

int DeviceSession::OnAlarm(void* ctx2, int alarmId, int present, const char* name, int state, int type, void* ctx1) {
  DeviceSession* s = Resolve(ctx2, ctx1, "AlarmClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kAlarm;
  e.id = alarmId;
  e.present = present;
  e.name = Text(name);
  e.state = state;
  e.type = type;
  s->Push(std::move(e));
  return 1;
}

int DeviceSession::OnAlarmState(void* ctx2, int state, int alarmId, int type, int value1, int value2,
                                const char* text, void* ctx1) {
  DeviceSession* s = Resolve(ctx2, ctx1, "AlarmStateClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kAlarmState;
  e.id = alarmId;
  e.state = state;
  e.type = type;
  e.value1 = value1;
  e.value2 = value2;
  e.text = Text(text);
  s->Push(std::move(e));
  return 1;
}

// The plug-in hands this function to the host's protocol modules, which call it
// with their own context word: the session given to SetErrorLogClbk.
int DeviceSession::OnErrorLog(void* ctx, const char* text) {
  // With a single word there is no order to check, so a word that is no live session is dropped
  // without a mismatch event.
  DeviceSession* found = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    for (DeviceSession* s : g_sessions)
      if (ctx == s) found = s;
  }
  if (found == nullptr) return 1;
  Event e;
  e.kind = EventKind::kModuleLog;
  e.text = Text(text);
  found->Push(std::move(e));
  return 1;
}

// Registered as the fourth function of SetImportClbk, after three nulls; w6 brings the tag and w5
// the session.
int DeviceSession::OnImport(void* w6, int importId, int code, const char* text, void* w5) {
  DeviceSession* s = Resolve(w6, w5, "ImportClbk");
  if (s == nullptr) return 1;
  Event e;
  e.kind = EventKind::kImport;
  e.id = importId;
  e.state = code;
  e.text = Text(text);
  s->Push(std::move(e));
  return 1;
}

}  // namespace host

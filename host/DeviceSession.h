#pragma once
// One camera device of the plug-in, driven as a recording server drives it:
// created by the model's factory export, every host callback registered, its
// channel settings made, connected and disconnected through the exports, and
// ended with Quit. What the callbacks receive goes to an EventQueue.
//
// Context words: every registration carries this session as its first context
// word (ctxA, ctx1) and the session's tag as its second (ctxB, ctx2). The
// plug-in must pass them back in the opposite order; a callback that gets
// anything else is reported as a context mismatch.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "host/Events.h"
#include "host/PluginLibrary.h"

namespace host {

struct DeviceIdentity {
  std::string manufacturer, model, firmware, mac, identityJson;
  int result = 0;
};

class DeviceSession {
 public:
  // Capability bits the host hands over: the motion level (0x1) and the motion
  // boxes (0x2) in the analytics metadata.
  static constexpr uint64_t kMotionMetadata = 0x3;

  DeviceSession(const PluginLibrary& lib, EventQueue& queue, std::chrono::steady_clock::time_point start,
                bool keepLastPicture);
  ~DeviceSession();  // Quit when the device still exists
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // createDevice_<modelIndex>. false with a reason when there is no such
  // factory or it answers no handle.
  bool Create(int modelIndex, int id, const std::string& user, const std::string& password, uint16_t port,
              const std::string& address, std::string& error);
  void* Handle() const { return m_handle; }

  // Every Set...Clbk export, then SetCapabilities.
  void RegisterCallbacks(uint64_t capabilities);
  // Channel settings for MJPEG over HTTP: JPEG, transport "Motion Jpeg", the
  // camera's MJPEG stream, and the port the pictures come from.
  void ConfigureMjpegChannel(unsigned channel, uint16_t videoPort);
  // Motion and input polling on.
  int EnableAlarms();
  int UpdateData();

  int Connect(unsigned channel);
  int SetToDisconnect(unsigned channel);
  int Disconnect(unsigned channel);
  int IsCamConnected();
  DeviceIdentity Identity();
  // Ends the device (the export runs DeviceDisconnect first). No callback of
  // this device comes after it returns.
  void Quit();

  // The last picture received, when the session was asked to keep it.
  bool LastPicture(std::vector<uint8_t>& out) const;
  uint64_t ContextMismatches() const { return m_mismatches.load(); }

 private:
  struct Tag {
    DeviceSession* owner;
  };

  static DeviceSession* Resolve(void* tag, void* self, const char* callback);
  void Push(Event&& e);
  void Mismatch(const char* callback);

  // The host functions registered on the device (argument order as the plug-in calls them).
  static int OnVideo(void* ctxB, const uint8_t* data, int length, int flags, int64_t time, FrameInfo* info,
                     int channel, void* ctxA);
  static int OnAudio(void* ctxB, int w1, int w2, int w3, int w4, int w5, AudioInfo* info, void* ctxA);
  static int OnDisconnect(void* ctxB, void* ctxA);
  static int OnDomeData(void* ctxB, int value, void* ctxA);
  static int OnAux(void* ctx2, int auxId, int present, const char* name, int state, void* ctx1);
  static int OnAuxState(void* ctx2, int state, int auxId, void* ctx1);
  static int OnMetaData(void* ctxB, const char* text, int length, int64_t time, int zero, int update, void* ctxA);
  static int OnConfigChanged(void* ctxB, const char* configText, void* ctxA);
  static int OnFwUpload(void* ctxB, int status, void* ctxA);
  static int OnAlarm(void* ctx2, int alarmId, int present, const char* name, int state, int type, void* ctx1);
  static int OnAlarmState(void* ctx2, int state, int alarmId, int type, int value1, int value2, const char* text,
                          void* ctx1);
  static int OnErrorLog(void* ctx, const char* text);
  static int OnImport(void* w6, int importId, int code, const char* text, void* w5);

  const PluginApi& m_api;
  EventQueue& m_queue;
  std::chrono::steady_clock::time_point m_start;
  bool m_keepPicture;
  Tag m_tag;
  void* m_handle = nullptr;
  std::atomic<uint64_t> m_mismatches{0};
  mutable std::mutex m_pictureMutex;
  std::vector<uint8_t> m_lastPicture;
};

}  // namespace host

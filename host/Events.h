#pragma once
// What a device hands to the host, as the host's callbacks receive it, and the
// queue that carries it from the plug-in's and the modules' threads to the
// thread that shows it. Callbacks only copy and queue: they never wait for the
// output, so a slow terminal cannot stall a camera thread.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "framework/FrameInfo.h"

namespace host {

enum class EventKind {
  kFrame,            // VideoClbk
  kAudio,            // AudioClbk
  kAlarm,            // AlarmClbk: added, changed or removed
  kAlarmState,       // AlarmStateClbk
  kAux,              // AuxClbk
  kAuxState,         // AuxStateClbk
  kMetadata,         // MetaDataClbk: a "c" or "k" record
  kConfigChanged,    // ConfigChangedClbk
  kDomeData,         // DomeDataClbk
  kFirmware,         // FwUploadClbk
  kImport,           // ImportClbk
  kModuleLog,        // ErrorLogClbk, called by the host's own protocol modules
  kNotice,           // the provider: a module name it does not have, and the like
  kContextMismatch,  // a callback came with context words other than those registered
};

struct Event {
  EventKind kind = EventKind::kNotice;
  double t = 0;  // seconds since the run started
  int channel = 0;
  int id = 0;
  int state = 0;
  int type = 0;
  int present = 0;
  int value1 = 0;
  int value2 = 0;
  int update = 0;  // metadata: 0 configuration record "c", 1 data record "k"
  int length = 0;
  int flags = 0;
  int64_t time = 0;  // the plug-in's time stamp, 100-ns ticks since 1601
  FrameInfo info{};
  std::string name;
  std::string text;
};

class EventQueue {
 public:
  explicit EventQueue(size_t capacity = 50000) : m_capacity(capacity) {}

  // Drops the event (and counts it) when the queue is full.
  void Push(Event&& e);
  // Waits up to ms for an event or a Wake, then moves every queued event to out.
  void Take(std::vector<Event>& out, int ms);
  void Wake();
  uint64_t Dropped() const;

 private:
  size_t m_capacity;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Event> m_events;
  bool m_woken = false;
  uint64_t m_dropped = 0;
};

}  // namespace host

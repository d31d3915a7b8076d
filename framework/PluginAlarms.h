#pragma once
// The device's table of numbered alarm inputs and the host alarm callbacks.
//
// Lock rules: m_mutex is innermost. AlarmStateClbk and the visiting functions run
// while it is held; AlarmClbk runs after it is released.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "framework/HostCallbacks.h"

class CVQ_PluginAlarms {
 public:
  struct VQAlarmsInfo {
    std::string name;
    uint8_t state = 0;
    int type = 0;
    int level = 0;
    int64_t lastUpdate = 0;  // 100-ns ticks since 1601 of the last AddAlarm
  };

  // Type that marks an id absent from the table in RemoveAlarm.
  static constexpr int kAbsentType = 22;

  CVQ_PluginAlarms(int deviceId, void* ignored);
  virtual ~CVQ_PluginAlarms();

  virtual void SetAlarmClbk(AlarmClbk fn, AlarmStateClbk stateFn, void* ctx1, void* ctx2);

  void AddAlarm(int alarmId, const std::string& name, int type, uint8_t state);
  void RemoveAlarm(int alarmId);
  void SetAlarmState(int alarmId, uint8_t state, int value1, int value2, const char* text);
  void ExpireAlarms(int64_t olderThan);
  // Visits entries in ascending id order under the lock until fn answers true.
  void ForEachAlarm(const std::function<bool(int mappedId, VQAlarmsInfo&)>& fn);
  // Applies fn to alarm 0, if present, under the lock.
  void VisitMotionAlarm(const std::function<void(VQAlarmsInfo&)>& fn);

  // Visiting functions used by the metadata front-end.
  static void SetAlarmLevel(int level, VQAlarmsInfo& entry);
  static bool RaiseMaxMotionLevel(int& maximum, int mappedId, VQAlarmsInfo& entry);

  // Read-only look at one entry (tests and diagnostics); false when absent.
  bool GetAlarm(int alarmId, VQAlarmsInfo& out);

 protected:
  using AlarmRegistration = DualRegistration<AlarmClbk, AlarmStateClbk>;

  int m_deviceId;
  std::atomic<bool> m_expireAlarms{true};
  Published<AlarmRegistration> m_alarmClbk;
  std::mutex m_mutex;
  std::map<uint32_t, VQAlarmsInfo> m_alarms;  // ordered as unsigned ids
};

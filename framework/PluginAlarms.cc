/*
 * Keeps a mutex-guarded table of alarms and tells the host when it changes. Adding and removing
 * edit the table under the lock and call the host after releasing it, while a state change calls
 * the host with the lock still held. Expiry finds stale entries by their last AddAlarm time and
 * removes them through the normal removal path. The visiting methods lend out entries by reference
 * under the lock, so visitors must not call back into methods that lock the table.
 */
#include "framework/PluginAlarms.h"

#include "framework/Clock.h"
#include "framework/JoinDeferral.h"

CVQ_PluginAlarms::CVQ_PluginAlarms(int deviceId, void* /*ignored*/) : m_deviceId(deviceId) {}

CVQ_PluginAlarms::~CVQ_PluginAlarms() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_alarms.clear();
}

void CVQ_PluginAlarms::SetAlarmClbk(AlarmClbk fn, AlarmStateClbk stateFn, void* ctx1, void* ctx2) {
  m_alarmClbk.Set(AlarmRegistration{fn, stateFn, ctx1, ctx2});
}

// A repeated add with the same name and type only refreshes lastUpdate, which keeps the entry from
// expiring, and makes no host call. An existing entry keeps its stored state and level.
void CVQ_PluginAlarms::AddAlarm(int alarmId, const std::string& name, int type, uint8_t state) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int64_t now = NowFileTime();
    auto it = m_alarms.find(static_cast<uint32_t>(alarmId));
    if (it != m_alarms.end()) {
      if (it->second.name != name) {
        it->second.name = name;
        changed = true;
      }
      if (it->second.type != type) {
        it->second.type = type;
        changed = true;
      }
      it->second.lastUpdate = now;
    } else {
      VQAlarmsInfo info;
      info.name = name;
      info.state = state;
      info.type = type;
      info.level = 0;
      info.lastUpdate = now;
      m_alarms.emplace(static_cast<uint32_t>(alarmId), std::move(info));
      changed = true;
    }
  }
  if (changed) CallHostMain(m_alarmClbk.Get(), alarmId, 1, name.c_str(), int(state), type);
}

void CVQ_PluginAlarms::RemoveAlarm(int alarmId) {
  std::string name;
  int type = kAbsentType;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_alarms.find(static_cast<uint32_t>(alarmId));
    if (it != m_alarms.end()) {
      // Copied before the erase, because the host call below happens when the entry is gone.
      name = it->second.name;
      type = it->second.type;
      m_alarms.erase(it);
    }
  }
  if (type != kAbsentType) CallHostMain(m_alarmClbk.Get(), alarmId, 0, name.c_str(), 0, type);
}

void CVQ_PluginAlarms::SetAlarmState(int alarmId, uint8_t state, int value1, int value2,
                                     const char* text) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_alarms.find(static_cast<uint32_t>(alarmId));
  // Unknown ids and repeated states end here, so the host hears only of real changes.
  if (it == m_alarms.end() || it->second.state == state) return;
  it->second.state = state;
  // The state callback runs under the table lock.
  const JoinDeferral underTableLock;
  CallHostState(m_alarmClbk.Get(), int(state), alarmId, it->second.type, value1, value2, text);
}

void CVQ_PluginAlarms::ExpireAlarms(int64_t olderThan) {
  if (!m_expireAlarms.load()) return;
  // RemoveAlarm locks the non-recursive mutex itself, so each pass finds one stale id, unlocks,
  // removes it and scans again from the start.
  for (;;) {
    bool found = false;
    int id = 0;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const auto& [key, info] : m_alarms) {
        if (info.lastUpdate < olderThan) {
          id = static_cast<int>(key);
          found = true;
          break;
        }
      }
    }
    if (!found) return;
    RemoveAlarm(id);
  }
}

void CVQ_PluginAlarms::ForEachAlarm(const std::function<bool(int, VQAlarmsInfo&)>& fn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& [key, info] : m_alarms) {
    uint32_t mapped;
    // For these types ids from 2000 up are shifted down: 2003 is visited as 3, while 5 stays 5.
    if (info.type == 0 || info.type == 1)
      mapped = key >= 2000u ? key - 2000u : key;
    else
      mapped = key - 8u;
    if (fn(static_cast<int>(mapped), info)) break;
  }
}

void CVQ_PluginAlarms::VisitMotionAlarm(const std::function<void(VQAlarmsInfo&)>& fn) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_alarms.find(0u);
  if (it != m_alarms.end()) fn(it->second);
}

void CVQ_PluginAlarms::SetAlarmLevel(int level, VQAlarmsInfo& entry) { entry.level = level; }

// Answering false keeps ForEachAlarm going through the whole table. With maximum at 10, type 0
// entries of level 5 and 30 leave it at 30.
bool CVQ_PluginAlarms::RaiseMaxMotionLevel(int& maximum, int /*mappedId*/, VQAlarmsInfo& entry) {
  if (entry.type == 0 && entry.level > maximum) maximum = entry.level;
  return false;
}

bool CVQ_PluginAlarms::GetAlarm(int alarmId, VQAlarmsInfo& out) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_alarms.find(static_cast<uint32_t>(alarmId));
  if (it == m_alarms.end()) return false;
  out = it->second;
  return true;
}

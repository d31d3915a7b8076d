// The device's metadata hooks: they build the writer, feed it the motion level
// and boxes the camera models read, and deliver its records to the host.
//
// Locks: the device lock (held by Connect around StartMetadata) comes before
// the metadata lock. The alarm table's lock is taken on its own, never while
// the metadata lock is held. Records are made under the metadata lock into a
// queue and go to the host only once every lock is released
// (DeliverMetadataRecords), so the host's metadata function may call any export.

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "framework/Clock.h"
#include "framework/DeviceCallScope.h"
#include "framework/NetworkCamera.h"
#include "framework/ombrix_mtd/MetadataWriter.h"

namespace {

// Capability bits of m_capabilities that select what the writer reports.
constexpr uint64_t kCapMotionLevel = 0x1;
constexpr uint64_t kCapMotionBoxes = 0x2;
constexpr uint64_t kCapPeopleCounting = 0x10000;
constexpr uint64_t kCapQueue = 0x20000;
constexpr uint64_t kCapDwellTime = 0x40000;

// Data records this long or longer are dropped.
constexpr size_t kMaxDataRecord = 102400;

// How long a thread whose records another thread is delivering waits for them.
constexpr int kRecordWaitMs = 200;

// Levels above this are lowered on the level path.
constexpr int kMaxMotionLevel = 100;

// The host's length leaves out the record's final line feed.
int HostLength(const std::string& record) { return static_cast<int>(record.size()) - 1; }

}  // namespace

void CNetworkCamera::StartMetadata(int width, int height) {
  if (!m_metadataEnabled) return;
  m_metadataWidth = width;
  m_metadataHeight = height;
  const uint64_t caps = m_capabilities.load();

  std::shared_ptr<ombrix_mtd::MetadataWriter> previous;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(m_metadataMutex);
    previous = std::move(m_metadataWriter);
    m_metadataWriter = std::make_shared<ombrix_mtd::MetadataWriter>(width, height);
    ombrix_mtd::MetadataWriter& w = *m_metadataWriter;
    if (caps & kCapMotionLevel) w.AddMotionLevel();
    if ((caps & kCapMotionBoxes) && m_metadataObjectsActive.load()) w.AddMotionBoxes();

    // One event per camera rule, in rule-name order, named after the rule. A
    // refused rename leaves the generated name.
    auto addRules = [&w](std::map<std::string, AnalyticsRule>& rules, int type,
                         int (ombrix_mtd::MetadataWriter::*add)(),
                         bool (ombrix_mtd::MetadataWriter::*setRuleId)(const int&, unsigned)) {
      for (auto& [name, rule] : rules) {
        const int instance = (w.*add)();
        w.Impl().RenameEvent(name, ombrix_mtd::EventId(type, instance));
        (w.*setRuleId)(instance, rule.ruleId);
        rule.instance = instance;
      }
    };
    using W = ombrix_mtd::MetadataWriter;
    if (caps & kCapPeopleCounting)
      addRules(m_peopleCountingEvents, ombrix_mtd::EVENT_PEOPLE_COUNTING,
               &W::AddPeopleCountingEvent, &W::SetPeopleCountingRuleId);
    if (caps & kCapQueue)
      addRules(m_queueEvents, ombrix_mtd::EVENT_QUEUE, &W::AddQueueEvent, &W::SetQueueRuleId);
    if (caps & kCapDwellTime)
      addRules(m_dwellTimeEvents, ombrix_mtd::EVENT_DWELL_TIME, &W::AddDwellTimeEvent,
               &W::SetDwellTimeRuleId);
  }
  previous.reset();

  if (m_metaDataClbk.Get().fn == nullptr) return;
  const int64_t t = NowFileTime();
  {
    std::lock_guard<std::mutex> lock(m_metadataMutex);
    if (MetadataRecord* record = QueueRecord(false)) {
      m_metadataWriter->Impl().WriteConfig(record->text, static_cast<uint64_t>(t));
      record->time = t;
    }
  }
  DeliverMetadataRecords();
}

void CNetworkCamera::SetMotionLevel(int level) {
  if (!(m_capabilities.load() & kCapMotionLevel)) return;
  VisitMotionAlarm([level](VQAlarmsInfo& entry) { SetAlarmLevel(level, entry); });
}

void CNetworkCamera::ReportMotionLevel(int level) {
  if (!m_metadataEnabled) return;
  const uint64_t caps = m_capabilities.load();
  // The path is chosen before the metadata lock is taken; a SetMetadataActive
  // that runs meanwhile takes effect with the next call.
  const bool objectsPath = (caps & kCapMotionBoxes) && m_metadataObjectsActive.load();

  std::unique_lock<std::mutex> lock(m_metadataMutex, std::defer_lock);
  int64_t t = 0;
  if (objectsPath) {
    lock.lock();
    if (!m_metadataWriter) return;
    ombrix_mtd::MetadataWriterImpl& w = m_metadataWriter->Impl();
    // The camera's own analytics level, as it stands (no cap).
    if (level != -1 && w.m_motionLevelOn) w.m_motionLevel = level;
    t = NowFileTime();
  } else if (caps & kCapMotionLevel) {
    // The highest of this level and those of the motion-area alarms (alarm lock only).
    int maximum = level;
    ForEachAlarm([&maximum](int mappedId, VQAlarmsInfo& entry) {
      return RaiseMaxMotionLevel(maximum, mappedId, entry);
    });
    if (level == -1 || m_metaDataClbk.Get().fn == nullptr) return;
    const int value = maximum > kMaxMotionLevel ? kMaxMotionLevel : maximum;
    lock.lock();
    if (!m_metadataWriter) return;
    ombrix_mtd::MetadataWriterImpl& w = m_metadataWriter->Impl();
    if (w.m_motionLevelOn) w.m_motionLevel = value;
    t = NowFileTime();
  } else {
    return;
  }

  m_metadataWriter->Impl().WriteData(m_metadataText, static_cast<uint64_t>(t));
  const size_t n = m_metadataText.size();
  if (n == 0 || n >= kMaxDataRecord || m_metaDataClbk.Get().fn == nullptr) return;
  if (MetadataRecord* record = QueueRecord(true)) {
    // A copy into storage the slot keeps: m_metadataText stays the latest record.
    // The slot grows as the rendering string did, so a record a little longer
    // than the last one still fits.
    if (record->text.capacity() < m_metadataText.size()) record->text.reserve(m_metadataText.capacity());
    record->text.assign(m_metadataText);
    record->timeAtDelivery = true;
    record->update = 1;
  }
  lock.unlock();
  DeliverMetadataRecords();
}

void CNetworkCamera::SetMotionBoxes(const std::vector<MotionBox>& boxes, int level) {
  const uint64_t caps = m_capabilities.load();
  std::lock_guard<std::mutex> lock(m_metadataMutex);
  if (!m_metadataWriter) return;
  ombrix_mtd::MetadataWriterImpl& w = m_metadataWriter->Impl();
  if (caps & kCapMotionBoxes) w.SetBoxes(boxes);
  if ((caps & kCapMotionLevel) && w.m_motionLevelOn) w.m_motionLevel = level;
}

int CNetworkCamera::SetMetadataActive(bool active) {
  if (!m_metadataEnabled) return CAMERR_INTERNAL_ERROR;
  {
    std::lock_guard<std::mutex> lock(m_metadataMutex);
    if (m_metadataWriter) {
      m_metadataObjectsActive.store(active);
      ombrix_mtd::MetadataWriter& w = *m_metadataWriter;
      if (active && (m_capabilities.load() & kCapMotionBoxes))
        w.AddMotionBoxes();
      else
        w.RemoveMotionBoxes();
      // Only a switch that made or removed the motion event changes the
      // configuration; the boxes resource alone does not.
      if (w.Impl().m_configDirty) {
        if (MetadataRecord* record = QueueRecord(false)) {
          record->time = NowFileTime();
          w.Impl().WriteConfig(record->text, static_cast<uint64_t>(record->time));
        }
      }
    }
  }
  DeliverMetadataRecords();
  return CAMERR_SUCCESSFUL;
}

CNetworkCamera::MetadataRecord* CNetworkCamera::QueueRecord(bool data) {
  if (m_recordCount == m_recordSlots.size()) {
    // Only threads that report faster than the host's function takes records fill
    // the queue. Data records beyond the bound are dropped (the next one carries
    // the state anew); configuration records never are.
    if (data && m_recordSlots.size() >= kMaxQueuedRecords) return nullptr;
    std::rotate(m_recordSlots.begin(), m_recordSlots.begin() + static_cast<std::ptrdiff_t>(m_recordHead),
                m_recordSlots.end());
    m_recordHead = 0;
    m_recordSlots.emplace_back();
  }
  MetadataRecord& record = m_recordSlots[(m_recordHead + m_recordCount) % m_recordSlots.size()];
  ++m_recordCount;
  ++m_recordsQueued;
  record.text.clear();
  record.time = 0;
  record.timeAtDelivery = false;
  record.update = 0;
  record.heldBy = DeviceCallScope::RecordsDeferred(this) ? std::this_thread::get_id() : std::thread::id();
  return &record;
}

void CNetworkCamera::DeliverMetadataRecords(bool releaseHeld) {
  if (DeviceCallScope::RecordsDeferred(this)) return;
  std::unique_lock<std::mutex> lock(m_metadataMutex);
  if (releaseHeld) {
    const std::thread::id self = std::this_thread::get_id();
    for (size_t i = 0; i < m_recordCount; ++i) {
      MetadataRecord& record = m_recordSlots[(m_recordHead + i) % m_recordSlots.size()];
      if (record.heldBy == self) record.heldBy = std::thread::id();
    }
  }
  // Records made up to here are this call's to see delivered.
  const uint64_t target = m_recordsQueued;
  if (m_deliveringRecords) {
    // This thread further out (the host call whose callback made this record)
    // delivers it once that call has returned.
    if (m_deliveringThread == std::this_thread::get_id()) return;
    // Another thread delivers: wait for it to pass these records or to leave, so
    // that it is not held delivering for every thread. The wait is bounded: that
    // thread's host call may itself wait for this one (a Disconnect joining the
    // housekeeping thread), and it delivers these records in any case.
    ++m_recordWaiters;
    m_recordsTurn.wait_for(lock, std::chrono::milliseconds(kRecordWaitMs),
                           [&] { return !m_deliveringRecords || m_recordsTaken >= target; });
    --m_recordWaiters;
    // Still delivering: that thread goes on with what is left. Otherwise it may have
    // handed over to the waiters; this one takes what is left.
    if (m_deliveringRecords) return;
  }
  m_deliveringRecords = true;
  m_deliveringThread = std::this_thread::get_id();
  // A held record stops the delivery: its thread delivers it, and those after it,
  // once it has released its lock (a Connect's record goes out on the host's thread).
  while (m_recordCount > 0 && m_recordSlots[m_recordHead].heldBy == std::thread::id()) {
    // Past this call's records, a waiting thread takes over.
    if (m_recordsTaken >= target && m_recordWaiters > 0) break;
    MetadataRecord& record = m_recordSlots[m_recordHead];
    // Copied into storage of its own: the slot may be filled again meanwhile, and
    // both keep their capacity, so steady delivery allocates nothing.
    if (m_deliveryText.capacity() < record.text.size()) m_deliveryText.reserve(record.text.capacity());
    m_deliveryText.assign(record.text);
    const bool timeAtDelivery = record.timeAtDelivery;
    const int64_t time = record.time;
    const int update = record.update;
    m_recordHead = (m_recordHead + 1) % m_recordSlots.size();
    --m_recordCount;
    lock.unlock();
    // The registration as of now: a record left when the host dropped it goes nowhere.
    CallHost(m_metaDataClbk.Get(), m_deliveryText.c_str(), HostLength(m_deliveryText),
             timeAtDelivery ? NowFileTime() : time, 0, update);
    lock.lock();
    ++m_recordsTaken;
    m_recordsTurn.notify_all();
  }
  m_deliveringRecords = false;
  m_deliveringThread = std::thread::id();
  m_recordsTurn.notify_all();
}

// The device's metadata hooks: they build the writer, feed it the motion level
// and boxes the camera models read, and deliver its records to the host.
//
// Locks: the device lock (held by Connect around StartMetadata) comes before
// the metadata lock. The alarm table's lock is taken on its own, never while
// the metadata lock is held. Only ReportMotionLevel calls the host while
// holding the metadata lock; the other hooks call it after releasing the lock.

#include <functional>
#include <mutex>
#include <string>

#include "framework/Clock.h"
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

  const auto& reg = m_metaDataClbk.Get();
  if (reg.fn == nullptr) return;
  const int64_t t = NowFileTime();
  std::string text;
  {
    std::lock_guard<std::mutex> lock(m_metadataMutex);
    m_metadataWriter->Impl().WriteConfig(text, static_cast<uint64_t>(t));
  }
  CallHost(reg, text.c_str(), HostLength(text), t, 0, 0);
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
  const auto& reg = m_metaDataClbk.Get();
  if (n > 0 && n < kMaxDataRecord && reg.fn != nullptr) {
    // Called with the metadata lock held: the host must not call back into a
    // metadata operation of this device from here.
    CallHost(reg, m_metadataText.c_str(), static_cast<int>(n) - 1, NowFileTime(), 0, 1);
  }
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
  std::string text;
  int64_t t = 0;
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
        t = NowFileTime();
        w.Impl().WriteConfig(text, static_cast<uint64_t>(t));
      }
    }
  }
  if (!text.empty()) CallHost(m_metaDataClbk.Get(), text.c_str(), HostLength(text), t, 0, 0);
  return CAMERR_SUCCESSFUL;
}

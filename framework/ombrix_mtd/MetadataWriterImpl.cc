/*
 * Changes the writer's model: it creates, renames and removes events and takes in resources,
 * statistics and live data. Statistics and resources refer to their owner by numeric id, so
 * removing an event also has to sweep out the statistics that carry its id. AddOccurrence raises
 * m_liveOccurrences and RemoveEvent lowers it, to match what the events hold. Adding, renaming or
 * removing an event sets m_configDirty, which WriteConfig clears.
 */
#include "framework/ombrix_mtd/MetadataWriterImpl.h"

#include <utility>

namespace ombrix_mtd {

MetadataWriterImpl::MetadataWriterImpl(int width, int height) : m_width(width), m_height(height) {}

Event& MetadataWriterImpl::AddEvent(int type, const std::string& typeName) {
  int& count = m_instanceCounts[type];  // a new type starts at 0
  // Incremented before use, so instances start at 1; the counter outlives removed events, so their
  // numbers do not return.
  const int instance = ++count;
  Event& e = m_events.emplace_back();
  e.instance = instance;
  e.type = type;
  e.typeName = typeName;
  e.id = EventId(type, instance);
  e.name = FormatEventName(typeName, instance);
  m_configDirty = true;
  return e;
}

bool MetadataWriterImpl::RemoveEvent(int eventId) {
  m_statistics.remove_if([eventId](const Statistic& s) { return s.owner == eventId; });
  for (auto it = m_events.begin(); it != m_events.end(); ++it) {
    if (it->id != eventId) continue;
    // The occurrences go with the event; keep the live count equal to what
    // the remaining events hold.
    const auto held = static_cast<uint32_t>(it->occurrences.size());
    // Stops at 0, because the unsigned count would wrap if it were lower than held.
    m_liveOccurrences = m_liveOccurrences > held ? m_liveOccurrences - held : 0;
    m_events.erase(it);
    m_configDirty = true;
    return true;
  }
  return false;
}

bool MetadataWriterImpl::RenameEvent(const std::string& name, int eventId) {
  Event* target = nullptr;
  for (Event& e : m_events) {
    // The target is exempt from the name test, so renaming an event to its present name succeeds.
    if (e.id == eventId)
      target = &e;
    else if (e.name == name)
      return false;  // names stay unique
  }
  if (target == nullptr) return false;
  target->name = name;
  m_configDirty = true;
  return true;
}

Resource& MetadataWriterImpl::AddResource(int key, int ownerId, int mod, std::string name) {
  // A repeated key keeps its first name, owner and id. Owner 20000 with key 1 gives id 20000001.
  auto [it, inserted] = m_resources.try_emplace(key);
  if (inserted) {
    it->second.name = std::move(name);
    it->second.mod = mod;
    // Unsigned arithmetic: an odd owner id wraps instead of overflowing.
    it->second.id = static_cast<int>(static_cast<uint32_t>(ownerId) * 1000u + static_cast<uint32_t>(key));
    it->second.owner = ownerId;
  }
  return it->second;
}

void MetadataWriterImpl::AddStatistic(const std::string& name, int ownerId) {
  ++m_lastStatisticId;
  m_statistics.push_back(Statistic{m_lastStatisticId, name, ownerId});
}

void MetadataWriterImpl::SetBoxes(const std::vector<MotionBox>& boxes) {
  if (!m_motionBoxesOn) return;
  m_boxes.assign(boxes.begin(), boxes.end());
}

bool MetadataWriterImpl::AddOccurrence(int eventId, const Occurrence& occurrence) {
  for (Event& e : m_events) {
    if (e.id != eventId) continue;
    e.occurrences.push_back(occurrence);
    ++m_liveOccurrences;
    return true;
  }
  return false;
}

void MetadataWriterImpl::AddPosition(int objectId, const MotionBox& box, uint64_t time) {
  TrackedObject& o = m_objects[objectId];
  // A new position starts unsent, so unsentCount rises with it; WriteTrackedObject lowers it
  // again.
  o.positions.push_back(Position{box, time, false});
  ++o.unsentCount;
}

}  // namespace ombrix_mtd

/*
 * Turns requests for motion reporting and rule events into entries of the model behind m_impl. The
 * two motion resources share one event and one engine, which come with the first of them and go
 * with the boxes when the level is off. The rule events all pass through AddRuleEvent, and the
 * instance it returns is what the matching setter needs later to find the event again.
 */
#include "framework/ombrix_mtd/MetadataWriter.h"

namespace ombrix_mtd {

MetadataWriter::MetadataWriter(int width, int height)
    : m_impl(std::make_unique<MetadataWriterImpl>(width, height)) {}

MetadataWriter::~MetadataWriter() = default;

void MetadataWriter::AddMotionResource(int key, const char* name, bool& flag) {
  MetadataWriterImpl& w = *m_impl;
  int ownerId = kEngineIdBase + kEngineMotion;
  // The motion event and engine serve both motion resources: whichever comes
  // first makes them.
  if (!w.m_motionLevelOn && !w.m_motionBoxesOn) {
    m_motionEventId = w.AddEvent(EVENT_MOTION, "Motion Event").id;
    Owner& engine = w.m_engines[kEngineMotion];
    engine.name = "Motion Engine";
    engine.id = kEngineIdBase + kEngineMotion;
    w.m_configDirty = true;
    ownerId = engine.id;
  }
  w.AddResource(key, ownerId, 0, name);
  // Set only now, after the test above has read both flags: flag refers to one of them.
  flag = true;
}

void MetadataWriter::AddMotionLevel() {
  AddMotionResource(kResourceMotionLevel, "MotionLevel", m_impl->m_motionLevelOn);
}

void MetadataWriter::AddMotionBoxes() {
  AddMotionResource(kResourceMotionBoxes, "MotionBoxes", m_impl->m_motionBoxesOn);
}

void MetadataWriter::RemoveMotionBoxes() {
  MetadataWriterImpl& w = *m_impl;
  w.m_motionBoxesOn = false;
  w.m_resources.erase(kResourceMotionBoxes);
  // The level's resource names the same engine as its owner, so engine and event stay while the
  // level is on.
  if (!w.m_motionLevelOn) {
    w.m_engines.erase(kEngineMotion);
    w.RemoveEvent(m_motionEventId);
  }
}

int MetadataWriter::AddRuleEvent(int type, const char* typeName, const char* firstStat,
                                 const char* secondStat) {
  Event& e = m_impl->AddEvent(type, typeName);
  // A starting value: SetRuleId later replaces it in place, so the attribute is not listed twice.
  e.SetAttribute(kRuleIdAttribute, 1);
  m_impl->AddStatistic(firstStat, e.id);
  m_impl->AddStatistic(secondStat, e.id);
  return e.instance;
}

bool MetadataWriter::SetRuleId(int type, int instance, unsigned ruleId) {
  // Recomputes the id that AddEvent gave: type 5, instance 2 is (5 + 300) * 100 + 2 = 30502.
  const int id = EventId(type, instance);
  for (Event& e : m_impl->m_events) {
    if (e.id != id) continue;
    e.SetAttribute(kRuleIdAttribute, ruleId);
    m_impl->m_configDirty = true;
    return true;
  }
  return false;
}

int MetadataWriter::AddPeopleCountingEvent() {
  return AddRuleEvent(EVENT_PEOPLE_COUNTING, "People Counting Event", "Entries", "Exits");
}

int MetadataWriter::AddQueueEvent() {
  return AddRuleEvent(EVENT_QUEUE, "Queue Event", "Queue Length", "Wait Time");
}

int MetadataWriter::AddDwellTimeEvent() {
  return AddRuleEvent(EVENT_DWELL_TIME, "Dwell Time Event", "Visitors", "Dwelling Time");
}

bool MetadataWriter::SetPeopleCountingRuleId(const int& instance, unsigned ruleId) {
  return SetRuleId(EVENT_PEOPLE_COUNTING, instance, ruleId);
}

bool MetadataWriter::SetQueueRuleId(const int& instance, unsigned ruleId) {
  return SetRuleId(EVENT_QUEUE, instance, ruleId);
}

bool MetadataWriter::SetDwellTimeRuleId(const int& instance, unsigned ruleId) {
  return SetRuleId(EVENT_DWELL_TIME, instance, ruleId);
}

}  // namespace ombrix_mtd

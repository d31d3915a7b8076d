#pragma once
// The metadata writer a camera holds (by shared ownership): the front-end that
// adds reportable content to its model. Every operation is called with the
// camera's metadata lock held.

#include <memory>

#include "framework/ombrix_mtd/MetadataWriterImpl.h"

namespace ombrix_mtd {

// The attribute that carries a camera rule's id on its event.
inline constexpr const char* kRuleIdAttribute = "Talvane Event Id";

class MetadataWriter {
 public:
  // width and height: the coordinate range of the boxes the camera reports.
  MetadataWriter(int width, int height);
  ~MetadataWriter();
  MetadataWriter(const MetadataWriter&) = delete;
  MetadataWriter& operator=(const MetadataWriter&) = delete;

  // Resource "MotionLevel" (key 0). The first of AddMotionLevel and
  // AddMotionBoxes on a writer also makes "Motion Event" and "Motion Engine".
  void AddMotionLevel();
  // Resource "MotionBoxes" (key 1).
  void AddMotionBoxes();
  // Switches the boxes off and erases their resource; with the level off as
  // well, also the motion engine and the motion event that this writer made
  // last (30001 when it made none).
  void RemoveMotionBoxes();

  // Each makes one event with its two statistics and answers its instance.
  int AddPeopleCountingEvent();
  int AddQueueEvent();
  int AddDwellTimeEvent();
  // Set the rule id of the event with that instance; false when there is none.
  bool SetPeopleCountingRuleId(const int& instance, unsigned ruleId);
  bool SetQueueRuleId(const int& instance, unsigned ruleId);
  bool SetDwellTimeRuleId(const int& instance, unsigned ruleId);

  // The model itself, for the camera's hooks and the renderings.
  MetadataWriterImpl& Impl() { return *m_impl; }
  const MetadataWriterImpl& Impl() const { return *m_impl; }

 private:
  void AddMotionResource(int key, const char* name, bool& flag);
  int AddRuleEvent(int type, const char* typeName, const char* firstStat, const char* secondStat);
  bool SetRuleId(int type, int instance, unsigned ruleId);

  std::unique_ptr<MetadataWriterImpl> m_impl;
  // Id of the motion event that the motion resources belong to. Each time the
  // boxes come back alone a new motion event is made (instance numbers are never
  // given twice), so this follows it and the removal takes the live one.
  int m_motionEventId = EventId(EVENT_MOTION, 1);
};

}  // namespace ombrix_mtd

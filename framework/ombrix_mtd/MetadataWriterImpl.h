#pragma once
// The model and live data of one metadata writer, and its two renderings:
// the configuration record "c" and the data record "k" (Records.cc).
//
// Takes no lock of its own: the camera holds its metadata lock around every use.
// The front-end (MetadataWriter) and the camera's hooks read and set the members
// directly.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "framework/ombrix_mtd/Model.h"

namespace ombrix_mtd {

// Resource keys.
constexpr int kResourceMotionLevel = 0;
constexpr int kResourceMotionBoxes = 1;
constexpr int kResourceObjects = 2;
constexpr int kResourceValue = 3;

// The only engine key in use, and the offset from engine key to engine id.
constexpr int kEngineMotion = 0;
constexpr int kEngineIdBase = 20000;

// Available-event kinds.
constexpr int kDetectorField = 0;
constexpr int kDetectorLine = 1;
constexpr int kDetectorLoitering = 2;

// (type + 300) * 100 + instance: the first motion event is 30001.
constexpr int EventId(int type, int instance) { return (type + 300) * 100 + instance; }

class MetadataWriterImpl {
 public:
  MetadataWriterImpl(int width, int height);

  // Makes the next event of a type (instance numbers are never given twice by
  // one writer) and marks the configuration dirty. The event stands last in
  // m_events; the reference stays valid until the event is removed.
  Event& AddEvent(int type, const std::string& typeName);
  // Erases the statistics owned by eventId (always) and the first event with
  // that id. False, and the configuration untouched, when no event has it.
  bool RemoveEvent(int eventId);
  // Renames the event with eventId (the last one, should several carry it).
  // False, changing nothing, when another event already has the name or no
  // event has the id.
  bool RenameEvent(const std::string& name, int eventId);
  // Inserts a resource under key unless one stands there already; returns the
  // one under key afterwards.
  Resource& AddResource(int key, int ownerId, int mod, std::string name);
  void AddStatistic(const std::string& name, int ownerId);
  // Replaces the box list, only while the boxes are reported.
  void SetBoxes(const std::vector<MotionBox>& boxes);

  // Fillers for the live data that the cameras here never send; they keep the
  // counts that the data record relies on. AddOccurrence answers false when no
  // event has eventId.
  bool AddOccurrence(int eventId, const Occurrence& occurrence);
  void AddPosition(int objectId, const MotionBox& box, uint64_t time);

  // Replace out's content with the configuration record; clears m_configDirty.
  void WriteConfig(std::string& out, const uint64_t& systemTime);
  // Replace out's content with the one-line data record and move the live data
  // on. Reuses out's storage: in steady state it allocates nothing.
  void WriteData(std::string& out, const uint64_t& systemTime);

  // ---- State, in this order. ----
  int m_width = 0;
  int m_height = 0;
  uint32_t m_systemTimeUnit = 10000;                    // ticks per millisecond
  int64_t m_systemTimeEpoch = 116444736000000000LL;     // 1601 to 1970 in 100-ns ticks
  bool m_configDirty = false;
  std::map<std::string, int> m_availableEvents;  // detector name to kind
  std::list<Event> m_events;
  std::map<int, int> m_instanceCounts;  // event type to last instance given
  std::map<int, Owner> m_engines;
  std::map<int, Resource> m_resources;
  std::list<Statistic> m_statistics;
  int m_lastStatisticId = 0;
  uint32_t m_liveOccurrences = 0;   // occurrences the events hold
  uint32_t m_endedOccurrences = 0;  // marked ended by the current data record
  bool m_motionLevelOn = false;
  bool m_motionBoxesOn = false;
  bool m_valueOn = false;
  uint32_t m_objectsOn = 0;
  double m_motionLevel = 0.0;
  std::vector<MotionBox> m_boxes;  // vector so that replacing the boxes reuses storage
  std::map<int, TrackedObject> m_objects;
  uint32_t m_value = 0;
  float m_valueFloat = 0.0f;
  uint32_t m_valueLabel = 0;
  uint32_t m_valueFloatLabel = 0;

 private:
  // The id of the resource under key, inserting an empty one when absent.
  int ResourceIdOf(int key);
};

}  // namespace ombrix_mtd

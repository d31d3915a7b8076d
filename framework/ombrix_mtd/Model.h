#pragma once
// The analytics model of one camera: what it can report (events, engines,
// resources, statistics) and the live data (motion level, boxes, tracked
// objects, a counted value, event occurrences). Plain records; the writer
// (MetadataWriterImpl.h) owns them.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framework/ombrix_mtd/MotionBox.h"

namespace ombrix_mtd {

struct Attribute {
  std::string name;
  std::string value;  // decimal text
};

// A named, numbered holder of attributes: engines are plain owners, events
// derive from it.
struct Owner {
  std::string name;
  int id = 0;  // rendered as an unsigned number
  std::vector<Attribute> attributes;

  Owner() = default;
  Owner(const Owner&) = default;
  Owner(Owner&&) = default;
  Owner& operator=(const Owner&) = default;
  Owner& operator=(Owner&&) = default;
  virtual ~Owner() = default;

  // Replaces the value of the first attribute of this name, in place, or
  // appends a new attribute at the end.
  void SetAttribute(const std::string& name, int value);
  void SetAttribute(const std::string& name, unsigned value);
};

enum EventType {
  EVENT_MOTION = 0,
  EVENT_DWELL_TIME = 3,
  EVENT_QUEUE = 4,
  EVENT_PEOPLE_COUNTING = 5,
};

// One happening of an event.
struct Occurrence {
  int id = 0;            // rendered as an unsigned number
  bool risen = false;    // began since the last data record
  bool ended = false;    // over: reported once as fallen, then erased
  bool updated = false;  // refreshed since the last data record
  int objectId = -1;     // tracked object concerned, -1 for none
  int kind = 0;          // 1: ends by itself when a data record finds it neither risen nor updated
};

struct Event : Owner {
  int type = 0;  // EventType
  std::string typeName;
  int instance = 0;  // 1-based number within its type
  std::vector<Occurrence> occurrences;
};

struct Label {
  int owner = 0;
  int id = 0;
  std::string name;
};

// A channel of live values that data records refer to by id.
struct Resource {
  std::string name;
  int mod = 0;    // 0 "replace", else "add"
  int id = 0;     // owner id * 1000 + key
  int owner = 0;  // id of the owning engine or event
  std::vector<Label> labels;
};

// A figure that an event reports as samples.
struct Statistic {
  int id = 0;
  std::string name;
  int owner = 0;  // id of the owning event
};

// One sighting of a tracked object.
struct Position {
  MotionBox box{};
  uint64_t time = 0;  // rendered unchanged
  bool sent = false;  // rendered once already
};

struct TrackedObject {
  std::vector<Position> positions;  // in order of arrival
  int unsentCount = 0;              // positions whose sent is still false
  float confidence = 0.0f;
  std::map<int, uint32_t> intLabels;
  std::map<int, uint32_t> intLabels2;
  std::map<int, float> floatLabels;
  std::map<int, bool> boolLabels;
};

// "Motion Event" and 1 give "Motion Event #1".
std::string FormatEventName(const std::string& typeName, int instance);

}  // namespace ombrix_mtd

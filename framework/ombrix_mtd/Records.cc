// The two metadata records: the configuration record "c" (one element per
// line, indented with tabs) and the data record "k" (one line). Both are
// written piece by piece without escaping: names stand in the text exactly as
// the model holds them.
//
// Numbers go through std::to_chars, which follows the classic "C" conventions
// whatever locale the host process has set, and allocates nothing.

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "framework/ombrix_mtd/MetadataWriterImpl.h"

namespace ombrix_mtd {
namespace {

// Appends to a record that it empties first (keeping the string's storage).
class RecordText {
 public:
  explicit RecordText(std::string& out) : m_out(out) { m_out.clear(); }

  RecordText& operator<<(std::string_view text) {
    m_out.append(text);
    return *this;
  }
  RecordText& operator<<(char c) {
    m_out.push_back(c);
    return *this;
  }

  // Opens a configuration line.
  RecordText& Line(int tabs) {
    // tabs must not be negative: the cast would turn it into a huge count.
    m_out.append(static_cast<size_t>(tabs), '\t');
    return *this;
  }
  void EndLine() { m_out.push_back('\n'); }

  RecordText& U32(uint32_t v) { return Integer(v); }
  RecordText& U64(uint64_t v) { return Integer(v); }
  RecordText& I64(int64_t v) { return Integer(v); }
  RecordText& I16(int16_t v) { return Integer(v); }
  // %g with precision 6.
  RecordText& Real(double v) {
    // Six significant digits bound the length: a long result such as -1.23457e-308 takes 13
    // characters, so the buffer suffices and the error code needs no test. 1234567 comes out as
    // 1.23457e+06.
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    m_out.append(buf, r.ptr);
    return *this;
  }
  // Four box values "left,top,right,bottom".
  RecordText& Box(const MotionBox& b) {
    I16(b.left) << ',';
    I16(b.top) << ',';
    I16(b.right) << ',';
    return I16(b.bottom);
  }

 private:
  template <class T>
  RecordText& Integer(T v) {
    // The longest 64-bit values take 20 characters, sign included, so 24 are enough for the types
    // passed here. to_chars writes no terminating NUL; r.ptr marks the end.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    m_out.append(buf, r.ptr);
    return *this;
  }

  // The caller's string, which must outlive this object.
  std::string& m_out;
};

// Ids are rendered unsigned, so an id of -1 would read 4294967295.
uint32_t U(int v) { return static_cast<uint32_t>(v); }

// MS: milliseconds since 1970, in unsigned 64-bit arithmetic.
uint64_t Milliseconds(const MetadataWriterImpl& w, uint64_t systemTime) {
  // With the default unit and epoch, 116444736000010000 gives 10000 / 10000 = 1 ms. A time before
  // the epoch wraps to a very large number instead of turning negative. The unit must not be 0.
  return (systemTime - static_cast<uint64_t>(w.m_systemTimeEpoch)) / w.m_systemTimeUnit;
}

// Leaves the metadata element open: WriteConfig ends the line after it, WriteData continues on the
// same line, and each closes the element at its own end.
void WriteHead(RecordText& t, const MetadataWriterImpl& w, const char* type, uint64_t systemTime) {
  t << "<metadata type=\"" << type << "\" time=\"";
  t.U64(Milliseconds(w, systemTime)) << "\" system_time=\"";
  t.U64(systemTime) << "\">";
}

// A text element on its own configuration line.
template <class Fill>
void TextLineWith(RecordText& t, int tabs, std::string_view element, Fill fill) {
  // fill supplies just the content between the two tags; it must not end the line, which happens
  // here once the end tag is written.
  t.Line(tabs) << '<' << element << '>';
  fill(t);
  t << "</" << element << '>';
  t.EndLine();
}

void TextLine(RecordText& t, int tabs, std::string_view element, std::string_view text) {
  TextLineWith(t, tabs, element, [text](RecordText& r) { r << text; });
}

void TextLineU32(RecordText& t, int tabs, std::string_view element, uint32_t v) {
  TextLineWith(t, tabs, element, [v](RecordText& r) { r.U32(v); });
}

void TagLine(RecordText& t, int tabs, std::string_view tag) {
  t.Line(tabs) << tag;
  t.EndLine();
}

void NamedStartLine(RecordText& t, int tabs, std::string_view element, const std::string& name) {
  t.Line(tabs) << '<' << element << " name=\"" << name << "\">";
  t.EndLine();
}

// The attributes block of an event or an engine (tabs 3 to 5).
void WriteAttributes(RecordText& t, const Owner& owner) {
  // An owner without attributes gets no block at all, rather than an empty one.
  if (owner.attributes.empty()) return;
  TagLine(t, 3, "<attributes>");
  for (const Attribute& a : owner.attributes) {
    TagLine(t, 4, "<att>");
    TextLine(t, 5, "name", a.name);
    TextLine(t, 5, "value", a.value);
    TagLine(t, 4, "</att>");
  }
  TagLine(t, 3, "</attributes>");
}

const char* DetectorKindName(int kind) {
  switch (kind) {
    case kDetectorField: return "Field Detector";
    case kDetectorLine: return "Line Detector";
    case kDetectorLoitering: return "Loitering";
    // Null tells WriteConfig to leave the entry out of the list.
    default: return nullptr;
  }
}

void WriteTrackedObject(RecordText& t, int objectId, TrackedObject& o) {
  t << "<object id=\"";
  t.U32(U(objectId)) << "\"><properties><positions>";
  for (Position& p : o.positions) {
    t << "<position><pos>";
    t.Box(p.box) << "</pos><time>";
    t.U64(p.time) << "</time></position>";
    // Only the first rendering of a position lowers unsentCount, which keeps it equal to the
    // number of positions still unsent. Two new positions take it from 2 to 0; rendering them
    // again leaves it at 0.
    if (!p.sent) {
      p.sent = true;
      --o.unsentCount;
    }
  }
  t << "</positions>";
  // The default confidence of 0 counts as none and is left out.
  if (o.confidence > 0) {
    t << "<confidence>";
    t.Real(o.confidence) << "</confidence>";
  }
  t << "</properties>";
  // The four maps share one labels block, which is opened when at least one of them has an entry.
  if (!o.intLabels.empty() || !o.intLabels2.empty() || !o.floatLabels.empty() ||
      !o.boolLabels.empty()) {
    t << "<labels>";
    // Opens a label and hands the record back, so that each loop can append its own kind of value
    // and the end tag in one chain.
    auto open = [&t](int ref) -> RecordText& {
      t << "<label ref=\"";
      return t.U32(U(ref)) << "\">";
    };
    for (const auto& [ref, v] : o.intLabels) open(ref).U32(v) << "</label>";
    for (const auto& [ref, v] : o.intLabels2) open(ref).U32(v) << "</label>";
    for (const auto& [ref, v] : o.floatLabels) open(ref).Real(v) << "</label>";
    for (const auto& [ref, v] : o.boolLabels) open(ref) << (v ? "true" : "false") << "</label>";
    t << "</labels>";
  }
  t << "</object>";
}

}  // namespace

// The empty resource has id 0, so a data record that needed it refers to 0.
int MetadataWriterImpl::ResourceIdOf(int key) {
  // An absent key gets an empty resource, which the next configuration record lists.
  return m_resources[key].id;
}

// Renders the whole model each time, not just what changed. The blocks for available events,
// events, engines and statistics are left out when their containers are empty.
void MetadataWriterImpl::WriteConfig(std::string& out, const uint64_t& systemTime) {
  RecordText t(out);
  WriteHead(t, *this, "c", systemTime);
  t.EndLine();
  TextLineWith(t, 1, "size", [this](RecordText& r) { r.U32(U(m_width)) << ','; r.U32(U(m_height)); });
  TextLineU32(t, 1, "system_time_unit", m_systemTimeUnit);
  TextLineWith(t, 1, "system_time_epoch", [this](RecordText& r) { r.I64(m_systemTimeEpoch); });

  if (!m_availableEvents.empty()) {
    TagLine(t, 1, "<available_events>");
    for (const auto& entry : m_availableEvents) {
      const char* kindName = DetectorKindName(entry.second);
      if (kindName == nullptr) continue;
      const auto& name = entry.first;  // a plain reference: lambdas may not capture bindings in C++20
      TextLineWith(t, 2, "event", [&](RecordText& r) { r << name << ',' << kindName; });
    }
    TagLine(t, 1, "</available_events>");
  }

  if (!m_events.empty()) {
    TagLine(t, 1, "<events>");
    for (const Event& e : m_events) {
      NamedStartLine(t, 2, "event", e.name);
      TextLine(t, 3, "type", e.typeName);
      TextLineU32(t, 3, "id", U(e.id));
      TextLine(t, 3, "zone", "0");
      WriteAttributes(t, e);
      TagLine(t, 2, "</event>");
    }
    TagLine(t, 1, "</events>");
  }

  if (!m_engines.empty()) {
    TagLine(t, 1, "<engines>");
    for (const auto& [key, engine] : m_engines) {
      NamedStartLine(t, 2, "engine", engine.name);
      TextLineU32(t, 3, "id", U(engine.id));
      WriteAttributes(t, engine);
      TagLine(t, 2, "</engine>");
    }
    TagLine(t, 1, "</engines>");
  }

  // Unlike the blocks around it, this one is written even when there are no resources.
  TagLine(t, 1, "<resources>");
  for (const auto& [key, r] : m_resources) {
    NamedStartLine(t, 2, "resource", r.name);
    TextLineU32(t, 3, "id", U(r.id));
    TextLineU32(t, 3, "owner", U(r.owner));
    TextLine(t, 3, "mod", r.mod == 0 ? "replace" : "add");
    if (!r.labels.empty()) {
      TagLine(t, 3, "<labels>");
      for (const Label& l : r.labels) {
        NamedStartLine(t, 4, "label", l.name);
        TextLineU32(t, 5, "id", U(l.id));
        TextLineU32(t, 5, "owner", U(l.owner));
        TagLine(t, 4, "</label>");
      }
      TagLine(t, 3, "</labels>");
    }
    TagLine(t, 2, "</resource>");
  }
  TagLine(t, 1, "</resources>");

  if (!m_statistics.empty()) {
    TagLine(t, 1, "<statistics>");
    for (const Statistic& s : m_statistics) {
      NamedStartLine(t, 2, "stat", s.name);
      TextLine(t, 3, "type", "sample");
      TextLineU32(t, 3, "id", U(s.id));
      TextLineU32(t, 3, "owner", U(s.owner));
      TagLine(t, 2, "</stat>");
    }
    TagLine(t, 1, "</statistics>");
  }

  TagLine(t, 0, "</metadata>");
  // Cleared last, when the text holds every change so far; the camera's lock keeps a new change
  // from slipping in between and losing its mark.
  m_configDirty = false;
}

// Writes the resources that are switched on, then the occurrences, and changes the live data on
// the way: positions become sent, risen and updated are cleared, ended occurrences are erased. A
// second call therefore does not repeat the first record, and a record that is thrown away loses
// those transitions.
void MetadataWriterImpl::WriteData(std::string& out, const uint64_t& systemTime) {
  RecordText t(out);
  WriteHead(t, *this, "k", systemTime);
  t << "<resources>";

  // The ref is the id that the configuration record lists for this resource: with owner 20000 and
  // key 0 it is 20000000.
  if (m_motionLevelOn) {
    t << "<resource ref=\"";
    t.U32(U(ResourceIdOf(kResourceMotionLevel))) << "\"><value>";
    t.Real(m_motionLevel) << "</value></resource>";
  }
  if (m_motionBoxesOn) {
    t << "<resource ref=\"";
    t.U32(U(ResourceIdOf(kResourceMotionBoxes))) << "\">";
    // With no boxes in the list the resource still appears, just without objects.
    for (const MotionBox& b : m_boxes) {
      t << "<object>";
      t.Box(b) << "</object>";
    }
    t << "</resource>";
  }
  if (m_objectsOn != 0) {
    t << "<resource ref=\"";
    t.U32(U(ResourceIdOf(kResourceObjects))) << "\">";
    for (auto& [objectId, o] : m_objects) WriteTrackedObject(t, objectId, o);
    t << "</resource>";
  }
  if (m_valueOn) {
    t << "<resource ref=\"";
    t.U32(U(ResourceIdOf(kResourceValue))) << "\"><value><properties>";
    t.U32(m_value) << "</properties><labels><label ref=\"";
    t.U32(m_valueLabel) << "\">";
    t.U32(m_value) << "</label>";
    // The integer value above is always given a label, but a float value of 0 gets none.
    if (m_valueFloat != 0) {
      t << "<label ref=\"";
      t.U32(m_valueFloatLabel) << "\">";
      t.Real(m_valueFloat) << "</label>";
    }
    t << "</labels></value></resource>";
  }
  t << "</resources>";

  // Occurrence pass: a self-ending occurrence that nothing refreshed is over.
  for (Event& e : m_events) {
    for (Occurrence& o : e.occurrences) {
      // Example for kind 1: the first record reports the occurrence as risen and clears risen. If
      // nothing sets updated before the second record, this test marks it as ended, and that same
      // record reports it as fallen and erases it.
      if (o.kind == 1 && !o.risen && !o.updated) {
        o.ended = true;
        ++m_endedOccurrences;
      }
    }
  }
  // Tested after the pass above, so endings found just now count too. With nothing live and
  // nothing ended the block is left out.
  if (m_liveOccurrences != 0 || m_endedOccurrences != 0) {
    t << "<events>";
    for (Event& e : m_events) {
      auto& list = e.occurrences;
      // The index advances only when the occurrence stays. Erasing at index 0 moves the next
      // occurrence into place 0, and a step forward would skip it.
      for (size_t i = 0; i < list.size();) {
        Occurrence& o = list[i];
        t << "<event ref=\"";
        t.U32(U(e.id)) << "\" id=\"";
        t.U32(U(o.id)) << "\">";
        if (o.risen) {
          t << "<status>risen</status>";
          o.risen = false;
        } else if (o.ended) {
          t << "<status>fallen</status>";
        }
        if (o.objectId != -1) {
          t << "<object id=\"";
          t.U32(U(o.objectId)) << "\"/>";
        }
        t << "</event>";
        // Cleared in each record, so an occurrence of kind 1 needs a new update before the next
        // record to stay alive.
        o.updated = false;
        if (o.ended) {
          list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
          // The test keeps the unsigned count from wrapping below 0.
          if (m_liveOccurrences != 0) --m_liveOccurrences;
        } else {
          ++i;
        }
      }
    }
    t << "</events>";
    // This count covers one record only; the next pass starts again from 0.
    m_endedOccurrences = 0;
  }

  t << "</metadata>\n";
}

}  // namespace ombrix_mtd

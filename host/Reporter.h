#pragma once
// What plugin-host shows: plain lines for a person, or with --json one JSON
// object per line for scripts. It also keeps the counts for the summary. In
// plain mode errors go to the error stream (standard error), the rest to the
// output; with --json every object goes to the output.
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "host/Events.h"
#include "host/Json.h"

namespace host {

struct RunTotals {
  uint64_t frames = 0;
  uint64_t keyFrames = 0;
  uint64_t frameBytes = 0;
  double firstFrame = -1, lastFrame = -1;
  std::map<std::string, uint64_t> sizes;  // "640x480" -> frames of that size
  struct Alarm {
    std::string name;
    int type = 0;
    int state = 0;
    uint64_t on = 0, off = 0;  // state changes reported
  };
  std::map<int, Alarm> alarms;
  std::map<int, Alarm> auxes;
  uint64_t configRecords = 0, dataRecords = 0;
  uint64_t audio = 0, moduleMessages = 0, notices = 0, contextMismatches = 0, otherEvents = 0;
};

class Reporter {
 public:
  // err: where errors go in plain mode (null: out).
  Reporter(FILE* out, bool json, FILE* err = nullptr) : m_out(out), m_err(err != nullptr ? err : out), m_json(json) {}

  bool Json() const { return m_json; }
  // A line of the host's own (loading, connecting, results). plain is the text
  // for a person; fields the JSON object, whose "event" key comes from event.
  void Say(double t, const std::string& event, const std::string& plain, JsonObject fields = {});
  // A line without a time stamp (before the run starts, and the summary).
  void SayPlain(const std::string& event, const std::string& plain, JsonObject fields = {});
  // The same for errors: in plain mode on the error stream.
  void Fail(double t, const std::string& event, const std::string& plain, JsonObject fields = {});
  void FailPlain(const std::string& event, const std::string& plain, JsonObject fields = {});
  // What a device callback delivered. After StopAt, events that happened at or
  // after the stop are neither shown nor counted (but for context mismatches,
  // which are faults of the plug-in whenever they come).
  void Show(const Event& e);
  void StopAt(double t) { m_stopAt = t; }
  // The video line for the second that ends at t (frames per second, size, key
  // frames). Call about once a second while a channel is connected.
  void Second(double t);

  const RunTotals& Totals() const { return m_totals; }
  // false once output could not be written (the reader went away).
  bool Healthy() const { return m_healthy; }

  static std::string CodecName(int codec);
  static std::string AlarmTypeName(int type);
  // One line of at most max bytes, safe to print on a terminal: runs of line
  // ends, tabs and blanks become one blank; every byte that is not part of
  // valid UTF-8 and every other control character (C0, DEL, C1 and the
  // bidirectional controls) becomes "?"; valid UTF-8 stays, and a cut never
  // splits a character. Every text that comes from the camera or the plug-in
  // goes through it.
  static std::string Preview(const std::string& text, size_t max);

 private:
  void Emit(const std::string& line);
  void EmitError(const std::string& line);
  std::string Stamp(double t) const;

  FILE* m_out;
  FILE* m_err;
  bool m_json;
  double m_stopAt = -1;  // < 0: not stopped
  bool m_healthy = true;
  RunTotals m_totals;
  // Frames since the last video line.
  uint64_t m_secFrames = 0, m_secKey = 0, m_secBytes = 0;
  FrameInfo m_lastInfo{};
  int m_lastChannel = 0;
  bool m_anyFrame = false;
};

}  // namespace host

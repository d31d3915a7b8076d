/*
 * Turns the events of a run, and the host's own messages, into output lines while keeping the
 * totals the closing summary is built from. Show counts an event and builds both a plain text and
 * a JSON object; Say or Fail then picks one form, and Emit writes it. Frames also feed a set of
 * per-second counters, which Second prints and clears, so plain mode gets one video line a second
 * instead of one per frame. A failed write to the output clears the healthy flag, which RunDevice
 * polls to end the run. Nothing here takes a lock: RunDevice makes its calls from a single thread.
 */
#include "host/Reporter.h"

#include <cerrno>
#include <utility>

#include "framework/Utf8.h"

namespace host {

namespace {

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Characters a terminal acts on rather than shows: the C0 controls, DEL and the
// C1 controls (U+0080-U+009F, among them CSI), and the bidirectional controls,
// which reorder what follows them on the line (U+061C, U+200E, U+200F,
// U+202A-U+202E, U+2066-U+2069).
bool IsTerminalControl(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Divides by 1024, so 1536 bytes reads "1.5 KiB".
std::string Kib(double bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024.0);
  return buf;
}

// Three-valued: 1 is a key frame, 0 is not, and any other value counts as undecided. The totals
// count a frame as a key frame only on exactly 1.
const char* KeyText(int keyFrame) {
  return keyFrame == 1 ? "key frame" : keyFrame == 0 ? "not a key frame" : "key frame undecided";
}

}  // namespace

namespace {

// The record without its <metadata ...> and </metadata> tags, which carry only
// the kind and the times: what is left is what a person wants to see.
std::string RecordBody(const std::string& text) {
  // Without a leading tag begin stays 0, and without a closing one end stays at the size, so text
  // in another form comes through whole.
  size_t begin = 0, end = text.size();
  if (text.compare(0, 9, "<metadata") == 0) {
    const size_t close = text.find('>');
    if (close != std::string::npos) begin = close + 1;
  }
  const size_t tail = text.rfind("</metadata>");
  // The closing tag must lie at or after begin, or end - begin would wrap around. In
  // "<metadata</metadata>" the first '>' is the last byte, so begin is 20 while tail is 9; end
  // then stays 20 and the body is empty.
  if (tail != std::string::npos && tail >= begin) end = tail;
  return text.substr(begin, end - begin);
}

}  // namespace

std::string Reporter::CodecName(int codec) {
  switch (codec) {
    case 4: return "MPEG-4";
    case 6: return "H.264";
    case 8: return "JPEG";
    case 14: return "H.265";
    case 100: return "auto";
    default: return "codec " + std::to_string(codec);
  }
}

std::string Reporter::AlarmTypeName(int type) {
  switch (type) {
    case 0: return "motion";
    case 2: return "input";
    default: return "type " + std::to_string(type);
  }
}

// Works in one pass over the bytes: blanks are collapsed first, then each UTF-8 sequence is copied
// or replaced, and the length is cut last, so max applies to the cleaned text and not to the
// input.
std::string Reporter::Preview(const std::string& text, size_t max) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const limit = p + text.size();
  std::string out;
  bool blank = false;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      // The out.empty() test drops leading blanks; the blank flag lets only the first of a run
      // through.
      if (!blank && !out.empty()) out += ' ';
      blank = true;
      ++i;
      continue;
    }
    blank = false;
    uint32_t cp = 0;
    const size_t n = Utf8Sequence(p + i, limit, &cp);
    if (n == 0) {
      out += '?';  // no UTF-8: a terminal in another mode may read it as a control (0x9B is CSI)
      // Steps over a single byte only, so a valid character right after a broken one is still
      // recognised.
      ++i;
    } else if (IsTerminalControl(cp)) {
      out += '?';
      // The whole sequence becomes one "?": U+202E takes three bytes but leaves a single mark.
      i += n;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  // Runs are already collapsed, so at most one trailing blank can be left.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > max) {
    // Cut before the character that does not fit whole: out is valid UTF-8, so
    // a continuation byte (10xxxxxx) is never where a character starts.
    size_t cut = max > 3 ? max - 3 : 0;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    // With max 80 the cut starts at 77, leaving room for the three dots. If byte 77 is the second
    // byte of a two-byte character, cut moves to 76 and the line ends up 79 bytes long.
    out.resize(cut);
    out += "...";
  }
  return out;
}

std::string Reporter::Stamp(double t) const {
  char buf[32];
  // Pads to seven places so that the lines align: 3.14159 gives "[   3.14] ".
  std::snprintf(buf, sizeof buf, "[%7.2f] ", t);
  return buf;
}

void Reporter::Emit(const std::string& line) {
  // The flag is never set back: after one failed write the later lines are dropped without another
  // attempt.
  if (!m_healthy) return;
  // Flushes after each line, so a reader on a pipe sees it at once and a write error shows here
  // rather than at some later line.
  if (std::fputs(line.c_str(), m_out) < 0 || std::fputc('\n', m_out) == EOF || std::fflush(m_out) != 0)
    m_healthy = false;
}

// A closed error stream does not end the run: the output still works.
void Reporter::EmitError(const std::string& line) {
  // With one shared stream the error line goes through Emit, so that a failed write still counts
  // against Healthy.
  if (m_err == m_out) return Emit(line);
  std::fputs(line.c_str(), m_err);
  std::fputc('\n', m_err);
  std::fflush(m_err);
}

namespace {

// {"event":...,"t":...} followed by the caller's fields.
std::string Splice(JsonObject head, const JsonObject& fields) {
  std::string text = head.Str();
  const std::string body = fields.Str();
  // An empty object is just "{}", two characters, and adds nothing. Otherwise the head loses its
  // closing brace and the body its opening one: {"event":"x"} and {"id":3} become
  // {"event":"x","id":3}.
  if (body.size() > 2) {
    text.pop_back();
    text += "," + body.substr(1);
  }
  return text;
}

}  // namespace

void Reporter::Say(double t, const std::string& event, const std::string& plain, JsonObject fields) {
  if (m_json) {
    JsonObject head;
    head.Add("event", event).Add("t", t);
    Emit(Splice(std::move(head), fields));
  } else {
    Emit(Stamp(t) + plain);
  }
}

void Reporter::SayPlain(const std::string& event, const std::string& plain, JsonObject fields) {
  if (m_json) {
    JsonObject head;
    head.Add("event", event);
    Emit(Splice(std::move(head), fields));
  } else {
    Emit(plain);
  }
}

void Reporter::Fail(double t, const std::string& event, const std::string& plain, JsonObject fields) {
  if (m_json) return Say(t, event, plain, std::move(fields));
  EmitError(Stamp(t) + plain);
}

void Reporter::FailPlain(const std::string& event, const std::string& plain, JsonObject fields) {
  if (m_json) return SayPlain(event, plain, std::move(fields));
  EmitError(plain);
}

void Reporter::Show(const Event& e) {
  // Compares the event's own time, not the time it is shown: after a stop at 5.0, an event stamped
  // 4.9 but taken from the queue later still counts, while one stamped 5.0 does not.
  if (m_stopAt >= 0 && e.t >= m_stopAt && e.kind != EventKind::kContextMismatch) return;
  RunTotals& T = m_totals;
  switch (e.kind) {
    case EventKind::kFrame: {
      ++T.frames;
      // A negative length adds nothing; cast to uint64_t it would wrap to a huge number.
      T.frameBytes += e.length > 0 ? static_cast<uint64_t>(e.length) : 0;
      if (e.info.keyFrame == 1) ++T.keyFrames;
      if (T.firstFrame < 0) T.firstFrame = e.t;
      T.lastFrame = e.t;
      ++T.sizes[std::to_string(e.info.width) + "x" + std::to_string(e.info.height)];
      ++m_secFrames;
      if (e.info.keyFrame == 1) ++m_secKey;
      m_secBytes += e.length > 0 ? static_cast<uint64_t>(e.length) : 0;
      m_lastInfo = e.info;
      m_lastChannel = e.channel;
      if (!m_anyFrame) {
        // Set in JSON mode too, because Second stays silent until it is true.
        m_anyFrame = true;
        if (!m_json)
          Emit(Stamp(e.t) + "video   first frame on channel " + std::to_string(e.channel) + ": " +
               std::to_string(e.info.width) + "x" + std::to_string(e.info.height) + ", " + KeyText(e.info.keyFrame) +
               ", " + CodecName(e.info.codec) + ", " + Kib(e.length));
      }
      if (m_json) {
        JsonObject o;
        o.Add("channel", e.channel).Add("bytes", e.length).Add("flags", e.flags).Add("time", e.time);
        o.Add("keyFrame", e.info.keyFrame).Add("codec", e.info.codec).Add("width", e.info.width);
        o.Add("height", e.info.height).Add("aspectX", static_cast<int>(e.info.aspectX));
        o.Add("aspectY", static_cast<int>(e.info.aspectY));
        Say(e.t, "frame", "", std::move(o));
      }
      return;
    }
    case EventKind::kAlarm: {
      // Creates the entry on first sight and keeps it after a removal, so the summary still lists
      // the alarm with its counts.
      RunTotals::Alarm& a = T.alarms[e.id];
      // An event without a name, such as a removal may be, must not wipe the name already known.
      if (!e.name.empty()) a.name = e.name;
      a.type = e.type;
      a.state = e.state;
      JsonObject o;
      o.Add("id", e.id).Add("present", e.present).Add("name", e.name).Add("state", e.state).Add("type", e.type);
      Say(e.t, "alarm",
          "alarm   " + std::to_string(e.id) + " " + Quoted(Preview(e.name, 80)) +
              (e.present ? " added (" + AlarmTypeName(e.type) + ", state " + std::to_string(e.state) + ")"
                         : " removed"),
          std::move(o));
      return;
    }
    case EventKind::kAlarmState: {
      // A state can come for an id not yet announced; the entry then starts with an empty name,
      // and the line shows "".
      RunTotals::Alarm& a = T.alarms[e.id];
      a.state = e.state;
      // Any state other than 0 counts as on, so state 2 prints "ON (state 2)".
      if (e.state != 0) ++a.on;
      else ++a.off;
      JsonObject o;
      o.Add("id", e.id).Add("name", a.name).Add("state", e.state).Add("type", e.type);
      o.Add("value1", e.value1).Add("value2", e.value2).Add("text", e.text);
      std::string plain =
          "alarm   " + std::to_string(e.id) + " " + Quoted(Preview(a.name, 80)) + ": " + (e.state ? "ON" : "off");
      if (e.state != 0 && e.state != 1) plain += " (state " + std::to_string(e.state) + ")";
      if (!e.text.empty()) plain += " - " + Preview(e.text, 80);
      Say(e.t, "alarm_state", plain, std::move(o));
      return;
    }
    case EventKind::kAux: {
      RunTotals::Alarm& a = T.auxes[e.id];
      if (!e.name.empty()) a.name = e.name;
      a.state = e.state;
      JsonObject o;
      o.Add("id", e.id).Add("present", e.present).Add("name", e.name).Add("state", e.state);
      Say(e.t, "aux",
          "aux     " + std::to_string(e.id) + " " + Quoted(Preview(e.name, 80)) +
              (e.present ? " added (state " + std::to_string(e.state) + ")" : " removed"),
          std::move(o));
      return;
    }
    case EventKind::kAuxState: {
      RunTotals::Alarm& a = T.auxes[e.id];
      a.state = e.state;
      if (e.state != 0) ++a.on;
      else ++a.off;
      JsonObject o;
      o.Add("id", e.id).Add("name", a.name).Add("state", e.state);
      Say(e.t, "aux_state",
          "aux     " + std::to_string(e.id) + " " + Quoted(Preview(a.name, 80)) + ": state " + std::to_string(e.state),
          std::move(o));
      return;
    }
    case EventKind::kMetadata: {
      // An update value of 0 marks a configuration record ("c"); any other value is a data record
      // ("k").
      const bool config = e.update == 0;
      if (config) ++T.configRecords;
      else ++T.dataRecords;
      JsonObject o;
      o.Add("kind", config ? "c" : "k").Add("update", e.update).Add("length", e.length).Add("time", e.time);
      o.Add("text", e.text);
      // The JSON object carries the full text, tags included; only the plain line is stripped and
      // shortened.
      Say(e.t, "metadata",
          std::string("meta    ") + (config ? "c" : "k") + " record, " + std::to_string(e.length) +
              " bytes: " + Preview(RecordBody(e.text), 120),
          std::move(o));
      return;
    }
    case EventKind::kAudio: {
      ++T.audio;
      JsonObject o;
      o.Add("type", e.type).Add("value", e.value1);
      // Plain mode counts audio but prints no line for it.
      if (m_json) Say(e.t, "audio", "", std::move(o));
      return;
    }
    case EventKind::kConfigChanged: {
      ++T.otherEvents;
      JsonObject o;
      o.Add("text", e.text);
      Say(e.t, "config_changed", "config  changed: " + Preview(e.text, 100), std::move(o));
      return;
    }
    case EventKind::kDomeData: {
      ++T.otherEvents;
      JsonObject o;
      o.Add("value", e.value1);
      Say(e.t, "dome_data", "dome    data " + std::to_string(e.value1), std::move(o));
      return;
    }
    case EventKind::kFirmware: {
      ++T.otherEvents;
      JsonObject o;
      o.Add("status", e.state);
      Say(e.t, "firmware", "fw      upload status " + std::to_string(e.state), std::move(o));
      return;
    }
    case EventKind::kImport: {
      ++T.otherEvents;
      JsonObject o;
      o.Add("id", e.id).Add("code", e.state).Add("text", e.text);
      Say(e.t, "import", "import  " + std::to_string(e.id) + ": " + std::to_string(e.state) + " " + Preview(e.text, 200),
          std::move(o));
      return;
    }
    case EventKind::kModuleLog: {
      ++T.moduleMessages;
      JsonObject o;
      o.Add("text", e.text);
      Say(e.t, "module_log", "module  " + Preview(e.text, 200), std::move(o));
      return;
    }
    case EventKind::kNotice: {
      ++T.notices;
      JsonObject o;
      o.Add("text", e.text);
      Say(e.t, "notice", "host    " + Preview(e.text, 200), std::move(o));
      return;
    }
    case EventKind::kContextMismatch: {
      ++T.contextMismatches;
      JsonObject o;
      o.Add("callback", e.name);
      // Goes through Fail, so plain mode puts it on the error stream; e.name holds the callback's
      // name here.
      Fail(e.t, "context_mismatch", "ERROR   " + e.name + " came with context words other than those registered",
           std::move(o));
      return;
    }
  }
}

void Reporter::Second(double t) {
  if (!m_anyFrame) return;
  const FrameInfo& i = m_lastInfo;
  JsonObject o;
  o.Add("channel", m_lastChannel).Add("fps", m_secFrames).Add("width", i.width).Add("height", i.height);
  o.Add("keyFrame", i.keyFrame).Add("keyFrames", m_secKey).Add("codec", i.codec);
  // Guards against division by zero in a second without frames. The JSON average is a whole
  // number: 1000 bytes over 3 frames gives 333.
  o.Add("bytes", m_secFrames > 0 ? m_secBytes / m_secFrames : uint64_t{0});
  std::string plain;
  if (m_secFrames == 0) {
    plain = "video   channel " + std::to_string(m_lastChannel) + ": no frames in the last second";
  } else {
    plain = "video   channel " + std::to_string(m_lastChannel) + ": " + std::to_string(m_secFrames) + " frames/s, " +
            std::to_string(i.width) + "x" + std::to_string(i.height) + ", " +
            (m_secKey == m_secFrames ? std::string("all key frames")
                                     : std::to_string(m_secKey) + " of " + std::to_string(m_secFrames) + " key frames") +
            ", " + CodecName(i.codec) + ", " + Kib(static_cast<double>(m_secBytes) / static_cast<double>(m_secFrames)) +
            " each";
  }
  Say(t, "video", plain, std::move(o));
  // Only the counters restart. The last frame's info and channel stay, so a second without frames
  // still names the channel and, in JSON, the last known size.
  m_secFrames = m_secKey = m_secBytes = 0;
}

}  // namespace host

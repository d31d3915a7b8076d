// plugin-host describe: registration as a recording server does it, then each
// model's name, vendor and capability description.
#include <string>

#include "host/Commands.h"
#include "host/PluginLibrary.h"
#include "host/Reporter.h"

namespace host {

namespace {

// The value attribute of the first <tag ...> at or after pos inside [pos, end).
std::string ValueOf(const std::string& xml, const std::string& tag, size_t pos, size_t end) {
  // The space after the tag keeps longer names from matching: NAME does not find "<NAMES ". Each
  // hit must begin before end, so a missing tag gives an empty string, not a value from beyond the
  // range.
  const size_t at = xml.find("<" + tag + " ", pos);
  if (at == std::string::npos || at >= end) return {};
  const size_t v = xml.find("value=\"", at);
  if (v == std::string::npos || v >= end) return {};
  // The searched text value=" is 7 characters long, so the value starts at v + 7. In <NAME
  // value="JPEG"/> v is 6 and close is 17, which takes 17 - 6 - 7 = 4 characters from position 13.
  const size_t close = xml.find('"', v + 7);
  if (close == std::string::npos || close >= end) return {};
  return xml.substr(v + 7, close - v - 7);
}

// "JPEG: Web based :80, Motion Jpeg :80; H264: RTSP :8554, ..."
std::string CodecSummary(const std::string& xml) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const size_t start = xml.find("<CODEC>", pos);
    if (start == std::string::npos) break;
    size_t end = xml.find("</CODEC>", start);
    // An unclosed block runs to the end of the text; pos then equals the size, the next search
    // finds nothing and the loop ends.
    if (end == std::string::npos) end = xml.size();
    if (!out.empty()) out += "; ";
    // The first NAME after the opening tag is taken as the codec's own, so it has to come before
    // the NAME of the first TRANSPORT.
    out += ValueOf(xml, "NAME", start, end) + ":";
    bool first = true;
    for (size_t t = xml.find("<TRANSPORT>", start); t != std::string::npos && t < end;
         t = xml.find("<TRANSPORT>", t + 1)) {
      out += first ? " " : ", ";
      first = false;
      out += ValueOf(xml, "NAME", t, end) + " :" + ValueOf(xml, "VIDEOPORT", t, end);
    }
    pos = end;
  }
  return out;
}

}  // namespace

// Returns 3 when the library cannot be opened, 1 when registration answered 0 or the output
// failed, and 0 otherwise. A failed registration does not stop the run: the models are still
// listed. Missing exports and factories are shown but leave the status alone.
int RunDescribe(const DescribeOptions& options, FILE* out, FILE* err) {
  Reporter rep(out, options.json, err);
  PluginLibrary lib;
  std::string error;
  if (!lib.Open(options.plugin, error)) {
    rep.FailPlain("error", "ERROR: " + error, JsonObject().Add("text", error));
    return 3;
  }
  const RegistrationInfo r = lib.Register();
  {
    JsonObject o;
    o.Add("plugin", lib.Path()).Add("pluginKind", static_cast<int>(r.pluginKind));
    o.Add("modelCount", static_cast<int>(r.modelCount)).Add("registerResult", r.result);
    o.Add("engineVersion", r.engineVersion).Add("videoChannelName", r.videoChannelName);
    std::string plain = "plug-in    " + lib.Path() + "\n" + "registered registerPlugin wrote kind " +
                        std::to_string(r.pluginKind) + " and " + std::to_string(r.modelCount) + " models, answered " +
                        std::to_string(r.result) +
                        (r.result != 0 ? " (the size of the last description)" : " (a description failed to load)") +
                        "\nengine     getEngineVersion " + std::to_string(r.engineVersion) + ", GetVideoChannelName " +
                        std::to_string(r.videoChannelName);
    if (!lib.Missing().empty()) {
      std::string missing;
      for (const auto& m : lib.Missing()) missing += (missing.empty() ? "" : ", ") + m;
      plain += "\nmissing    exports not in this library: " + missing;
      o.Add("missingExports", missing);
    }
    rep.SayPlain("registration", plain, std::move(o));
  }
  for (int i = 0; i < 3; ++i) {
    const ModelInfo& m = r.models[i];
    // The description has no terminating NUL, so the copy goes by its size. A null pointer or a
    // size of 0 or less gives an empty text, and with it an empty codec summary.
    const std::string xml = m.xml != nullptr && m.xmlSize > 0 ? std::string(m.xml, static_cast<size_t>(m.xmlSize)) : "";
    JsonObject o;
    o.Add("index", i).Add("name", m.name).Add("vendor", m.vendor).Add("descriptionBytes", m.xmlSize);
    o.Add("factory", m.canCreate).Add("codecs", CodecSummary(xml));
    if (options.xml) o.Add("description", xml);
    std::string plain = "\nmodel " + std::to_string(i) + "    " + m.name + " by " + m.vendor + ", description " +
                        std::to_string(m.xmlSize) + " bytes, factory createDevice_" + std::to_string(i) +
                        (m.canCreate ? "" : " missing") + "\n           " + CodecSummary(xml);
    // Carriage returns and trailing newlines are dropped from the plain text only; the JSON object
    // was given the description unchanged.
    if (options.xml) {
      std::string text;
      for (char c : xml)
        if (c != '\r') text += c;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      plain += "\n" + text;
    }
    rep.SayPlain("model", plain, std::move(o));
  }
  // Output that could not be written fails the command like a failed load.
  return r.result != 0 && rep.Healthy() ? 0 : 1;
}

}  // namespace host

#pragma once
// Analytics metadata messages as the camera's metadata stream carries them: one
// ONVIF metadata document per message, ending in "</tt:Event></tt:MetaDataStream>",
// with the motion level as a Histogram attribute (a fraction, 0 to 1) and one
// oncam:BoundingBox element per moving area (fractions of the picture).
// Header only, so tests can build the same bytes that camsim streams.
#include <cstdio>
#include <string>
#include <vector>

namespace camsim {

struct MetadataBox {
  double left, top, right, bottom;  // fractions of the picture, 0 to 1
};

// Which spelling of the level attribute the message uses; cameras send either.
enum class HistogramSpelling { Capital, Lower };  // Histogram="…" / histogram="…"

// The fixed end of every message; a reader cuts messages at it.
inline constexpr const char kMetadataMessageEnd[] = "</tt:Event></tt:MetaDataStream>";

inline std::string MetadataNumber(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// histogramText is put between the quotes as given (for unusual values).
inline std::string MetadataMessageText(const std::string& histogramText, const std::vector<MetadataBox>& boxes,
                                       HistogramSpelling spelling = HistogramSpelling::Capital,
                                       const std::string& utcTime = "2024-01-01T00:00:00.000Z") {
  std::string m;
  m += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  m += "<tt:MetaDataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
       "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
       "xmlns:tns1=\"http://www.onvif.org/ver10/topics\" xmlns:oncam=\"urn:camsim:oncam\">\n";
  m += "<tt:Event>\n<wsnt:NotificationMessage>\n";
  m += "<wsnt:Topic Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\">"
       "tns1:RuleEngine/oncam:MotionDetector/Motion</wsnt:Topic>\n";
  m += "<wsnt:Message>\n<tt:Message UtcTime=\"" + utcTime + "\" PropertyOperation=\"Changed\">\n";
  m += "<tt:Source><tt:SimpleItem Name=\"VideoSourceConfigurationToken\" Value=\"VideoSource_1\"/></tt:Source>\n";
  m += "<tt:Data><tt:SimpleItem Name=\"IsMotion\" Value=\"";
  m += boxes.empty() ? "false" : "true";
  m += "\"/></tt:Data>\n";
  m += spelling == HistogramSpelling::Capital ? "<oncam:MotionData Histogram=\"" : "<oncam:MotionData histogram=\"";
  m += histogramText + "\">\n";
  for (const auto& b : boxes)
    m += "<oncam:BoundingBox left=\"" + MetadataNumber(b.left) + "\" top=\"" + MetadataNumber(b.top) +
         "\" right=\"" + MetadataNumber(b.right) + "\" bottom=\"" + MetadataNumber(b.bottom) + "\"/>\n";
  m += "</oncam:MotionData>\n</tt:Message>\n</wsnt:Message>\n</wsnt:NotificationMessage>\n";
  m += kMetadataMessageEnd;
  return m;
}

inline std::string MetadataMessage(double histogram, const std::vector<MetadataBox>& boxes,
                                   HistogramSpelling spelling = HistogramSpelling::Capital,
                                   const std::string& utcTime = "2024-01-01T00:00:00.000Z") {
  return MetadataMessageText(MetadataNumber(histogram), boxes, spelling, utcTime);
}

// Cuts text into chunks of at most chunkSize bytes, as a streaming module hands
// them on (the last one may be shorter).
inline std::vector<std::string> MetadataChunks(const std::string& text, size_t chunkSize) {
  std::vector<std::string> chunks;
  if (chunkSize == 0) chunkSize = 1;
  for (size_t pos = 0; pos < text.size(); pos += chunkSize) chunks.push_back(text.substr(pos, chunkSize));
  return chunks;
}

}  // namespace camsim

// The configuration record "c" and the data record "k" that a metadata writer
// renders, byte for byte.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <locale>
#include <string>
#include <utility>
#include <vector>

#include "framework/ombrix_mtd/MetadataWriter.h"
#include "tests/support/MetadataXml.h"

using namespace ombrix_mtd;

namespace {

// One second after 1970-01-01 00:00 UTC: MS 1000.
constexpr uint64_t kT = 116444736010000000ULL;

// A configuration record from (tabs, text) lines.
std::string Lines(const std::vector<std::pair<int, std::string>>& lines) {
  // Each pair becomes its tabs, its text and a newline, so {1, "<events>"} gives one tab, the tag
  // and a line end. The last line ends in a newline too, as the records do.
  std::string out;
  for (const auto& [tabs, text] : lines) out += std::string(tabs, '\t') + text + "\n";
  return out;
}

// Renders and checks that the record parses as XML.
std::string Config(MetadataWriterImpl& w, uint64_t t = kT) {
  // The string starts with old text so that a writer that appends instead of replacing would break
  // both the parse and the comparisons. Rendering a configuration also clears m_configDirty, so a
  // caller that wants to check the flag must do so before calling this.
  std::string out = "stale";
  w.WriteConfig(out, t);
  EXPECT_TRUE(IsWellFormedRecord(out));
  return out;
}

// Rendering a data record changes the writer: positions become sent and ended occurrences are
// erased. Each call therefore counts as one record, and calling it twice is not the same as
// calling it once.
std::string Data(MetadataWriterImpl& w, uint64_t t = kT) {
  std::string out = "stale";
  w.WriteData(out, t);
  EXPECT_TRUE(IsWellFormedRecord(out));
  return out;
}

// The system time counts 100 ns units and the 1970 epoch is 116444736000000000, so the difference
// is 10000000, and divided by 10000 units per millisecond it gives 1000.
const std::string kDataHead = R"(<metadata type="k" time="1000" system_time="116444736010000000">)";

// The part of a data record between "<resources>" and "</resources>".
std::string ResourcesOf(const std::string& record) {
  const auto from = record.find("<resources>");
  const auto to = record.find("</resources>");
  // "?" marks a record without the block and keeps that case apart from a block that is present
  // but empty, which gives "".
  if (from == std::string::npos || to == std::string::npos) return "?";
  // 11 is the length of "<resources>", so the cut starts right behind the opening tag.
  return record.substr(from + 11, to - from - 11);
}

// The events block of a data record, "" when there is none.
std::string EventsOf(const std::string& record) {
  const auto from = record.find("<events>");
  if (from == std::string::npos) return "";
  // 9 is the length of "</events>", which is kept in the result. The closing tag is taken to be
  // there whenever the opening one is.
  return record.substr(from, record.find("</events>") + 9 - from);
}

}  // namespace

TEST(MetadataRecords, MotionLevelConfigurationIsTwentyFourLines) {
  MetadataWriter mw(10000, 10000);
  mw.AddMotionLevel();
  ASSERT_TRUE(mw.Impl().m_configDirty);
  // A single AddMotionLevel call fills three blocks: the event, the engine and the resource in
  // slot 0. The resource's owner is the engine's id, not the event's, and its mode 0 is written as
  // "replace".
  EXPECT_EQ(Config(mw.Impl()), Lines({
                                   {0, R"(<metadata type="c" time="1000" system_time="116444736010000000">)"},
                                   {1, "<size>10000,10000</size>"},
                                   {1, "<system_time_unit>10000</system_time_unit>"},
                                   {1, "<system_time_epoch>116444736000000000</system_time_epoch>"},
                                   {1, "<events>"},
                                   {2, R"(<event name="Motion Event #1">)"},
                                   {3, "<type>Motion Event</type>"},
                                   {3, "<id>30001</id>"},
                                   {3, "<zone>0</zone>"},
                                   {2, "</event>"},
                                   {1, "</events>"},
                                   {1, "<engines>"},
                                   {2, R"(<engine name="Motion Engine">)"},
                                   {3, "<id>20000</id>"},
                                   {2, "</engine>"},
                                   {1, "</engines>"},
                                   {1, "<resources>"},
                                   {2, R"(<resource name="MotionLevel">)"},
                                   {3, "<id>20000000</id>"},
                                   {3, "<owner>20000</owner>"},
                                   {3, "<mod>replace</mod>"},
                                   {2, "</resource>"},
                                   {1, "</resources>"},
                                   {0, "</metadata>"},
                               }));
  // Writing the configuration is what clears the flag, so it stays set from a change until the
  // next configuration record.
  EXPECT_FALSE(mw.Impl().m_configDirty);
}

TEST(MetadataRecords, MotionLevelDataRecordIsOneLine) {
  MetadataWriter mw(10000, 10000);
  mw.AddMotionLevel();
  mw.Impl().m_motionLevel = 100;
  mw.Impl().m_configDirty = true;
  // The data record refers to the resource by id alone; its name and mode stand in the
  // configuration record. There are no tabs or line breaks between elements, just one newline at
  // the end.
  EXPECT_EQ(Data(mw.Impl()),
            kDataHead + R"(<resources><resource ref="20000000"><value>100</value></resource></resources></metadata>)" "\n");
  EXPECT_TRUE(mw.Impl().m_configDirty);  // data records leave the configuration flag alone
}

TEST(MetadataRecords, BoxesFollowTheLevel) {
  MetadataWriter mw(10000, 10000);
  mw.AddMotionLevel();
  mw.AddMotionBoxes();
  // The four numbers are written in the order given, and the negative left edge keeps its sign,
  // unlike the ids and sizes, which are written as unsigned.
  mw.Impl().SetBoxes({{100, 200, 3000, 4000}, {-5, 0, 10, 10}});
  EXPECT_EQ(ResourcesOf(Data(mw.Impl())),
            R"(<resource ref="20000000"><value>0</value></resource>)"
            R"(<resource ref="20000001"><object>100,200,3000,4000</object><object>-5,0,10,10</object></resource>)");
  // These are the two ends of the signed 16-bit range. The single box replaces the earlier two, so
  // neither of them shows up again.
  mw.Impl().SetBoxes({{-32768, 32767, 0, -1}});
  EXPECT_EQ(ResourcesOf(Data(mw.Impl())),
            R"(<resource ref="20000000"><value>0</value></resource>)"
            R"(<resource ref="20000001"><object>-32768,32767,0,-1</object></resource>)");
  // With boxes on but none in the list, the resource element is still written, empty. A reader can
  // thus tell "no boxes now" from "boxes not reported".
  mw.Impl().SetBoxes({});
  EXPECT_EQ(ResourcesOf(Data(mw.Impl())),
            R"(<resource ref="20000000"><value>0</value></resource><resource ref="20000001"></resource>)");
}

TEST(MetadataRecords, EmptyWriterRendersSevenLinesAndAnEmptyDataRecord) {
  MetadataWriterImpl w(100, 100);
  // The events, engines, available events and statistics blocks are left out when they have
  // nothing to list, while the resources block is written even when empty.
  EXPECT_EQ(Config(w), Lines({
                           {0, R"(<metadata type="c" time="1000" system_time="116444736010000000">)"},
                           {1, "<size>100,100</size>"},
                           {1, "<system_time_unit>10000</system_time_unit>"},
                           {1, "<system_time_epoch>116444736000000000</system_time_epoch>"},
                           {1, "<resources>"},
                           {1, "</resources>"},
                           {0, "</metadata>"},
                       }));
  EXPECT_EQ(Data(w), kDataHead + "<resources></resources></metadata>\n");
}

TEST(MetadataRecords, TimeIsMillisecondsSince1970Truncated) {
  MetadataWriterImpl w(100, 100);
  // 1234.5678 ms after 1970.
  EXPECT_EQ(Data(w, 116444736000000000ULL + 12345678ULL).substr(0, 64),
            R"(<metadata type="k" time="1234" system_time="116444736012345678">)");
  // Before 1970 the unsigned difference wraps.
  EXPECT_NE(Data(w, 0).find(R"(time="1833029933770955" system_time="0")"), std::string::npos);
}

TEST(MetadataRecords, NegativeIntsAreWrittenAsUnsigned) {
  MetadataWriterImpl w(-1, 65536);
  // The resource id is -1 * 1000 + 0 = -1000, which as an unsigned 32-bit number is 4294967296 -
  // 1000 = 4294966296. It sits in slot 0, the one the motion level refers to.
  w.AddResource(0, -1, 0, "Odd");
  // The level must be on, or the data record would not mention the resource in slot 0 and its id
  // could not be seen.
  w.m_motionLevelOn = true;
  EXPECT_NE(Config(w).find("<size>4294967295,65536</size>"), std::string::npos);
  EXPECT_NE(Config(w).find("<owner>4294967295</owner>"), std::string::npos);
  EXPECT_NE(Data(w).find(R"(<resource ref="4294966296">)"), std::string::npos);  // -1000 + 0
}

TEST(MetadataRecords, RealIsPercentGWithSixDigits) {
  // The values sit around the points where %g changes form. 123456 still fits six digits, while
  // 1234567 is rounded to 1.23457e+06; 0.0001 stays plain, and 0.00001 turns into 1e-05 because
  // its exponent is below -4.
  const std::pair<double, const char*> cases[] = {
      {100, "100"},        {0, "0"},          {47.5, "47.5"},        {0.5, "0.5"},
      {1234567, "1.23457e+06"}, {123456, "123456"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.25, "-2.25"},    {150, "150"},      {1.0 / 3, "0.333333"}, {1e300, "1e+300"},
  };
  MetadataWriter mw(100, 100);
  mw.AddMotionLevel();
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(text);
    char printed[64];
    std::snprintf(printed, sizeof printed, "%g", value);
    // This checks the table itself first: a wrong expected text stops the test here and is not
    // mistaken for a difference in the writer.
    ASSERT_STREQ(printed, text);  // the C library agrees in the "C" locale
    // The level is set directly and the same writer is used for the whole table, so a value left
    // over from the row before would show up as a mismatch.
    mw.Impl().m_motionLevel = value;
    EXPECT_EQ(ResourcesOf(Data(mw.Impl())),
              std::string(R"(<resource ref="20000000"><value>)") + text + "</value></resource>");
  }
}

namespace {
// A locale with "," as decimal point and "." grouping every three digits.
struct CommaPunct : std::numpunct<char> {
  // Under this locale a C++ stream would print 47.5 as 47,5 and 10000 as 10.000; either would
  // change the records.
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The string holds the byte 3, not the digit '3': grouping bytes are counts, and the last one
  // repeats for the digits further left.
  std::string do_grouping() const override { return "\3"; }
};
}  // namespace

TEST(MetadataRecords, HostLocaleDoesNotChangeNumbers) {
  MetadataWriter mw(10000, 10000);
  mw.AddMotionLevel();
  mw.AddMotionBoxes();
  mw.Impl().SetBoxes({{1000, 2000, 3000, 4000}});
  mw.Impl().m_motionLevel = 47.5;
  // Both reference records are made before the locale is touched. Nothing in them is used up by
  // rendering, since there are no occurrences or tracked objects, so a second pass must give the
  // same bytes.
  const std::string config = Config(mw.Impl());
  const std::string data = Data(mw.Impl());

  // The locale object owns the new facet and deletes it, so no delete is needed here. global()
  // returns the locale in force before, which is kept for the way back.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  // The C library's locale is set on its own, because a C++ locale built from a custom facet has
  // no name and need not carry over to it.
  std::setlocale(LC_ALL, "C.UTF-8");
  std::string config2, data2;
  // The writer is called directly here, so the helper's parse check does not run while the changed
  // locale is in force.
  mw.Impl().WriteConfig(config2, kT);
  mw.Impl().WriteData(data2, kT);
  // Both locales are put back before the checks below, so a failing one cannot leave the changed
  // locale behind for later tests.
  std::locale::global(saved);
  std::setlocale(LC_ALL, "C");

  EXPECT_EQ(config2, config);
  EXPECT_EQ(data2, data);
  // Equality alone would also hold if both records lacked the number, so the text itself is
  // checked once.
  EXPECT_NE(data.find("<value>47.5</value>"), std::string::npos);
}

TEST(MetadataRecords, MissingResourceIsInsertedEmptyAndListedNextTime) {
  MetadataWriterImpl w(100, 100);
  w.m_motionLevelOn = true;  // on without its resource
  w.m_motionLevel = 3;
  // Rendering looks up slot 0 and thereby creates a default resource there, with id 0 and no name.
  // A data record can thus add to what the next configuration lists.
  EXPECT_EQ(ResourcesOf(Data(w)), R"(<resource ref="0"><value>3</value></resource>)");
  ASSERT_EQ(w.m_resources.count(0), 1u);
  EXPECT_NE(Config(w).find(Lines({
                {1, "<resources>"},
                {2, R"(<resource name="">)"},
                {3, "<id>0</id>"},
                {3, "<owner>0</owner>"},
                {3, "<mod>replace</mod>"},
                {2, "</resource>"},
                {1, "</resources>"},
            })),
            std::string::npos);
}

TEST(MetadataRecords, ConfigurationBlocksForDetectorsAttributesLabelsAndStatistics) {
  MetadataWriterImpl w(100, 100);
  // The list is deliberately out of order and holds a kind, 7, that has no text. The record lists
  // Wait, Zone A, Zone B, and "Odd" is left out.
  w.m_availableEvents = {{"Zone B", kDetectorLine}, {"Zone A", kDetectorField},
                         {"Odd", 7}, {"Wait", kDetectorLoitering}};
  // The subscript creates the engine in slot 0, as a new writer has none. Name and id are then
  // filled in by hand, without the front-end.
  w.m_engines[0].name = "Engine";
  w.m_engines[0].id = 20000;
  w.m_engines[0].SetAttribute("Sensitivity", 5);
  // The id is 30001 * 1000 + 3 = 30001003, and mode 1 is written as "add" where 0 gives "replace".
  // The owner is not checked against the events: none exists here.
  Resource& r = w.AddResource(3, 30001, 1, "Count");
  // A label is given as owner, id, name, while the record writes the name as an attribute, then
  // the id, then the owner.
  r.labels.push_back(Label{30001, 4, "People"});
  w.AddStatistic("Entries", 30501);
  EXPECT_EQ(Config(w), Lines({
                           {0, R"(<metadata type="c" time="1000" system_time="116444736010000000">)"},
                           {1, "<size>100,100</size>"},
                           {1, "<system_time_unit>10000</system_time_unit>"},
                           {1, "<system_time_epoch>116444736000000000</system_time_epoch>"},
                           {1, "<available_events>"},
                           {2, "<event>Wait,Loitering</event>"},
                           {2, "<event>Zone A,Field Detector</event>"},
                           {2, "<event>Zone B,Line Detector</event>"},
                           {1, "</available_events>"},
                           {1, "<engines>"},
                           {2, R"(<engine name="Engine">)"},
                           {3, "<id>20000</id>"},
                           {3, "<attributes>"},
                           {4, "<att>"},
                           {5, "<name>Sensitivity</name>"},
                           {5, "<value>5</value>"},
                           {4, "</att>"},
                           {3, "</attributes>"},
                           {2, "</engine>"},
                           {1, "</engines>"},
                           {1, "<resources>"},
                           {2, R"(<resource name="Count">)"},
                           {3, "<id>30001003</id>"},
                           {3, "<owner>30001</owner>"},
                           {3, "<mod>add</mod>"},
                           {3, "<labels>"},
                           {4, R"(<label name="People">)"},
                           {5, "<id>4</id>"},
                           {5, "<owner>30001</owner>"},
                           {4, "</label>"},
                           {3, "</labels>"},
                           {2, "</resource>"},
                           {1, "</resources>"},
                           {1, "<statistics>"},
                           {2, R"(<stat name="Entries">)"},
                           {3, "<type>sample</type>"},
                           {3, "<id>1</id>"},
                           {3, "<owner>30501</owner>"},
                           {2, "</stat>"},
                           {1, "</statistics>"},
                           {0, "</metadata>"},
                       }));
}

TEST(MetadataRecords, DetectorsOfUnknownKindLeaveAnEmptyBlock) {
  MetadataWriterImpl w(100, 100);
  w.m_availableEvents = {{"Odd", 9}};
  // The block is opened because the list is not empty, before it is known whether an entry has a
  // text for its kind. With just kind 9 in it, the two tags follow each other.
  EXPECT_NE(Config(w).find("\t<available_events>\n\t</available_events>\n"), std::string::npos);
}

TEST(MetadataRecords, NamesAreWrittenUnescaped) {
  MetadataWriterImpl w(100, 100);
  w.AddEvent(EVENT_MOTION, "Motion Event");
  ASSERT_TRUE(w.RenameEvent("a<b & \"c\"", 30001));
  // WriteConfig is called directly because the Config helper expects the record to parse, and this
  // one does not.
  std::string out;
  w.WriteConfig(out, kT);
  EXPECT_NE(out.find("\t\t<event name=\"a<b & \"c\"\">\n"), std::string::npos);
  EXPECT_FALSE(IsWellFormedRecord(out));  // markup in a name breaks the XML, as sent
}

TEST(MetadataRecords, ValueResourceWithAndWithoutItsFloatLabel) {
  MetadataWriterImpl w(100, 100);
  w.AddResource(3, 20000, 1, "Count");
  w.m_valueOn = true;
  w.m_value = 12;
  // The two label fields are the ids written as label refs: 7 goes with the integer value and 8
  // with the float one.
  w.m_valueLabel = 7;
  w.m_valueFloatLabel = 8;
  // The integer is written twice, under properties and under its label. Label 8 stays out as long
  // as m_valueFloat has not been given a value, so a reader does not get a made-up number.
  EXPECT_EQ(ResourcesOf(Data(w)),
            R"(<resource ref="20000003"><value><properties>12</properties><labels>)"
            R"(<label ref="7">12</label></labels></value></resource>)");
  w.m_valueFloat = 2.5f;
  EXPECT_EQ(ResourcesOf(Data(w)),
            R"(<resource ref="20000003"><value><properties>12</properties><labels>)"
            R"(<label ref="7">12</label><label ref="8">2.5</label></labels></value></resource>)");
}

TEST(MetadataRecords, TrackedObjectsAreWrittenAndTheirPositionsMarkedSent) {
  MetadataWriterImpl w(100, 100);
  w.AddResource(2, 20000, 0, "Objects");
  w.m_objectsOn = 1;
  // The first argument is the object's id, and the first position for an id creates the object.
  // Further calls append, so object 9 holds two positions in the order they came in.
  w.AddPosition(9, {1, 2, 3, 4}, 555);
  w.AddPosition(9, {-1, -2, 3, 4}, 556);
  w.AddPosition(4, {0, 0, 0, 0}, 1);
  // This reference is still read after both records, so rendering must leave the object in place
  // and not erase or rebuild it.
  TrackedObject& o = w.m_objects[9];
  o.confidence = 0.75f;
  // Label keys go in out of order, 2 before 1 and 6 before 5, to show that they are written in
  // ascending order within a map. The maps themselves follow as integers, second integers, floats,
  // booleans.
  o.intLabels[2] = 10;
  o.intLabels[1] = 11;
  o.intLabels2[3] = 12;
  o.floatLabels[4] = 0.5f;
  o.boolLabels[6] = false;
  o.boolLabels[5] = true;
  ASSERT_EQ(o.unsentCount, 2);

  // Object 4 comes first although it was added last. It has no confidence and no labels, so both
  // elements are left out for it, not written empty.
  const std::string expected =
      R"(<resource ref="20000002">)"
      R"(<object id="4"><properties><positions><position><pos>0,0,0,0</pos><time>1</time></position>)"
      R"(</positions></properties></object>)"
      R"(<object id="9"><properties><positions>)"
      R"(<position><pos>1,2,3,4</pos><time>555</time></position>)"
      R"(<position><pos>-1,-2,3,4</pos><time>556</time></position>)"
      R"(</positions><confidence>0.75</confidence></properties><labels>)"
      R"(<label ref="1">11</label><label ref="2">10</label><label ref="3">12</label>)"
      R"(<label ref="4">0.5</label><label ref="5">true</label><label ref="6">false</label>)"
      R"(</labels></object></resource>)";
  EXPECT_EQ(ResourcesOf(Data(w)), expected);
  EXPECT_EQ(o.unsentCount, 0);
  EXPECT_TRUE(o.positions[0].sent && o.positions[1].sent);
  // The sent mark does not filter the output: the second record repeats both positions, and the
  // unsent count stays at 0 rather than dropping below it.
  EXPECT_EQ(ResourcesOf(Data(w)), expected);  // sent positions are still written
  EXPECT_EQ(o.unsentCount, 0);
}

TEST(MetadataRecords, OccurrencePassReportsRisenFallenAndErasesEnded) {
  MetadataWriterImpl w(100, 100);
  w.AddEvent(EVENT_MOTION, "Motion Event");
  w.AddEvent(EVENT_QUEUE, "Queue Event");
  // The braces give id, risen, ended in that order. This one has kind 0, so it outlives the record
  // that reports it as risen.
  Occurrence risen{1, true};
  risen.objectId = 5;
  Occurrence selfEnding{2};  // kind 1, neither risen nor updated: ends now
  selfEnding.kind = 1;
  Occurrence refreshed{3};
  refreshed.kind = 1;
  refreshed.updated = true;
  // When both flags are set, risen wins: the record says "risen" and no "fallen" is written,
  // though the occurrence is erased in the same pass.
  Occurrence risenAndEnded{4, true, true};
  Occurrence quiet{5};  // kind 0: lives until ended
  w.AddOccurrence(30001, risen);
  w.AddOccurrence(30001, selfEnding);
  w.AddOccurrence(30001, refreshed);
  w.AddOccurrence(30401, risenAndEnded);
  w.AddOccurrence(30401, quiet);

  EXPECT_EQ(EventsOf(Data(w)),
            R"(<events>)"
            R"(<event ref="30001" id="1"><status>risen</status><object id="5"/></event>)"
            R"(<event ref="30001" id="2"><status>fallen</status></event>)"
            R"(<event ref="30001" id="3"></event>)"
            R"(<event ref="30401" id="4"><status>risen</status></event>)"
            R"(<event ref="30401" id="5"></event>)"
            R"(</events>)");
  // Five were added; 2 ended by itself and 4 was marked as ended, so 5 - 2 = 3 remain: 1, 3 and 5.
  EXPECT_EQ(w.m_liveOccurrences, 3u);
  EXPECT_EQ(w.m_endedOccurrences, 0u);
  EXPECT_EQ(w.m_events.front().occurrences.size(), 2u);
  // The pass uses up the risen and updated flags. Without that, occurrence 1 would be reported as
  // risen again, and occurrence 3 would look refreshed in the next record and not fall.
  EXPECT_FALSE(w.m_events.front().occurrences[0].risen);
  EXPECT_FALSE(w.m_events.front().occurrences[1].updated);

  // Next record: the kind-1 occurrence 3 was not refreshed, so it falls; 1 and 5 stay.
  EXPECT_EQ(EventsOf(Data(w)),
            R"(<events>)"
            R"(<event ref="30001" id="1"><object id="5"/></event>)"
            R"(<event ref="30001" id="3"><status>fallen</status></event>)"
            R"(<event ref="30401" id="5"></event>)"
            R"(</events>)");
  EXPECT_EQ(w.m_liveOccurrences, 2u);

  // Index 0 is occurrence 1 in the motion event and occurrence 5 in the queue event. Kind 0 does
  // not end by itself, so the flag has to be set for them to go.
  w.m_events.front().occurrences[0].ended = true;
  w.m_events.back().occurrences[0].ended = true;
  // This call is made for its effect: the pass erases both, and the record after it has nothing to
  // list.
  Data(w);
  EXPECT_EQ(w.m_liveOccurrences, 0u);
  EXPECT_EQ(EventsOf(Data(w)), "");  // nothing left: no events block
}

TEST(MetadataRecords, NoOccurrencesNoEventsBlock) {
  MetadataWriter mw(100, 100);
  mw.AddMotionLevel();
  // AddMotionLevel has created a motion event, so the block depends on occurrences and not on
  // events being present.
  EXPECT_EQ(Data(mw.Impl()).find("<events>"), std::string::npos);
}

TEST(MetadataRecords, DataRecordReusesTheCallersString) {
  MetadataWriter mw(10000, 10000);
  mw.AddMotionLevel();
  mw.AddMotionBoxes();
  // Fifty boxes make the first record far longer than a string can hold inside itself, so its text
  // lies in allocated storage whose address can be compared.
  mw.Impl().SetBoxes(std::vector<MotionBox>(50, MotionBox{1000, 2000, 3000, 4000}));
  std::string out;
  mw.Impl().WriteData(out, kT);
  const char* storage = out.data();
  const size_t capacity = out.capacity();
  // The second record is shorter, so the storage is large enough as it stands. An unchanged
  // address and capacity show that the writer fills the caller's string instead of giving it a new
  // one.
  mw.Impl().SetBoxes({{1, 2, 3, 4}});
  mw.Impl().WriteData(out, kT);
  EXPECT_EQ(out.data(), storage);
  EXPECT_EQ(out.capacity(), capacity);
  // Reuse must not let old text through: of the fifty boxes, none may remain behind the new one.
  EXPECT_EQ(ResourcesOf(out),
            R"(<resource ref="20000000"><value>0</value></resource><resource ref="20000001"><object>1,2,3,4</object></resource>)");
}

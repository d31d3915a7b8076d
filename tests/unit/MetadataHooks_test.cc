// The device's metadata hooks: when records go to the host, with which
// arguments, under which lock, and what the capability bits select.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/Clock.h"
#include "framework/NetworkCamera.h"
#include "framework/ombrix_mtd/MetadataWriter.h"
#include "tests/support/MetadataXml.h"

extern "C" {
int Connect(void*, unsigned);
int Disconnect(void*, unsigned);
void SetCapabilities(int, uint64_t, int, void*);
void SetMetaDataClbk(MetaDataClbk, void*, void*, void*);
}

namespace {

// The capability bits are combined with OR, so kLevel | kBoxes is 0x3 and switches on both. Each
// rule type has a bit of its own.
constexpr uint64_t kLevel = 0x1, kBoxes = 0x2, kPeople = 0x10000, kQueue = 0x20000,
                   kDwell = 0x40000;

// Whether another thread finds a mutex taken (a thread may not probe a mutex it holds).
bool HeldElsewhere(std::mutex& m) {
  bool held = false;
  // The probing thread is joined before the function returns, so the plain bool is written before
  // it is read and needs no atomic.
  std::thread([&] {
    if (m.try_lock())
      m.unlock();
    else
      held = true;
  }).join();
  return held;
}

class TestCamera : public CNetworkCamera {
 public:
  TestCamera() : CNetworkCamera(7, "admin", "pw", 80, "127.0.0.1") {}
  bool AlarmLockHeld() { return HeldElsewhere(m_mutex); }
};

// One call as the host received it. The text is copied into a string, so it can still be compared
// after the call has ended.
struct Record {
  std::string text;
  int length;
  int64_t time;
  int zero;
  // 0 marks a configuration record, 1 a data record.
  int update;
  int64_t before, after;  // clock around the call
  bool metadataLockHeld = false;
  bool alarmLockHeld = false;
};

// The host's metadata function and what it received.
struct Host {
  TestCamera* dev = nullptr;
  bool probeLocks = false;
  int marker = 0;
  std::vector<Record> records;

  static int Fn(void* ctxB, const char* text, int length, int64_t time, int zero, int update,
                void* ctxA) {
    // The third argument of SetMetaDataClbk arrives here as the first parameter and the second
    // argument as the last one. SetUp passes the host and its marker that way round, and the check
    // on ctxA would catch a swap.
    auto* h = static_cast<Host*>(ctxB);
    EXPECT_EQ(ctxA, &h->marker);  // ctxB first, ctxA last
    // The last value is the clock on entry to this function. It serves as the upper bound for the
    // time the device passed.
    Record r{text, length, time, zero, update, 0, NowFileTime()};
    EXPECT_TRUE(IsWellFormedRecord(r.text));
    // Each probe starts two threads per record, so only the locking test turns it on.
    if (h->probeLocks) {
      r.metadataLockHeld = HeldElsewhere(h->dev->m_metadataMutex);
      r.alarmLockHeld = h->dev->AlarmLockHeld();
    }
    h->records.push_back(std::move(r));
    return 12345;  // ignored
  }
};

// A configuration record from (tabs, text) lines.
std::string Lines(const std::vector<std::pair<int, std::string>>& lines) {
  std::string out;
  for (const auto& [tabs, text] : lines) out += std::string(tabs, '\t') + text + "\n";
  return out;
}

// The system_time of a record.
uint64_t SystemTimeOf(const std::string& record) {
  const auto at = record.find("system_time=\"");
  // 13 is the length of the searched text up to and including the opening quote. stoull then stops
  // at the closing quote. A record without the attribute yields 0.
  return at == std::string::npos ? 0 : std::stoull(record.substr(at + 13));
}

// The record with its time attributes replaced by those of one second past
// 1970, after checking that they agree with each other.
std::string Normalized(const std::string& record) {
  const auto end = record.find('>');
  // The leading space keeps this from matching inside system_time. The match is 7 characters long,
  // which is the offset used for the number below.
  const auto timeAt = record.find(" time=\"");
  // A record without these parts comes back unchanged, so the comparison in the calling test fails
  // and prints it as it was.
  if (end == std::string::npos || timeAt == std::string::npos) return record;
  const uint64_t ft = SystemTimeOf(record);
  const uint64_t ms = std::stoull(record.substr(timeAt + 7));
  // system_time counts 100-nanosecond ticks from 1601 and time counts milliseconds from 1970. For
  // 116444736010000000 the difference is 10000000 ticks, and dividing by 10000 gives 1000 ms. The
  // division truncates, so the device has to round down as well.
  EXPECT_EQ(ms, (ft - 116444736000000000ULL) / 10000);
  // Everything from the time attribute up to the closing bracket is replaced, so this relies on
  // the two time attributes being the last ones in the tag.
  return record.substr(0, timeAt) + R"( time="1000" system_time="116444736010000000")" +
         record.substr(end);
}

// The opening lines of every expected configuration record, with the times that Normalized puts
// in. Config overwrites the entry at index 1, so the size line has to stay second.
const std::vector<std::pair<int, std::string>> kHead = {
    {0, R"(<metadata type="c" time="1000" system_time="116444736010000000">)"},
    {1, "<size>100,100</size>"},
    {1, "<system_time_unit>10000</system_time_unit>"},
    {1, "<system_time_epoch>116444736000000000</system_time_epoch>"},
};

// Builds the whole expected configuration record around the given body. Without a size it keeps
// 100,100, which matches the default arguments of Start.
std::string Config(std::vector<std::pair<int, std::string>> body, const char* size = nullptr) {
  auto lines = kHead;
  if (size != nullptr) lines[1].second = std::string("<size>") + size + "</size>";
  lines.insert(lines.end(), body.begin(), body.end());
  lines.push_back({0, "</metadata>"});
  return Lines(lines);
}

// The resources element is expected even when nothing is listed in it, while events, engines and
// statistics are left out when empty.
const std::vector<std::pair<int, std::string>> kEmptyResources = {{1, "<resources>"},
                                                                  {1, "</resources>"}};

// Data records have type k and stand on a single line without tabs, unlike the indented
// configuration records. One line feed ends both kinds.
std::string DataRecord(const std::string& resources) {
  return R"(<metadata type="k" time="1000" system_time="116444736010000000"><resources>)" +
         resources + "</resources></metadata>\n";
}

// Tests append the number and a "<" to this prefix. The bracket pins the whole value, so "100<"
// cannot match a level of 1000.
const char kLevelRef[] = R"(<resource ref="20000000"><value>)";

class MetadataHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    host.dev = &dev;
    dev.m_motionThreadEnabled = false;
    // The host function is installed before any test starts metadata, so the first configuration
    // record is already caught.
    SetMetaDataClbk(&Host::Fn, &host.marker, &host, &dev);
  }

  // What Connect does on the first connected channel.
  void Start(uint64_t caps, int width = 100, int height = 100) {
    // The capabilities have to be in place before StartMetadata, because the configuration of the
    // new writer is built from them. A second Start on the same device replaces the writer.
    SetCapabilities(0, caps, 0, &dev);
    std::lock_guard<std::mutex> lock(dev.m_deviceMutex);
    dev.StartMetadata(width, height);
  }

  size_t Sent() const { return host.records.size(); }
  const Record& Last() const { return host.records.back(); }
  // Valid only once a writer exists, that is after Start or Connect with metadata enabled. Before
  // that the pointer is empty.
  ombrix_mtd::MetadataWriterImpl& Writer() { return dev.m_metadataWriter->Impl(); }

  TestCamera dev;
  Host host;
};

TEST_F(MetadataHooks, NoCapabilitiesSendsTheSevenLineRecord) {
  Start(0);
  ASSERT_EQ(Sent(), 1u);
  // Seven lines: four from the head, two for the empty resources and the closing tag.
  EXPECT_EQ(Normalized(Last().text), Config(kEmptyResources));
  EXPECT_EQ(Last().update, 0);
  EXPECT_EQ(Last().zero, 0);
  EXPECT_EQ(Last().length, static_cast<int>(Last().text.size()) - 1);
  // For a configuration record the time argument equals the system_time in the text. A data record
  // only promises a time that is not earlier.
  EXPECT_EQ(static_cast<uint64_t>(Last().time), SystemTimeOf(Last().text));
}

TEST_F(MetadataHooks, FirstConnectSendsConfigurationAndLevelsFollowAsData) {
  // Connect takes the size from these two fields, so they are set before it and show up as
  // 10000,10000 in the record.
  dev.m_metadataWidth = dev.m_metadataHeight = 10000;  // as the Evolution family sets them
  SetCapabilities(0, kLevel, 0, &dev);
  const int64_t before = NowFileTime();
  ASSERT_EQ(Connect(&dev, 0), CAMERR_SUCCESSFUL);
  ASSERT_EQ(Sent(), 1u);
  // The resource points to its engine through the owner 20000. Data records later name the same
  // resource by its id, 20000000, in their ref attribute.
  EXPECT_EQ(Normalized(Last().text),
            Config({{1, "<events>"},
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
                    {1, "</resources>"}},
                   "10000,10000"));
  EXPECT_GE(Last().time, before);
  EXPECT_LE(Last().time, Last().after);

  dev.ReportMotionLevel(100);
  ASSERT_EQ(Sent(), 2u);
  EXPECT_EQ(Normalized(Last().text), DataRecord(R"(<resource ref="20000000"><value>100</value></resource>)"));
  EXPECT_EQ(Last().update, 1);
  EXPECT_EQ(Last().length, static_cast<int>(Last().text.size()) - 1);
  EXPECT_EQ(Last().text[Last().length], '\n');  // the length leaves the line feed out
  EXPECT_GE(static_cast<uint64_t>(Last().time), SystemTimeOf(Last().text));  // read after rendering
  // The device keeps the text of the last data record it rendered. Other tests read this field to
  // see what was rendered even when nothing was sent.
  EXPECT_EQ(dev.m_metadataText, Last().text);

  // A second channel does not start metadata again.
  ASSERT_EQ(Connect(&dev, 1), CAMERR_SUCCESSFUL);
  EXPECT_EQ(Sent(), 2u);
  // The writer outlives the idle device; the next idle-to-active change replaces it.
  auto first = dev.m_metadataWriter;
  Disconnect(&dev, 0);
  // The device is idle only when both channels are disconnected, and even then the writer stays in
  // place.
  Disconnect(&dev, 1);
  EXPECT_EQ(dev.m_metadataWriter, first);
  Connect(&dev, 0);
  ASSERT_EQ(Sent(), 3u);
  EXPECT_NE(dev.m_metadataWriter, first);
  // Numbering starts over with each writer. A reused writer would have gone on to Motion Event #2
  // when it added an event again.
  EXPECT_NE(Last().text.find("Motion Event #1"), std::string::npos);  // a fresh writer
  Disconnect(&dev, 0);
}

TEST_F(MetadataHooks, LevelPathCapsAtOneHundredObjectsPathDoesNot) {
  Start(kLevel | kBoxes);
  // With boxes possible but not switched on, the report takes the level path, where 150 becomes
  // 100. After SetMetadataActive(true) the same call takes the objects path and sends 150
  // unchanged.
  dev.ReportMotionLevel(150);
  EXPECT_NE(Last().text.find(std::string(kLevelRef) + "100<"), std::string::npos);
  ASSERT_EQ(dev.SetMetadataActive(true), CAMERR_SUCCESSFUL);
  dev.ReportMotionLevel(150);
  EXPECT_NE(Last().text.find(std::string(kLevelRef) + "150<"), std::string::npos);
}

TEST_F(MetadataHooks, MinusOneMeansNoNewLevel) {
  Start(kLevel | kBoxes);
  dev.ReportMotionLevel(40);
  const size_t sent = Sent();
  dev.ReportMotionLevel(-1);  // level path: nothing
  EXPECT_EQ(Sent(), sent);
  dev.SetMetadataActive(true);
  dev.ReportMotionLevel(-1);  // objects path: a record with the level as it was
  // The objects path still sends on -1 because the boxes may be worth a record. It repeats the
  // stored level, here the 40 from the first report.
  ASSERT_EQ(Sent(), sent + 1);
  EXPECT_NE(Last().text.find(std::string(kLevelRef) + "40<"), std::string::npos);
}

TEST_F(MetadataHooks, MotionAreaAlarmRaisesTheReportedLevel) {
  Start(kLevel);
  // SetMotionLevel writes to the alarm at index 0, so that alarm has to be added first.
  dev.AddAlarm(0, "Motion area 0", 0, 0);
  dev.SetMotionLevel(80);
  CVQ_PluginAlarms::VQAlarmsInfo alarm;
  ASSERT_TRUE(dev.GetAlarm(0, alarm));
  EXPECT_EQ(alarm.level, 80);
  // The larger of the alarm level and the reported level is sent: 80 against 20 gives 80, and 80
  // against 90 gives 90.
  dev.ReportMotionLevel(20);
  EXPECT_NE(Last().text.find(std::string(kLevelRef) + "80<"), std::string::npos);
  dev.ReportMotionLevel(90);
  EXPECT_NE(Last().text.find(std::string(kLevelRef) + "90<"), std::string::npos);

  // Without the level bit the alarm keeps its level and nothing is reported.
  SetCapabilities(0, kBoxes, 0, &dev);
  const size_t sent = Sent();
  dev.SetMotionLevel(5);
  dev.ReportMotionLevel(5);
  ASSERT_TRUE(dev.GetAlarm(0, alarm));
  EXPECT_EQ(alarm.level, 80);
  EXPECT_EQ(Sent(), sent);
}

TEST_F(MetadataHooks, OnlySetMotionLevelSendsNoDataRecords) {
  // A camera that only polls motion: the level lands in alarm 0, records stay configuration only.
  Start(kLevel);
  dev.AddAlarm(0, "Motion area 0", 0, 0);
  // SetMotionLevel only stores the level. A data record needs a call to ReportMotionLevel, so
  // three changes leave the count at one.
  for (int level : {100, 0, 100}) dev.SetMotionLevel(level);
  ASSERT_EQ(Sent(), 1u);
  EXPECT_EQ(Last().update, 0);
}

TEST_F(MetadataHooks, BoxesJoinTheLevelWithoutANewConfiguration) {
  Start(kLevel | kBoxes);
  ASSERT_EQ(Sent(), 1u);
  EXPECT_EQ(Last().text.find("MotionBoxes"), std::string::npos);
  EXPECT_EQ(dev.SetMetadataActive(true), CAMERR_SUCCESSFUL);
  EXPECT_TRUE(dev.m_metadataObjectsActive);
  EXPECT_EQ(Sent(), 1u);  // only the resource changed
  // Coordinates are written out as they come, in the order given, including the negative one.
  // Nothing is sent until the next report.
  dev.SetMotionBoxes({{100, 200, 3000, 4000}, {-5, 0, 10, 10}}, 0);
  // 0 is a real level and is reported. Only -1 stands for no new level.
  dev.ReportMotionLevel(0);
  ASSERT_EQ(Sent(), 2u);
  EXPECT_EQ(Normalized(Last().text),
            DataRecord(R"(<resource ref="20000000"><value>0</value></resource>)"
                       R"(<resource ref="20000001"><object>100,200,3000,4000</object><object>-5,0,10,10</object></resource>)"));

  // Off again: the resource goes, the level's event and engine stay, nothing is sent.
  EXPECT_EQ(dev.SetMetadataActive(false), CAMERR_SUCCESSFUL);
  EXPECT_EQ(Sent(), 2u);
  EXPECT_EQ(Writer().m_events.size(), 1u);
  EXPECT_EQ(Writer().m_engines.size(), 1u);
  // Key 1 is the boxes resource, the one that data records name as 20000001.
  EXPECT_EQ(Writer().m_resources.count(1), 0u);
}

TEST_F(MetadataHooks, BoxesAloneBringTheirEventAndEngine) {
  Start(kBoxes);
  dev.SetMetadataActive(true);
  // Without the level bit there is no event or engine yet. Switching the boxes on has to add both,
  // which changes the configuration and sends it again.
  ASSERT_EQ(Sent(), 2u);
  const std::string on = Normalized(Last().text);
  EXPECT_NE(on.find("\t\t<event name=\"Motion Event #1\">\n\t\t\t<type>Motion Event</type>\n\t\t\t<id>30001</id>"),
            std::string::npos);
  EXPECT_NE(on.find("\t\t<engine name=\"Motion Engine\">\n\t\t\t<id>20000</id>"), std::string::npos);
  EXPECT_NE(on.find("\t\t<resource name=\"MotionBoxes\">\n\t\t\t<id>20000001</id>"), std::string::npos);

  dev.SetMetadataActive(false);
  ASSERT_EQ(Sent(), 3u);
  // Switching off takes the event and the engine away with the resource, which leaves the same
  // record as with no capabilities.
  EXPECT_EQ(Normalized(Last().text), Config(kEmptyResources));
  EXPECT_EQ(Last().update, 0);
  EXPECT_EQ(static_cast<uint64_t>(Last().time), SystemTimeOf(Last().text));

  dev.SetMetadataActive(true);
  ASSERT_EQ(Sent(), 4u);
  // The event counter of a writer never goes back. The second activation gets number 2 and id
  // 30002, although event 1 is gone.
  EXPECT_NE(Last().text.find("<event name=\"Motion Event #2\">\n\t\t\t<type>Motion Event</type>\n\t\t\t<id>30002</id>"),
            std::string::npos);
}

TEST_F(MetadataHooks, FlappingMetadataStreamListsOnlyTheLiveMotionEvent) {
  Start(kBoxes);
  for (int n = 1; n <= 4; ++n) {
    SCOPED_TRACE(n);
    dev.SetMetadataActive(true);
    // Taken as a copy, because the later calls add records to the vector and may move its
    // elements.
    const std::string on = Last().text;
    EXPECT_NE(on.find("<event name=\"Motion Event #" + std::to_string(n) + "\">"), std::string::npos) << on;
    // The space after "event" keeps the enclosing events tag from matching, so equal first and
    // last positions mean exactly one event.
    EXPECT_EQ(on.find("<event "), on.rfind("<event "));  // one event only
    EXPECT_EQ(Writer().m_events.size(), 1u);
    dev.SetMetadataActive(false);
    EXPECT_EQ(Normalized(Last().text), Config(kEmptyResources));
    EXPECT_TRUE(Writer().m_events.empty());
  }
}

TEST_F(MetadataHooks, ObjectsActiveCarriesOverToTheNextWriter) {
  Start(kLevel | kBoxes);
  dev.SetMetadataActive(true);
  Start(kLevel | kBoxes);
  // Whether objects are active is remembered by the device and not by the writer. The second Start
  // therefore builds a configuration that lists the boxes from the beginning.
  EXPECT_TRUE(Writer().m_motionBoxesOn);
  EXPECT_NE(Last().text.find("MotionBoxes"), std::string::npos);
}

TEST_F(MetadataHooks, BoxesWhileOffAreDroppedButTheLevelIsKept) {
  Start(kLevel | kBoxes);
  dev.SetMotionBoxes({{1, 2, 3, 4}}, 55);
  // The two arguments are treated apart: boxes are kept only while objects are active, the level
  // whenever its bit is set.
  EXPECT_TRUE(Writer().m_boxes.empty());
  EXPECT_EQ(Writer().m_motionLevel, 55);
  dev.SetMotionBoxes({}, -1);  // stored as it is, no cap
  EXPECT_EQ(Writer().m_motionLevel, -1);
  SetCapabilities(0, kBoxes, 0, &dev);
  dev.SetMotionBoxes({}, 9);  // level bit clear: the level stays
  EXPECT_EQ(Writer().m_motionLevel, -1);
  EXPECT_EQ(Sent(), 1u);
}

TEST_F(MetadataHooks, NothingHappensBeforeTheFirstWriter) {
  SetCapabilities(0, kLevel | kBoxes, 0, &dev);
  EXPECT_EQ(dev.SetMetadataActive(true), CAMERR_SUCCESSFUL);
  // The call reports success but leaves no trace without a writer, so the request is not carried
  // over to a later Start.
  EXPECT_FALSE(dev.m_metadataObjectsActive);
  dev.SetMotionBoxes({{1, 2, 3, 4}}, 10);
  dev.ReportMotionLevel(10);
  EXPECT_EQ(Sent(), 0u);
  EXPECT_FALSE(dev.m_metadataWriter);
}

TEST_F(MetadataHooks, DisabledMetadataDoesNothing) {
  dev.m_metadataEnabled = false;
  Start(kLevel | kBoxes);
  EXPECT_FALSE(dev.m_metadataWriter);
  // Disabled metadata is an error here, unlike a missing writer, for which the same call reports
  // success.
  EXPECT_EQ(dev.SetMetadataActive(true), CAMERR_INTERNAL_ERROR);
  dev.ReportMotionLevel(10);
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(MetadataHooks, WithoutAHostFunctionOnlyTheObjectsPathRenders) {
  // This removes the function installed by SetUp. It has to come before Start, or the first
  // configuration record would be sent.
  SetMetaDataClbk(nullptr, nullptr, nullptr, &dev);
  Start(kLevel | kBoxes);
  // The flag stays set until a configuration record has been rendered, so it shows here whether
  // rendering took place.
  EXPECT_TRUE(Writer().m_configDirty);  // no configuration record was rendered
  dev.ReportMotionLevel(10);
  EXPECT_TRUE(dev.m_metadataText.empty());  // level path renders nothing
  dev.SetMetadataActive(true);
  EXPECT_FALSE(Writer().m_configDirty);  // rendered all the same
  dev.ReportMotionLevel(10);
  EXPECT_NE(dev.m_metadataText.find("<resource ref=\"20000001\">"), std::string::npos);
  EXPECT_EQ(Sent(), 0u);
}

// A box whose "<object>...</object>" element is n characters long (24 to 40).
MotionBox BoxOfLength(int n) {
  // What remains is the number of digits for four coordinates, from 4 at length 24 to 20 at length
  // 40.
  int digits = n - 20;  // 17 for the tags, 3 commas
  int16_t v[4];
  for (int i = 0; i < 4; ++i) {
    // Takes up to five digits but leaves at least one for each coordinate still to come. Length 30
    // means 10 digits, split into 5, 3, 1 and 1, which gives 10000,100,1,1. The largest value,
    // 10000, fits in an int16_t.
    const int d = std::min(5, digits - (3 - i));
    v[i] = static_cast<int16_t>(d == 1 ? 1 : d == 2 ? 10 : d == 3 ? 100 : d == 4 ? 1000 : 10000);
    digits -= d;
  }
  return MotionBox{v[0], v[1], v[2], v[3]};
}

TEST_F(MetadataHooks, RecordsOfOneHundredKilobytesAreDropped) {
  Start(kLevel | kBoxes);
  dev.SetMetadataActive(true);
  dev.ReportMotionLevel(0);
  // The size of a data record with level 0 and no boxes. The rounds below report level 0 too, so
  // the boxes alone account for every added character.
  const size_t base = dev.m_metadataText.size();
  for (const size_t total : {size_t{102399}, size_t{102400}}) {
    SCOPED_TRACE(total);
    // Boxes of 40 characters, and three to fill the rest exactly.
    const size_t extra = total - base;
    // Two full boxes fewer than would fit, so that 80 to 119 characters are left over. Three boxes
    // of 24 to 40 characters can always make up that amount.
    std::vector<MotionBox> boxes(extra / 40 - 2, BoxOfLength(40));
    int rest = static_cast<int>(extra % 40) + 80;
    for (int i = 0; i < 3; ++i) {
      // Holds back 24 characters for each box still to come. A rest of 80 is split into 32, 24 and
      // 24, a rest of 119 into 40, 40 and 39.
      const int n = std::min(40, rest - 24 * (2 - i));
      boxes.push_back(BoxOfLength(n));
      rest -= n;
    }
    const size_t sent = Sent();
    dev.SetMotionBoxes(boxes, 0);
    dev.ReportMotionLevel(0);
    // The text is rendered and kept at either size. Only the delivery depends on the limit: 102399
    // goes out, 102400 does not.
    ASSERT_EQ(dev.m_metadataText.size(), total);
    EXPECT_EQ(Sent(), sent + (total < 102400 ? 1 : 0));
  }
  // The last record that arrived is the one of 102399 characters, less its line feed.
  EXPECT_EQ(Last().length, 102398);
}

// The lines of one rule's event. The id is the one the writer gives out, while the id of the rule
// itself travels as an attribute value.
const std::vector<std::pair<int, std::string>> PeopleEvent(const std::string& name, int id,
                                                           unsigned ruleId) {
  return {{2, "<event name=\"" + name + "\">"},
          {3, "<type>People Counting Event</type>"},
          {3, "<id>" + std::to_string(id) + "</id>"},
          {3, "<zone>0</zone>"},
          {3, "<attributes>"},
          {4, "<att>"},
          {5, "<name>Talvane Event Id</name>"},
          {5, "<value>" + std::to_string(ruleId) + "</value>"},
          {4, "</att>"},
          {3, "</attributes>"},
          {2, "</event>"}};
}

// The owner is the id of the event that the statistic belongs to.
std::vector<std::pair<int, std::string>> Stat(const char* name, int id, int owner) {
  return {{2, std::string("<stat name=\"") + name + "\">"},
          {3, "<type>sample</type>"},
          {3, "<id>" + std::to_string(id) + "</id>"},
          {3, "<owner>" + std::to_string(owner) + "</owner>"},
          {2, "</stat>"}};
}

// Appends the blocks in argument order. They are taken by value, so a temporary block or a shared
// constant can be passed alike.
template <class... Parts>
std::vector<std::pair<int, std::string>> Join(Parts... parts) {
  std::vector<std::pair<int, std::string>> all;
  (all.insert(all.end(), parts.begin(), parts.end()), ...);
  return all;
}

using Block = std::vector<std::pair<int, std::string>>;

TEST_F(MetadataHooks, PeopleCountingRuleBecomesANamedEventWithStatistics) {
  dev.m_peopleCountingEvents["Entrance"] = AnalyticsRule{0, 7};
  Start(kPeople);
  // Starting the writer stores the instance number back into the rule. The event id follows from
  // it: instance 1 becomes 30501, instance 2 becomes 30502.
  EXPECT_EQ(dev.m_peopleCountingEvents["Entrance"].instance, 1);
  ASSERT_EQ(Sent(), 1u);
  EXPECT_EQ(Normalized(Last().text),
            Config(Join(Block{{1, "<events>"}}, PeopleEvent("Entrance", 30501, 7),
                        Block{{1, "</events>"}}, kEmptyResources, Block{{1, "<statistics>"}},
                        Stat("Entries", 1, 30501), Stat("Exits", 2, 30501),
                        Block{{1, "</statistics>"}})));
}

TEST_F(MetadataHooks, TwoPeopleCountingRulesInNameOrder) {
  dev.m_peopleCountingEvents["South door"] = AnalyticsRule{0, 12};
  // This id is above 2147483647, so it would come out wrong if it passed through a signed 32-bit
  // integer on its way into the record.
  dev.m_peopleCountingEvents["North door"] = AnalyticsRule{0, 4000000000u};
  Start(kPeople);
  // Instances follow the order of the names and not the order of insertion: North door gets 1
  // although South door was added first. Statistic ids run on across the rules, 1 and 2 for the
  // first, 3 and 4 for the second.
  EXPECT_EQ(dev.m_peopleCountingEvents["North door"].instance, 1);
  EXPECT_EQ(dev.m_peopleCountingEvents["South door"].instance, 2);
  EXPECT_EQ(Normalized(Last().text),
            Config(Join(Block{{1, "<events>"}}, PeopleEvent("North door", 30501, 4000000000u),
                        PeopleEvent("South door", 30502, 12), Block{{1, "</events>"}},
                        kEmptyResources, Block{{1, "<statistics>"}}, Stat("Entries", 1, 30501),
                        Stat("Exits", 2, 30501), Stat("Entries", 3, 30502),
                        Stat("Exits", 4, 30502), Block{{1, "</statistics>"}})));
}

TEST_F(MetadataHooks, RuleNamedLikeTheMotionEventKeepsItsGeneratedName) {
  dev.m_peopleCountingEvents["Motion Event #1"] = AnalyticsRule{0, 3};
  Start(kLevel | kPeople);
  const std::string& text = Last().text;
  // The motion event already holds that name, so the rename does not happen. The rule still gets
  // its instance and its attribute.
  EXPECT_NE(text.find("<event name=\"People Counting Event #1\">"), std::string::npos);
  EXPECT_NE(text.find("<value>3</value>"), std::string::npos);  // the rule id still lands
  EXPECT_EQ(dev.m_peopleCountingEvents["Motion Event #1"].instance, 1);
}

TEST_F(MetadataHooks, QueueAndDwellTimeRulesFollowTheirBits) {
  dev.m_queueEvents["Till"] = AnalyticsRule{0, 5};
  dev.m_dwellTimeEvents["Shelf"] = AnalyticsRule{0, 6};
  dev.m_peopleCountingEvents["Door"] = AnalyticsRule{0, 8};
  Start(kQueue | kDwell);
  // The reference points into the vector of records, so it holds only as long as no further record
  // arrives.
  const std::string& text = Last().text;
  EXPECT_EQ(text.find("Door"), std::string::npos);
  EXPECT_NE(text.find("<event name=\"Till\">\n\t\t\t<type>Queue Event</type>\n\t\t\t<id>30401</id>"),
            std::string::npos);
  EXPECT_NE(text.find("<event name=\"Shelf\">\n\t\t\t<type>Dwell Time Event</type>\n\t\t\t<id>30301</id>"),
            std::string::npos);
  for (const char* stat : {"Queue Length", "Wait Time", "Visitors", "Dwelling Time"})
    EXPECT_NE(text.find(std::string("<stat name=\"") + stat + "\">"), std::string::npos) << stat;
  EXPECT_EQ(dev.m_queueEvents["Till"].instance, 1);
  EXPECT_EQ(dev.m_dwellTimeEvents["Shelf"].instance, 1);
  // The people counting bit is not set, so this rule is neither listed nor numbered.
  EXPECT_EQ(dev.m_peopleCountingEvents["Door"].instance, 0);
}

TEST_F(MetadataHooks, NoRecordIsSentUnderALock) {
  host.probeLocks = true;
  dev.AddAlarm(0, "Motion area 0", 0, 0);
  Start(kBoxes | kLevel);      // configuration
  dev.ReportMotionLevel(10);   // data, level path
  dev.SetMetadataActive(true);
  dev.ReportMotionLevel(10);   // data, objects path
  Start(kBoxes);               // objects active: configuration with the boxes
  dev.SetMetadataActive(false);
  dev.SetMetadataActive(true);
  // Three configurations and two data records up to the switch off, plus one configuration for
  // switching on again. The first SetMetadataActive(true) sends nothing, because the level already
  // brought the event and engine.
  ASSERT_EQ(Sent(), 6u);
  for (const Record& r : host.records) {
    SCOPED_TRACE(r.text);
    EXPECT_FALSE(r.metadataLockHeld);
    EXPECT_FALSE(r.alarmLockHeld);
  }
  // These two confirm that both data paths were probed, the level path and the objects path.
  EXPECT_EQ(host.records[1].update, 1);
  EXPECT_EQ(host.records[2].update, 1);
}

// A host whose metadata function calls back into the device: the records made by
// those calls go out after the one being delivered, never inside it, in the order
// they were made; those of a Connect go out after its device lock is released and
// before it returns.
TEST_F(MetadataHooks, RecordsMadeFromTheHostFunctionFollowTheCurrentOne) {
  struct ReentrantHost {
    TestCamera* dev = nullptr;
    int depth = 0, deepest = 0, calls = 0;
    bool deviceLockHeld = false;
    std::vector<std::string> kinds;  // "c" or "k" and the level, in arrival order
    static int Fn(void* ctxB, const char* text, int, int64_t, int, int update, void*) {
      auto* h = static_cast<ReentrantHost*>(ctxB);
      ++h->depth;
      // Stays at 1 as long as no delivery begins inside another one.
      h->deepest = std::max(h->deepest, h->depth);
      h->deviceLockHeld |= HeldElsewhere(h->dev->m_deviceMutex);
      const std::string t(text);
      const auto at = t.find("<value>");
      // Cuts out the characters between the value tag, 7 long, and the next bracket, so a level of
      // 10 is noted as k10.
      h->kinds.push_back(update == 0 ? "c" : "k" + t.substr(at + 7, t.find('<', at + 7) - at - 7));
      // Only the second call reports back into the device. Without this condition each record
      // would cause further ones without end.
      if (++h->calls == 2) {
        // Inside the first data record: a record, a new connection, a record.
        h->dev->ReportMotionLevel(20);
        // The device has to become idle first, otherwise Connect would keep the writer and no
        // second configuration would appear.
        Disconnect(h->dev, 0);
        Connect(h->dev, 0);
        h->dev->ReportMotionLevel(30);
      }
      --h->depth;
      return 0;
    }
  } reentrant;
  reentrant.dev = &dev;
  SetMetaDataClbk(&ReentrantHost::Fn, nullptr, &reentrant, &dev);
  SetCapabilities(0, kLevel | kBoxes, 0, &dev);
  ASSERT_EQ(Connect(&dev, 0), CAMERR_SUCCESSFUL);
  EXPECT_EQ(reentrant.kinds, std::vector<std::string>({"c"}));  // before Connect returned
  dev.ReportMotionLevel(10);
  // k10 is the record being delivered when the others are made. They wait for it to finish and
  // then arrive in the order of the calls inside the host function.
  EXPECT_EQ(reentrant.kinds, std::vector<std::string>({"c", "k10", "k20", "c", "k30"}));
  EXPECT_EQ(reentrant.deepest, 1);
  EXPECT_FALSE(reentrant.deviceLockHeld);
  Disconnect(&dev, 0);
}

// Two reporting threads, a switching thread and a host thread that starts new
// writers, as the camera's module threads, the housekeeping thread and Connect do.
TEST(MetadataHooksConcurrency, ReportsSwitchesAndNewWritersInterleave) {
  TestCamera dev;
  struct CountingHost {
    std::atomic<int> configs{0}, data{0}, bad{0};
    static int Fn(void* ctxB, const char* text, int length, int64_t, int, int update, void*) {
      auto* h = static_cast<CountingHost*>(ctxB);
      const size_t n = std::strlen(text);
      // The length test comes first in the chain and stops it for short texts, so that text + n -
      // 12 stays inside the string. 12 is the length of the closing tag with its line feed.
      const bool ok = length == static_cast<int>(n) - 1 && n > 20 &&
                      std::strncmp(text, "<metadata type=", 15) == 0 &&
                      std::strcmp(text + n - 12, "</metadata>\n") == 0;
      if (!ok) ++h->bad;
      ++(update == 1 ? h->data : h->configs);
      return 0;
    }
  } host;
  SetMetaDataClbk(&CountingHost::Fn, nullptr, &host, &dev);
  SetCapabilities(0, kLevel | kBoxes, 0, &dev);
  dev.AddAlarm(0, "Motion area 0", 0, 0);
  {
    std::lock_guard<std::mutex> lock(dev.m_deviceMutex);
    dev.StartMetadata(10000, 10000);
  }

  constexpr int kRounds = 1500;
  std::atomic<bool> stop{false};
  auto reporter = [&](int seed) {
    for (int i = 0; i < kRounds; ++i) {
      // The value lies between 0 and 9999, so adding 2 below still fits in an int16_t.
      const auto v = static_cast<int16_t>((i * 37 + seed) % 10000);
      dev.SetMotionBoxes({{v, v, static_cast<int16_t>(v + 1), static_cast<int16_t>(v + 2)}}, i % 120);
      // Every third report passes -1 and the others go up to 119, which brings in both the case
      // without a new level and levels above the cap.
      dev.ReportMotionLevel(i % 3 == 0 ? -1 : i % 120);
      dev.SetMotionLevel(i % 100);
    }
  };
  std::atomic<int> reportersDone{0};
  auto reporterThread = [&](int seed) {
    reporter(seed);
    ++reportersDone;
  };
  std::thread a(reporterThread, 1), b(reporterThread, 2);
  std::thread switcher([&] {
    for (int i = 0; !stop; ++i) dev.SetMetadataActive(i % 2 == 0);
  });
  // New writers all the while the others run.
  int starts = 0;
  // Runs until both reporters are done and at least 50 writers have been started, so replacement
  // overlaps with all their work. The device lock is released after each round.
  while (reportersDone < 2 || starts < 50) {
    std::lock_guard<std::mutex> lock(dev.m_deviceMutex);
    dev.StartMetadata(10000, 10000);
    ++starts;
  }
  a.join();
  b.join();
  // The switcher runs until it is told to stop, so the flag has to be set before its join. The
  // reporters end by themselves and are joined earlier, which keeps the switching going throughout
  // their run.
  stop = true;
  switcher.join();

  EXPECT_EQ(host.bad.load(), 0);
  // One configuration for each writer: those of the loop and the one started before the threads.
  EXPECT_GE(host.configs.load(), starts + 1);
  EXPECT_GT(host.data.load(), 0);
  std::lock_guard<std::mutex> lock(dev.m_metadataMutex);
  EXPECT_TRUE(IsWellFormedRecord(dev.m_metadataText));
}

}  // namespace

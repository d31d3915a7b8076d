// The Evolution-family analytics stream: message reading (level and boxes), the
// collecting buffer and its scan, and the camera's metadata sink end to end up to
// the "k" records the host receives.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "framework/ombrix_mtd/MetadataWriter.h"
#include "grandeye/EvoMetadata.h"
#include "grandeye/GeyeEvoMiniCam.h"
#include "tests/support/ScriptedProvider.h"

extern "C" {
void SetProtInt(void*, GetProtIntFunc, ReleaseProtIntFunc);
void SetCapabilities(int, uint64_t, int, void*);
void SetMetaDataClbk(MetaDataClbk, void*, void*, void*);
}

namespace ombrix_mtd {
bool operator==(const MotionBox& a, const MotionBox& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
void PrintTo(const MotionBox& b, std::ostream* os) {
  *os << "{" << b.left << "," << b.top << "," << b.right << "," << b.bottom << "}";
}
}  // namespace ombrix_mtd

namespace {

// One box element as the camera writes it.
std::string Box(const char* l, const char* t, const char* r, const char* b) {
  return std::string("<oncam:BoundingBox left=\"") + l + "\" top=\"" + t + "\" right=\"" + r + "\" bottom=\"" +
         b + "\"/>";
}

// A complete message with a level attribute value and some boxes.
std::string Message(const std::string& histogram, const std::string& boxes = "") {
  return "<tt:MetaDataStream><tt:Event><wsnt:NotificationMessage><tt:Message><oncam:Motion Histogram=\"" +
         histogram + "\">" + boxes + "</oncam:Motion></tt:Message></wsnt:NotificationMessage>"
         "</tt:Event></tt:MetaDataStream>";
}

struct Reading {
  bool reported;
  int level;
  std::vector<MotionBox> boxes;
};
Reading Read(const std::string& message) {
  Reading r{};
  r.reported = ParseEvoMetadataMessage(message, r.level, r.boxes);
  return r;
}

TEST(EvoMetadataMessage, LevelIsPercentTruncatedPlusOneAboveZero) {
  struct Case {
    const char* value;
    int level;
  };
  const Case cases[] = {
      {"0.5", 51}, {"1", 101}, {"1.0", 101}, {"0.004", 1}, {"0", 0}, {"-0.5", -50},
      {"0.3", 31},                  // 0.3f * 100 is 30.000002 in single precision
      {"0.1234567890123", 13},      // 15 characters: still read
      {"0.12345678901234", 0},      // 16 characters: unusable
      {"abc", 0},                   // not a number: the float stays 0
      {"1e30", 1000000001},         // held at the conversion limit, never undefined
      {"nan", 0},
  };
  for (const Case& c : cases) {
    const Reading r = Read(Message(c.value, Box("0.1", "0.1", "0.2", "0.2")));
    EXPECT_TRUE(r.reported) << c.value;
    EXPECT_EQ(r.level, c.level) << c.value;
    EXPECT_EQ(r.boxes.empty(), c.level <= 0) << c.value;
  }
}

TEST(EvoMetadataMessage, BothSpellingsOfTheLevelAttribute) {
  EXPECT_EQ(Read("<wsnt:NotificationMessage> histogram=\"0.5\"").level, 51);
  // "Histogram=" skips the character after it, whatever it is.
  EXPECT_EQ(Read("<wsnt:NotificationMessage> Histogram=x0.25\"").level, 26);
  // No attribute: nothing to report. A value without its closing quote: level 0.
  EXPECT_FALSE(Read(Message("").substr(0, 40)).reported);
  EXPECT_FALSE(Read("histogram=0.5").reported);
  const Reading open = Read("<wsnt:NotificationMessage> histogram=\"0.5");
  EXPECT_TRUE(open.reported);
  EXPECT_EQ(open.level, 0);
  // The attribute at the very end of the text: the value would start past it.
  const Reading cut = Read("Histogram=");
  EXPECT_TRUE(cut.reported);
  EXPECT_EQ(cut.level, 0);
}

TEST(EvoMetadataMessage, BoxesInDocumentOrderInTenThousandths) {
  const Reading r = Read(Message("0.3", Box("0.1", "0.25", "0.5", "1.0") + Box("0", "0.0001", "0.9999", "0.75")));
  EXPECT_EQ(r.level, 31);
  const std::vector<MotionBox> expected = {{1000, 2500, 5000, 10000}, {0, 1, 9999, 7500}};
  EXPECT_EQ(r.boxes, expected);
}

TEST(EvoMetadataMessage, ABoxWithoutBottomEndsTheCollection) {
  const std::string noBottom = "<oncam:BoundingBox left=\"0.1\" top=\"0.1\" right=\"0.2\"/>";
  const Reading r = Read(Message("0.5", Box("0.1", "0.2", "0.3", "0.4") + noBottom));
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0], (MotionBox{1000, 2000, 3000, 4000}));
}

TEST(EvoMetadataMessage, UnreadableBoxValuesKeepWhatCameBefore) {
  // Too long: left keeps 1000 from the first box. Not a number: the float still
  // holds the last number read (0.4, the first box's bottom).
  const Reading r = Read(Message("0.5", Box("0.1", "0.2", "0.3", "0.4") +
                                            Box("0.12345678901234567", "x", "0.6", "0.7")));
  ASSERT_EQ(r.boxes.size(), 2u);
  EXPECT_EQ(r.boxes[1], (MotionBox{1000, 4000, 6000, 7000}));
  // A value past 3.2767 is cut to its low 16 bits.
  const Reading big = Read(Message("0.5", Box("7", "-7", "0", "0")));
  ASSERT_EQ(big.boxes.size(), 1u);
  EXPECT_EQ(big.boxes[0].left, static_cast<int16_t>(70000 & 0xffff));
  EXPECT_EQ(big.boxes[0].top, static_cast<int16_t>(-70000 & 0xffff));
}

TEST(EvoMetadataMessage, NumbersAreReadAsPercentFReadsThem) {
  // Texts that "%f" does not take as a number leave the float at the last number
  // read: 0.5 from the level, then each box value that did read.
  struct Case {
    const char* what;
    std::string box;
    MotionBox expected;
  };
  const Case cases[] = {
      {"bare hex prefix", Box("0x", "0X", "-0x", "0.25"), {5000, 5000, 5000, 2500}},
      {"unfinished infinity", Box("0.1", "infin", "infinit", "in"), {1000, 1000, 1000, 1000}},
      {"lone sign and point", Box("+", "-", ".", "0.2"), {5000, 5000, 5000, 2000}},
      {"hex floats", Box("0x1p-2", "0x.8", "0X1P-1", "0x1p-3"), {2500, 5000, 5000, 1250}},
      {"exponent without digits", Box("1e", "1e+", "+.5", ".5e"), {10000, 10000, 5000, 5000}},
      {"infinity and nan", Box("inf", "nan", "-infinity", "0.3"), {-13824, 0, 13824, 3000}},
  };
  for (const Case& c : cases) {
    const Reading r = Read(Message("0.5", c.box));
    ASSERT_EQ(r.boxes.size(), 1u) << c.what;
    EXPECT_EQ(r.boxes[0], c.expected) << c.what;
  }
  // A level that "%f" does not read stays at 0: no motion, no boxes.
  for (const char* level : {"0x", "infin", "-", "."}) {
    const Reading r = Read(Message(level, Box("0.1", "0.1", "0.2", "0.2")));
    EXPECT_EQ(r.level, 0) << level;
    EXPECT_TRUE(r.boxes.empty()) << level;
  }
  EXPECT_EQ(Read(Message("0x1p-1")).level, 51);
}

// ---- Buffer and scan ----

class EvoMetadataBuffer : public ::testing::Test {
 protected:
  void Add(const std::string& chunk) {
    AppendEvoMetadataChunk(buf, fill, reinterpret_cast<const uint8_t*>(chunk.data()), int(chunk.size()));
  }
  EvoScanEnd Scan() {
    return ScanEvoMetadata(buf, fill, [this](std::string_view m) { seen.emplace_back(m); });
  }
  std::string Held() const { return std::string(buf.data(), fill); }

  std::vector<char> buf = std::vector<char>(kEvoMetadataBufferSize, '\0');
  uint32_t fill = 0;
  std::vector<std::string> seen;
};

TEST_F(EvoMetadataBuffer, TwoCompleteMessagesAreParsedInOrderAndOnlyTheRestIsKept) {
  Add(Message("0.1") + Message("0.2") + "<tt:MetaDataStream><tt:Ev");
  EXPECT_EQ(Scan(), EvoScanEnd::kConsumed);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].find("Histogram=\"0.1\""), std::string::npos);
  EXPECT_EQ(seen[0].rfind("<wsnt:NotificationMessage>", 0), 0u);  // from the notification on
  EXPECT_EQ(seen[1].rfind("<wsnt:NotificationMessage>", 0), 0u);
  EXPECT_EQ(seen[1].find("0.1"), std::string::npos);
  EXPECT_EQ(Held(), "<tt:MetaDataStream><tt:Ev");
  EXPECT_EQ(buf[fill], '\0');
}

TEST_F(EvoMetadataBuffer, IncompleteMessageLeavesTheBufferUnchanged) {
  const std::string half = Message("0.5").substr(0, 120);
  Add(half);
  EXPECT_EQ(Scan(), EvoScanEnd::kConsumed);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(Held(), half);
}

TEST_F(EvoMetadataBuffer, AMessageEndWithoutNotificationConsumesNothing) {
  // The first message is read, the second end has no notification after the scan
  // position: nothing at all is consumed.
  const std::string text = Message("0.5") + "junk</tt:Event></tt:MetaDataStream>";
  Add(text);
  EXPECT_EQ(Scan(), EvoScanEnd::kIncomplete);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(Held(), text);
}

TEST_F(EvoMetadataBuffer, EndWithoutItsClosingBracketEmptiesTheBuffer) {
  Add("<wsnt:NotificationMessage>histogram=\"0.5\"</tt:Event></tt:MetaDataStream");
  EXPECT_EQ(Scan(), EvoScanEnd::kConsumed);
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(fill, 0u);
  EXPECT_EQ(buf[0], '\0');
}

TEST_F(EvoMetadataBuffer, AChunkThatDoesNotFitDropsTheHeldText) {
  Add(std::string(10000, 'a'));
  Add(std::string(239, 'b'));  // 10239: still fits with its zero byte
  EXPECT_EQ(fill, 10239u);
  Add("c");
  EXPECT_EQ(Held(), "c");
  Add(std::string(9999, 'a'));
  Add(std::string(300, 'd'));
  EXPECT_EQ(Held(), std::string(300, 'd'));
}

TEST_F(EvoMetadataBuffer, ChunksThatCannotFitTheEmptyBufferAreDropped) {
  Add("held");
  const std::vector<uint8_t> huge(kEvoMetadataBufferSize + 100, 'x');
  EXPECT_FALSE(AppendEvoMetadataChunk(buf, fill, huge.data(), -5));
  EXPECT_EQ(Held(), "held");  // a negative length changes nothing
  EXPECT_FALSE(AppendEvoMetadataChunk(buf, fill, nullptr, 3));
  EXPECT_EQ(Held(), "held");
  EXPECT_FALSE(AppendEvoMetadataChunk(buf, fill, huge.data(), int(kEvoMetadataBufferSize)));
  EXPECT_EQ(fill, 0u);
  EXPECT_FALSE(AppendEvoMetadataChunk(buf, fill, huge.data(), int(huge.size())));
  EXPECT_EQ(fill, 0u);
  EXPECT_EQ(buf.size(), kEvoMetadataBufferSize);
}

// ---- The camera's metadata sink ----

constexpr uint64_t kLevel = 0x1, kBoxes = 0x2;

struct HostRecords {
  std::vector<std::string> texts;
  std::vector<int> updates;
  static int Fn(void* ctxB, const char* text, int, int64_t, int, int update, void*) {
    auto* h = static_cast<HostRecords*>(ctxB);
    h->texts.emplace_back(text);
    h->updates.push_back(update);
    return 0;
  }
};

class EvoMetadataSink : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCapabilities(0, kLevel | kBoxes, 0, &dev);
    SetMetaDataClbk(&HostRecords::Fn, nullptr, &host, &dev);
    dev.StartMetadata(dev.m_metadataWidth, dev.m_metadataHeight);
  }
  int Chunk(const std::string& text, int part) {
    return dev.OnMetaData(reinterpret_cast<const uint8_t*>(text.data()), int(text.size()), 0, 0, 0, part);
  }
  ombrix_mtd::MetadataWriterImpl& Writer() { return dev.m_metadataWriter->Impl(); }

  CGeyeEvoMiniCam dev{3, "admin", "pw", 80, "127.0.0.1"};
  HostRecords host;
};

TEST_F(EvoMetadataSink, PartThreeCompletesTheMessageIntoADataRecord) {
  const std::string m = Message("0.3", Box("0.1", "0.25", "0.5", "1.0") + Box("0.2", "0.2", "0.3", "0.3"));
  host.texts.clear();
  host.updates.clear();
  EXPECT_EQ(Chunk(m.substr(0, 100), 0), 0);  // collected only, but metadata now runs
  EXPECT_TRUE(dev.m_metadataActive.load());
  EXPECT_TRUE(host.texts.empty());
  EXPECT_EQ(Chunk(m.substr(100), 3), 0);
  EXPECT_TRUE(dev.m_metadataActive.load());
  EXPECT_TRUE(dev.m_metadataObjectsActive.load());
  EXPECT_TRUE(Writer().m_motionBoxesOn);
  // The switch to boxes sends no configuration record: the data record alone.
  ASSERT_EQ(host.texts.size(), 1u);
  EXPECT_EQ(host.updates[0], 1);
  const std::string& k = host.texts[0];
  EXPECT_NE(k.find("<value>31</value>"), std::string::npos) << k;
  EXPECT_NE(k.find("<object>1000,2500,5000,10000</object><object>2000,2000,3000,3000</object>"),
            std::string::npos)
      << k;
  EXPECT_EQ(dev.m_metadataFill, 0u);
}

TEST_F(EvoMetadataSink, LevelZeroStillReportsWithNoBoxes) {
  Chunk(Message("0.5", Box("0.1", "0.1", "0.2", "0.2")), 3);
  ASSERT_EQ(Writer().m_boxes.size(), 1u);
  Chunk(Message("0", Box("0.1", "0.1", "0.2", "0.2")), 3);
  EXPECT_TRUE(Writer().m_boxes.empty());
  EXPECT_EQ(Writer().m_motionLevel, 0.0);
  EXPECT_NE(host.texts.back().find("<value>0</value>"), std::string::npos);
}

TEST_F(EvoMetadataSink, EachMessageReportsOnlyItsOwnBoxes) {
  // The box storage is kept from message to message; nothing of a longer one stays.
  Chunk(Message("0.5", Box("0.1", "0.1", "0.2", "0.2") + Box("0.3", "0.3", "0.4", "0.4")), 3);
  ASSERT_EQ(Writer().m_boxes.size(), 2u);
  Chunk(Message("0.5", Box("0.5", "0.5", "0.6", "0.6")), 3);
  ASSERT_EQ(Writer().m_boxes.size(), 1u);
  EXPECT_NE(host.texts.back().find("<object>5000,5000,6000,6000</object></"), std::string::npos) << host.texts.back();
  Chunk("<wsnt:NotificationMessage></wsnt:NotificationMessage></tt:Event></tt:MetaDataStream>", 3);  // no level
  EXPECT_EQ(Writer().m_boxes.size(), 1u);
}

TEST_F(EvoMetadataSink, WithoutAHostFunctionChunksOnlyMarkMetadataActive) {
  SetMetaDataClbk(nullptr, nullptr, nullptr, &dev);
  EXPECT_EQ(Chunk("abc", 3), 2);
  EXPECT_TRUE(dev.m_metadataActive.load());
  EXPECT_EQ(dev.m_metadataFill, 0u);
}

// Metadata counts as running from any chunk a module delivers (not from an MJPEG
// part flagged as metadata), and stops counting when the stream that delivered it
// can deliver no more; until then the motion poll reports the level.
TEST_F(EvoMetadataSink, ModuleMetadataSilencesTheMotionPollUntilItsStreamGoes) {
  const std::string m = Message("0.5", Box("0.1", "0.1", "0.2", "0.2"));
  const auto* bytes = reinterpret_cast<const uint8_t*>(m.data());
  // Whether the motion poll's answer "alarm=1" reaches the host as a level.
  auto pollReportsLevel = [&] {
    host.texts.clear();
    dev.SetAlarmState(0, 0, 0, 0, nullptr);
    dev.ParseMotionData("alarm=1\r\n");
    for (const std::string& t : host.texts)
      if (t.find("<value>100</value>") != std::string::npos) return true;
    return false;
  };
  struct Case {
    const char* what;
    int metadataChannel;  // -1: none chosen
    uint32_t connected;   // channels still connected after the disconnect
    std::function<void()> deliver;
    bool active;          // after the delivery
    unsigned disconnect;  // then this channel goes
    bool activeAfter;
  };
  const Case cases[] = {
      {"MJPEG picture part flagged as metadata", 0, 0,
       [&] { CNetworkCamera::OnWebFrame(bytes, int(m.size()), 1, 1, &dev, CODEC_JPEG); }, false, 1, false},
      {"module chunk that is only collected, last channel goes", 0, 0, [&] { Chunk(m, 0); }, true, 1, false},
      {"scanned chunk, metadata channel goes", 0, 0x2, [&] { Chunk(m, 3); }, true, 0, false},
      {"scanned chunk, another channel goes", 0, 0x1, [&] { Chunk(m, 3); }, true, 1, true},
      {"scanned chunk without a metadata channel, last channel goes", -1, 0, [&] { Chunk(m, 3); }, true, 1, false},
      {"scanned chunk without a metadata channel, one stays", -1, 0x1, [&] { Chunk(m, 3); }, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev.m_metadataActive = false;
    dev.SetMetadataActive(false);
    dev.m_metadataFill = 0;
    dev.m_metadataChannel = c.metadataChannel;
    c.deliver();
    EXPECT_EQ(dev.m_metadataActive.load(), c.active);
    EXPECT_EQ(dev.m_metadataObjectsActive.load(), c.active);
    EXPECT_EQ(pollReportsLevel(), !c.active);
    dev.m_connectedMask = c.connected | (1u << c.disconnect);
    dev.Disconnect(c.disconnect);
    EXPECT_EQ(dev.m_metadataActive.load(), c.activeAfter);
    EXPECT_EQ(dev.m_metadataObjectsActive.load(), c.activeAfter);
    EXPECT_EQ(pollReportsLevel(), !c.activeAfter);
  }
}

// A message that the metadata channel's module delivers in chunks of parts 1, 1
// and 3: metadata runs from the first chunk on, so the configuration record with
// the boxes comes with it and the motion poll reports no level in between; the
// message reports at its last chunk.
TEST(EvoMetadataStream, TheFirstChunkOfTheMetadataChannelSwitchesMetadataOn) {
  const std::string m = Message("0.5", Box("0.1", "0.1", "0.2", "0.2"));
  struct Case {
    const char* what;
    uint64_t caps;
    bool configuration;  // the switch makes the motion event: a "c" record comes
  };
  const Case cases[] = {{"boxes only", kBoxes, true}, {"level and boxes", kLevel | kBoxes, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::ScriptedProvider provider;
    provider.Install(&SetProtInt);
    CGeyeEvoMiniCam dev{3, "admin", "pw", 80, "127.0.0.1"};
    dev.m_motionThreadEnabled = false;
    HostRecords host;
    SetCapabilities(0, c.caps, 0, &dev);
    SetMetaDataClbk(&HostRecords::Fn, nullptr, &host, &dev);
    dev.m_model = "Evolution Mini";
    dev.SetCodec(CODEC_H264, 0);
    dev.SetProtocol("RTSP", 0);
    dev.SetAddInfo(3, 0);
    dev.m_streamsDirty = true;
    ASSERT_EQ(dev.SetupStreams(), 0);
    ASSERT_TRUE(dev.IsMetadataChannel(0));
    const auto module = provider.LiveModuleForChannel(0);
    ASSERT_NE(module, nullptr);
    dev.StartMetadata(dev.m_metadataWidth, dev.m_metadataHeight);
    host.texts.clear();
    host.updates.clear();
    auto deliver = [&](size_t from, size_t length, int part) {
      const std::string chunk = m.substr(from, length);
      testsupport::ScriptedModule::OnOwnThread([&] {
        module->DeliverMetaData(reinterpret_cast<const uint8_t*>(chunk.data()), int(chunk.size()), 0, 0, 0, part);
      });
    };

    deliver(0, 60, 1);
    EXPECT_TRUE(dev.m_metadataActive.load());
    if (c.configuration) {
      ASSERT_EQ(host.texts.size(), 1u);
      EXPECT_EQ(host.updates[0], 0);
      EXPECT_NE(host.texts[0].find("MotionBoxes"), std::string::npos) << host.texts[0];
    } else {
      EXPECT_TRUE(host.texts.empty());
    }
    host.texts.clear();
    dev.ParseMotionData("alarm=1\r\n");
    for (const std::string& t : host.texts) EXPECT_EQ(t.find("<value>100</value>"), std::string::npos) << t;

    deliver(60, 60, 1);
    deliver(120, std::string::npos, 3);
    ASSERT_FALSE(host.texts.empty());
    EXPECT_NE(host.texts.back().find("<object>1000,1000,2000,2000</object>"), std::string::npos)
        << host.texts.back();
  }
}

TEST_F(EvoMetadataSink, OversizedAndNegativeChunksAreDroppedSafely) {
  Chunk("held", 0);
  std::vector<uint8_t> huge(20000, 'x');
  EXPECT_EQ(dev.OnMetaData(huge.data(), int(huge.size()), 0, 0, 0, 3), 0);
  EXPECT_EQ(dev.m_metadataFill, 0u);
  Chunk("held", 0);
  EXPECT_EQ(dev.OnMetaData(huge.data(), -1, 0, 0, 0, 3), 0);
  EXPECT_EQ(dev.m_metadataFill, 4u);
}

}  // namespace

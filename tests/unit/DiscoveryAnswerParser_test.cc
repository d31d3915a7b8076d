// The answer parser: what each key of a camera's answer makes of the record, byte
// for byte, and how odd answers are taken.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery/AnswerParser.h"
#include "tests/support/DiscoveryHits.h"

namespace {

// Runs ParseAnswer and FindAnswerValue on handwritten answers and checks the record they leave.
// Parse gives each answer a fresh DeviceDesc, so whatever the parser does not touch still shows
// its start value. Whole-record tests begin with FixedImage, overlay the bytes their own keys
// should change and compare with Bytes, which also catches writes outside the expected fields. The
// other tests read single fields, mostly from tables of cases. Source addresses are numbers with
// the first octet in the top byte: 0xC0A80114 is 192.168.1.20.
constexpr uint32_t k192_168_1_20 = 0xC0A80114;

// Copies the record's raw storage, so an index into the result is a byte offset in DeviceDesc, the
// same numbering the expected images use.
std::vector<unsigned char> Bytes(const DeviceDesc& d) {
  const auto* p = reinterpret_cast<const unsigned char*>(&d);
  return std::vector<unsigned char>(p, p + sizeof d);
}

// The record is packed: its ints are read by value, never bound to a reference.
struct Parsed {
  // ParseAnswer's return value; it is false when the camera name causes the answer to be dropped.
  bool reported;
  DeviceDesc desc;
};

Parsed Parse(const std::string& answer, uint32_t source = k192_168_1_20) {
  Parsed p{false, DeviceDesc()};
  p.reported = ParseAnswer(answer, source, p.desc);
  return p;
}

// What every reported answer writes, whatever its keys.
std::vector<unsigned char> FixedImage(const std::string& address) {
  // Starts from a default record, so bytes not overwritten below are expected to keep their
  // constructor values. The address must arrive with its prefix length, "/0" when the answer has
  // no usable netmask. It goes to 1762, which is interfaces[0].address.
  auto image = testsupport::DefaultDeviceDescImage();
  testsupport::PutText(image, 0, "Oncam");
  testsupport::PutInt(image, 408, 2);
  testsupport::PutText(image, 1612, "Tessaro");
  testsupport::PutInt(image, 1654, 1);
  testsupport::PutInt(image, 1966, 4);
  testsupport::PutText(image, 1762, address);
  return image;
}

const std::string kExample =
    "cameraname=Lobby\n"
    "webserverport=80\n"
    "macaddress=0011223344aa\n"
    "netmask=255.255.255.0\n"
    "software=1.2.3\n"
    "HWMODEL=EVO-05LXD\n";

TEST(DiscoveryAnswerParser, ExampleAnswerFillsExactlyItsBytes) {
  const Parsed p = Parse(kExample);
  ASSERT_TRUE(p.reported);
  auto expected = FixedImage("192.168.1.20/24");
  testsupport::PutText(expected, 100, "EVO-05LXD");
  testsupport::PutInt(expected, 200, 2);
  testsupport::PutInt(expected, 204, 2);
  testsupport::PutText(expected, 308, "1.2.3");
  testsupport::PutText(expected, 412, "Lobby");
  testsupport::PutInt(expected, 1646, 80);
  testsupport::PutText(expected, 1662, "00:11:22:33:44:aa");
  // Byte 12894 is field12892[2], the flag set for a model text containing "EVO".
  expected[12894] = 1;
  EXPECT_EQ(testsupport::FirstDifference(Bytes(p.desc), expected), -1);
}

TEST(DiscoveryAnswerParser, AnswerWithoutKnownKeysGetsDefaultsAndFixedValues) {
  // 0x7F000014 is 127.0.0.20. Neither line holds a known key, so the prefix length falls to 0 and
  // every other byte is a default or a fixed value.
  const Parsed p = Parse("hello camera\nnothing=here\n", 0x7F000014);
  ASSERT_TRUE(p.reported);
  EXPECT_EQ(testsupport::FirstDifference(Bytes(p.desc), FixedImage("127.0.0.20/0")), -1);
  // An empty text is an answer too (the listener never passes one).
  EXPECT_TRUE(Parse("").reported);
}

TEST(DiscoveryAnswerParser, ModelTable) {
  // An id of -1 is the record's start value, so those rows show that no size matched.
  struct Case { const char* model; int32_t modelId; int32_t subModelId; unsigned char evo; };
  const Case cases[] = {
      {"EVO-05LXD", 2, 2, 1},   // the 05L row wins over "5"
      {"EVO-12NXD", 1, 3, 1},
      {"EVO-180", 1, 4, 1},
      {"EVO-X", -1, -1, 1},     // "EVO" without a known size
      {"HALO", -1, -1, 0},
      {"HALO-5", -1, -1, 0},    // sizes count only on "EVO" models
      {"EVO-512", 1, 2, 1},     // "5" before "12"
      {"EVO-12-180", 1, 3, 1},  // "12" before "180"
      {"evo-05L", -1, -1, 0},   // case-sensitive
      {"XEVO05L", 1, 2, 1},     // "EVO" anywhere; "EVO-05L" needs the dash
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(std::string("HWMODEL=") + c.model + "\n");
    ASSERT_TRUE(p.reported);
    EXPECT_STREQ(p.desc.model, c.model);
    // The braces also refuse narrowing: should the field become wider than 32 bits, this stops
    // compiling instead of comparing a cut value.
    EXPECT_EQ(int32_t{p.desc.modelId}, c.modelId) << c.model;
    EXPECT_EQ(int32_t{p.desc.subModelId}, c.subModelId) << c.model;
    EXPECT_EQ(p.desc.field12892[2], c.evo) << c.model;
    EXPECT_EQ(p.desc.field12892[0] | p.desc.field12892[1] | p.desc.field12892[3], 0) << c.model;
  }
}

// A name is dropped when a capital C directly followed by a dash occurs anywhere in it. The last
// check passes the length 18 (11 for the key and "=", 3 for "Lob", 1 zero, 2 for "C-", 1 line
// feed), because a string built without it would end at the zero.
TEST(DiscoveryAnswerParser, NamesHoldingCDashAreDropped) {
  struct Case { const char* name; bool reported; };
  const Case cases[] = {
      {"C-Cam", false}, {"ABC-1", false}, {"Lobby C-", false},
      {"C_Cam", true},  {"c-cam", true},  {"C", true},  {"-C", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Parse(std::string("cameraname=") + c.name + "\n").reported, c.reported) << c.name;
  // Only the stored name counts: a "C-" after a zero byte is not part of it.
  EXPECT_TRUE(Parse(std::string("cameraname=Lob\0C-\n", 18)).reported);
}

TEST(DiscoveryAnswerParser, TextValuesEndAtTheirFirstZeroByte) {
  using namespace std::string_literals;
  // The answers need the s suffix to keep what follows their zero byte. The MAC answer is split
  // into two literals because "\02233" would be read as an octal escape and lose the zero.
  struct Case {
    const char* what;
    std::string answer;
    std::size_t offset;  // of the field in the record
    const char* text;    // what the field holds; every byte after it stays 0
    unsigned char evo;
  };
  const Case cases[] = {
      {"name: the C- after the zero is not the name", "cameraname=Nul\0C-x\n"s, 412, "Nul", 0},
      {"name starting with a zero", "cameraname=\0C-x\n"s, 412, "", 0},
      {"software", "software=1.2\0junk\n"s, 308, "1.2", 0},
      {"model: EVO after the zero is no EVO model", "HWMODEL=Nul\0EVO-12\n"s, 100, "Nul", 0},
      {"model: EVO before the zero", "HWMODEL=EVO\0-12\n"s, 100, "EVO", 1},
      {"MAC: pairs up to the zero", "macaddress=0011\0" "2233\n"s, 1662, "00:11", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Parsed p = Parse(c.answer);
    ASSERT_TRUE(p.reported);
    auto expected = FixedImage("192.168.1.20/0");
    testsupport::PutText(expected, c.offset, c.text);
    expected[12894] = c.evo;
    // Comparing the whole record also shows that nothing from behind the zero was copied into the
    // rest of the field.
    EXPECT_EQ(Bytes(p.desc), expected);
  }
}

// A value starts one character after the key, whatever that character is, and runs to the next
// line feed, which must exist. In "softwareXY\n" the X is skipped as separator and Y is the value.
TEST(DiscoveryAnswerParser, KeyAndValueRules) {
  struct Case { const char* what; std::string answer; bool found; std::string value; };
  const Case cases[] = {
      {"plain line", "software=1.0\n", true, "1.0"},
      {"key inside a line", "mysoftware=2.0\n", true, "2.0"},
      {"first occurrence wins", "software=A\nsoftware=B\n", true, "A"},
      {"any separator", "software:3.0\n", true, "3.0"},
      {"separator is not checked", "softwareXY\n", true, "Y"},
      {"line feed as separator", "software\nnext\n", true, "next"},
      {"empty value", "software=\n", true, ""},
      {"carriage return kept", "software=1.2\r\n", true, "1.2\r"},
      {"no line feed after the key", "software=4.0", false, ""},
      {"key at the very end", "x\nsoftware", false, ""},
      {"key and separator at the end", "software=", false, ""},
      {"keys are case-sensitive", "SOFTWARE=5.0\nhwmodel=EVO\n", false, ""},
      {"missing", "cameraname=Lobby\n", false, ""},
  };
  for (const Case& c : cases) {
    const auto v = FindAnswerValue(c.answer, "software");
    EXPECT_EQ(v.has_value(), c.found) << c.what;
    // Guards the dereference, and keeps a wrongly found key from failing twice.
    if (v && c.found) {
      EXPECT_EQ(std::string(*v), c.value) << c.what;
    }
  }
}

TEST(DiscoveryAnswerParser, WebPortIsStrictDecimal32Bit) {
  // The whole value must be a number that fits a signed 32-bit int, otherwise the port is 0, the
  // same as for a real "0". The lowest value is written as a subtraction because C++ reads
  // 2147483648 before applying the minus, and that does not fit an int.
  struct Case { const char* value; int32_t port; };
  const Case cases[] = {
      {"80", 80}, {"+80", 80}, {"-1", -1}, {"0", 0}, {"007", 7},
      {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"2147483648", 0}, {"99999999999999999999", 0},
      {"80\r", 0},  // CR LF line end: not a number
      {" 80", 0}, {"8 0", 0}, {"", 0}, {"-", 0}, {"+", 0}, {"0x50", 0}, {"80a", 0},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(std::string("webserverport=") + c.value + "\n");
    ASSERT_TRUE(p.reported) << c.value;
    EXPECT_EQ(int32_t{p.desc.webPort}, c.port) << c.value;
  }
}

TEST(DiscoveryAnswerParser, MacPairsAndNetmaskPrefix) {
  // Characters are taken two at a time and joined by colons: the 11 of "0011223344A" give five
  // pairs and leave the A over.
  struct MacCase { const char* value; const char* formatted; };
  const MacCase macs[] = {
      {"0011223344aa", "00:11:22:33:44:aa"},  // case kept
      {"0011223344A", "00:11:22:33:44"},      // last single character dropped
      {"ab", "ab"}, {"a", ""}, {"", ""},
      {"zz-yy!", "zz:-y:y!"},                 // no digit test
      {"0011\r", "00:11"},                    // CR is a last single character here
  };
  for (const MacCase& c : macs) {
    const Parsed p = Parse(std::string("macaddress=") + c.value + "\n");
    EXPECT_STREQ(p.desc.interfaces[0].macAddress, c.formatted) << c.value;
  }

  struct MaskCase { const char* answer; const char* address; };
  const MaskCase masks[] = {
      {"netmask=255.255.255.0\n", "192.168.1.20/24"},
      {"netmask=255.255.252.0\n", "192.168.1.20/22"},
      {"netmask=255.255.255.255\n", "192.168.1.20/32"},
      {"netmask=0.0.0.0\n", "192.168.1.20/0"},
      {"netmask=255.0.255.0\n", "192.168.1.20/16"},  // the 1 bits are counted
      {"netmask=255.255.255.0\r\n", "192.168.1.20/0"},
      {"netmask=255.255.256.0\n", "192.168.1.20/0"},
      {"netmask=mask\n", "192.168.1.20/0"},
      {"cameraname=NoMask\n", "192.168.1.20/0"},
  };
  // The temporary Parsed lives until the comparison is done; a pointer to its address kept for a
  // later statement would dangle.
  for (const MaskCase& c : masks) EXPECT_STREQ(Parse(c.answer).desc.interfaces[0].address, c.address) << c.answer;
}

TEST(DiscoveryAnswerParser, OverlongValuesAreCutInsideTheirFields) {
  // Longer than the 100-byte software and model fields, which keep 99 characters and a terminator.
  // The 1000-character name fits and must come through uncut.
  const std::string longText(300, 'S');
  const std::string longMac(400, 'f');
  const Parsed p = Parse("software=" + longText + "\nHWMODEL=" + longText + "\nmacaddress=" + longMac +
                         "\ncameraname=" + std::string(1000, 'N') + "\n");
  ASSERT_TRUE(p.reported);
  EXPECT_EQ(std::string(p.desc.softwareVersion), std::string(99, 'S'));
  EXPECT_EQ(std::string(p.desc.model), std::string(99, 'S'));
  EXPECT_EQ(std::string(p.desc.cameraName), std::string(1000, 'N'));
  // Whole pairs only: 33 pairs are 98 characters.
  std::string mac;
  for (int i = 0; i < 33; ++i) mac += (i ? ":ff" : "ff");
  EXPECT_EQ(std::string(p.desc.interfaces[0].macAddress), mac);
  // The neighbours of the cut fields keep their values.
  EXPECT_EQ(int32_t{p.desc.field408}, 2);
  // The model field fills bytes 100 to 199 and this id starts at 200, so a model written one byte
  // too far would damage it. The -1 is right because a text of S holds no "EVO".
  EXPECT_EQ(int32_t{p.desc.modelId}, -1);
  EXPECT_EQ(p.desc.interfaces[0].address[0], '1');
}

// At and just under a field's width: a value of width - 1 characters is kept whole, one
// of exactly the width loses its last character to the terminator, and no other byte of
// the record changes. (The camera name cannot reach its width in a 1024-byte datagram,
// but the parser takes any text.)
TEST(DiscoveryAnswerParser, ValuesAtTheFieldWidthEndInsideTheField) {
  struct Case { const char* key; std::size_t offset; std::size_t width; };
  const Case fields[] = {
      {"software", 308, DeviceDesc::kTextWidth},
      {"HWMODEL", 100, DeviceDesc::kTextWidth},
      {"cameraname", 412, DeviceDesc::kCameraNameWidth},
  };
  for (const Case& c : fields) {
    for (const std::size_t length : {c.width - 2, c.width - 1, c.width}) {
      SCOPED_TRACE(std::string(c.key) + " of " + std::to_string(length));
      const std::string value(length, 'v');
      const Parsed p = Parse(std::string(c.key) + "=" + value + "\n");
      ASSERT_TRUE(p.reported);
      auto expected = FixedImage("192.168.1.20/0");
      testsupport::PutText(expected, c.offset, value.substr(0, c.width - 1));
      EXPECT_EQ(testsupport::FirstDifference(Bytes(p.desc), expected), -1);
    }
  }
}

TEST(DiscoveryAnswerParser, OnlyTheGivenBytesAreRead) {
  // The line feed after "HWMODEL=EVO-12" lies just beyond the answer.
  const std::string buffer = "cameraname=Short\nHWMODEL=EVO-12\n";
  // A view one byte short of the buffer, which must outlive it. A parser that searched past the
  // view's end would find the line feed and report EVO-12; within the view the HWMODEL line is
  // unfinished, so the key counts as missing.
  const std::string_view answer(buffer.data(), buffer.size() - 1);
  DeviceDesc desc;
  ASSERT_TRUE(ParseAnswer(answer, k192_168_1_20, desc));
  EXPECT_STREQ(desc.cameraName, "Short");
  EXPECT_STREQ(desc.model, "");
  EXPECT_EQ(int32_t{desc.modelId}, -1);
}

}  // namespace

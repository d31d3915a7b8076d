// Identification of an Evolution-family camera: the answer parser, the model table,
// the identity text, and the request itself against a loopback camera.
#include <iconv.h>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grandeye/EvoIdentity.h"
#include "grandeye/GeyeEvoMiniCam.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {

using testsupport::LoopbackHttpServer;
using testsupport::ReplyScript;

std::string Ok(const std::string& body) { return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body; }

TEST(EvoIdentity, ModelTableIsCaseSensitiveAndFirstHitWins) {
  struct Case {
    const char* hwmodel;
    const char* model;
    const char* modelId;
    const char* subModelId;
  };
  const Case cases[] = {
      {"EVO-05L-A", "Evolution Mini", "2", "2"},
      {"EVO-05N", "Evolution 5", "1", "2"},
      {"EVO-1205", "Evolution 5", "1", "2"},  // "05" is tried before "12"
      {"EVO-12N", "Evolution 12", "1", "3"},
      {"EVO-180N", "Evolution 180", "1", "4"},
      {"EVO-20N", "EVO-20N", "1", "1"},
      {"evo-05l", "evo-05l", "1", "1"},      // lower case: no rule applies
      {"HALO-05", "HALO-05", "1", "1"},      // no "EVO": the table is skipped
  };
  for (const Case& c : cases) {
    const EvoModelInfo info = ClassifyEvoModel(c.hwmodel);
    EXPECT_EQ(info.model, c.model) << c.hwmodel;
    EXPECT_STREQ(info.modelId, c.modelId) << c.hwmodel;
    EXPECT_STREQ(info.subModelId, c.subModelId) << c.hwmodel;
  }
}

TEST(EvoIdentity, FullAnswerFillsEveryStringAndTheIdentityTextByteForByte) {
  EvoIdentity id;
  const std::string answer = Ok(
      "cameraname=Lobby\nmacaddress=00:1A:2B:3C:4D:5E\nsoftwareversion=5.2.1\nhwmodel=EVO-05L-A\n");
  ASSERT_EQ(ParseEvoIdentityAnswer(answer, id), 0);
  EXPECT_EQ(id.manufacturer, "Oncam");
  EXPECT_EQ(id.model, "Evolution Mini");
  EXPECT_EQ(id.firmwareVersion, "5.2.1");
  EXPECT_EQ(id.macAddress, "00:1A:2B:3C:4D:5E");
  EXPECT_EQ(id.identityJson,
            "{\n\"MAC\":\"00:1A:2B:3C:4D:5E\",\n\"ManufacturerId\":\"3\",\n\"ModelId\":\"2\",\n"
            "\"SubModelId\":\"2\",\n\"HostName\":\"Lobby\"\n}");
}

TEST(EvoIdentity, RefusalAndMissingModelLeaveEverythingAsItWas) {
  EvoIdentity id{"m", "model", "fw", "mac", "json"};
  EXPECT_EQ(ParseEvoIdentityAnswer("HTTP/1.0 401 Not Authorized\r\n\r\nhwmodel=EVO-12N\n", id), 11);
  EXPECT_EQ(ParseEvoIdentityAnswer(Ok("cameraname=x\nmacaddress=y\n"), id), 5);
  EXPECT_EQ(ParseEvoIdentityAnswer("", id), 5);
  EXPECT_EQ(id.manufacturer, "m");
  EXPECT_EQ(id.model, "model");
  EXPECT_EQ(id.firmwareVersion, "fw");
  EXPECT_EQ(id.macAddress, "mac");
  EXPECT_EQ(id.identityJson, "json");
}

TEST(EvoIdentity, ValuesNotTakenKeepTheirFields) {
  EvoIdentity id{"", "Earlier model", "1.0", "old-mac", ""};
  // hwmodel empty, macaddress without a line feed after it, no cameraname at all.
  ASSERT_EQ(ParseEvoIdentityAnswer(Ok("hwmodel=\nsoftwareversion=2.0\nmacaddress=AA:BB"), id), 0);
  EXPECT_EQ(id.model, "Earlier model");
  EXPECT_EQ(id.firmwareVersion, "2.0");
  EXPECT_EQ(id.macAddress, "old-mac");
  EXPECT_EQ(id.identityJson,
            "{\n\"MAC\":\"old-mac\",\n\"ManufacturerId\":\"3\",\n\"ModelId\":\"1\",\n"
            "\"SubModelId\":\"1\",\n\"HostName\":\"\"\n}");
}

TEST(EvoIdentity, ValueLengthLimitAndCarriageReturn) {
  std::string out = "kept";
  const std::string v511(511, 'a'), v512(512, 'b');
  EXPECT_TRUE(TakeEvoValue("k=" + v511 + "\n", "k=", out));
  EXPECT_EQ(out, v511);
  EXPECT_FALSE(TakeEvoValue("k=" + v512 + "\n", "k=", out));
  EXPECT_EQ(out, v511);
  EXPECT_TRUE(TakeEvoValue("k=v\r\n", "k=", out));
  EXPECT_EQ(out, "v\r");  // nothing is trimmed
  // The first occurrence counts, even inside another line.
  EXPECT_TRUE(TakeEvoValue("xhwmodel=A\nhwmodel=B\n", "hwmodel=", out));
  EXPECT_EQ(out, "A");
}

// Decodes the JSON string that starts at text[pos] (its opening quote) and moves
// pos past its closing quote. Strict about what JSON allows inside a string: no
// raw control byte, only the standard escapes; \u escapes here stay below 0x100.
bool DecodeJsonString(std::string_view text, size_t& pos, std::string& out) {
  out.clear();
  if (pos >= text.size() || text[pos] != '"') return false;
  for (size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c == '"') {
      pos = i + 1;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (i + 4 >= text.size()) return false;
        const std::string hex(text.substr(i + 1, 4));
        if (hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
        const unsigned long v = std::stoul(hex, nullptr, 16);
        if (v >= 0x100) return false;
        out += static_cast<char>(v);
        i += 4;
        break;
      }
      default: return false;
    }
  }
  return false;
}

// The members of the seven-line identity text, decoded; empty when it does not parse.
std::vector<std::pair<std::string, std::string>> IdentityMembers(std::string_view json) {
  std::vector<std::pair<std::string, std::string>> members;
  if (json.substr(0, 2) != "{\n") return {};
  size_t pos = 2;
  for (;;) {
    std::string key, value;
    if (!DecodeJsonString(json, pos, key) || json.substr(pos, 1) != ":") return {};
    ++pos;
    if (!DecodeJsonString(json, pos, value)) return {};
    members.emplace_back(key, value);
    if (json.substr(pos) == "\n}") return members;
    if (json.substr(pos, 2) != ",\n") return {};
    pos += 2;
  }
}

TEST(EvoIdentity, IdentityTextParsesAsJsonAndValuesDecodeToTheCamerasBytes) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string sent;  // the value as the camera sends it, before its line feed
    std::string value;  // what the device keeps and the identity text decodes to
  };
  const Case cases[] = {
      {"CR LF line end", "Lobby\r", "Lobby\r"},
      {"tab", "a\tb", "a\tb"},
      {"other control bytes", "\x01\x1f\x08\x0c", "\x01\x1f\x08\x0c"},
      {"quote and backslash", "a\"b\\c", "a\"b\\c"},
      {"DEL and non-ASCII bytes", "\x7f" "Caf\xc3\xa9 \xff", "\x7f" "Caf\xc3\xa9 \xff"},
      {"zero byte ends the value", "aa\0bb"s, "aa"},
      {"zero byte first", "\0bb"s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EvoIdentity id;
    ASSERT_EQ(ParseEvoIdentityAnswer(
                  Ok("cameraname=" + c.sent + "\nmacaddress=" + c.sent + "\nsoftwareversion=" + c.sent +
                     "\nhwmodel=EVO-12N\n"),
                  id),
              0);
    EXPECT_EQ(id.macAddress, c.value);  // the fields themselves hold the value as received
    EXPECT_EQ(id.firmwareVersion, c.value);
    const auto members = IdentityMembers(id.identityJson);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"MAC", c.value}, {"ManufacturerId", "3"}, {"ModelId", "1"}, {"SubModelId", "3"}, {"HostName", c.value}};
    EXPECT_EQ(members, expected) << id.identityJson;
  }
  // The escapes as written: short forms for CR, LF and TAB, \u00XX for the rest.
  EvoIdentity id;
  ASSERT_EQ(ParseEvoIdentityAnswer(Ok("cameraname=a\"\\\t\x01\x1b\r\nhwmodel=EVO-12N\n"), id), 0);
  EXPECT_EQ(id.identityJson,
            "{\n\"MAC\":\"\",\n\"ManufacturerId\":\"3\",\n\"ModelId\":\"1\",\n"
            "\"SubModelId\":\"3\",\n\"HostName\":\"a\\\"\\\\\\t\\u0001\\u001b\\r\"\n}");
}

// True when text is valid UTF-8, as glibc's converter judges it (it refuses
// overlong forms, surrogates and cut sequences).
bool IsUtf8(const std::string& text) {
  const iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    ADD_FAILURE() << "iconv cannot convert from UTF-8";
    return false;
  }
  std::string in = text;
  std::vector<char> out(4 * text.size() + 4);
  char* inp = in.data();
  char* outp = out.data();
  size_t inLeft = in.size(), outLeft = out.size();
  const size_t r = iconv(cd, &inp, &inLeft, &outp, &outLeft);
  iconv_close(cd);
  return r != static_cast<size_t>(-1) && inLeft == 0;
}

TEST(EvoIdentity, IdentityTextIsUtf8WithOtherBytesAsTheirLatin1Reading) {
  struct Case {
    const char* what;
    std::string name;     // the camera name as sent
    std::string written;  // the HostName value as the identity text holds it
  };
  const Case cases[] = {
      {"Latin-1 name", "Caf\xe9 K\xfc" "che", "Caf\\u00e9 K\\u00fcche"},
      {"lone 0x80-0x9F", "\x80\x9b\x9f", "\\u0080\\u009b\\u009f"},
      {"overlong", "\xc0\xaf\xe0\x80\xaf", "\\u00c0\\u00af\\u00e0\\u0080\\u00af"},
      {"surrogate", "\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
      {"cut by the end", "ab\xe2\x82", "ab\\u00e2\\u0082"},
      {"cut by a quote", "\xe2\x82\"", "\\u00e2\\u0082\\\""},
      {"cut by a new start", "\xe2\xc3\xa9", "\\u00e2\xc3\xa9"},
      {"valid UTF-8 kept", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "Caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"U+202E and two-byte C1 are valid UTF-8", "a\xe2\x80\xae" "b\xc2\x9b", "a\xe2\x80\xae" "b\xc2\x9b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EvoIdentity id;
    ASSERT_EQ(ParseEvoIdentityAnswer(Ok("cameraname=" + c.name + "\nmacaddress=" + c.name + "\nhwmodel=EVO-12N\n"), id),
              0);
    EXPECT_EQ(id.macAddress, c.name);  // the field itself keeps the bytes received
    EXPECT_EQ(id.identityJson, "{\n\"MAC\":\"" + c.written + "\",\n\"ManufacturerId\":\"3\",\n\"ModelId\":\"1\",\n"
                               "\"SubModelId\":\"3\",\n\"HostName\":\"" + c.written + "\"\n}");
    EXPECT_TRUE(IsUtf8(id.identityJson)) << id.identityJson;
    EXPECT_FALSE(IdentityMembers(id.identityJson).empty()) << id.identityJson;
  }
}

// ---- The request ----

class EvoIdentityRequest : public ::testing::Test {
 protected:
  void Make(uint16_t port) { dev = std::make_unique<CGeyeEvoMiniCam>(1, "admin", "secret", port, "127.0.0.1"); }
  LoopbackHttpServer server;
  std::unique_ptr<CGeyeEvoMiniCam> dev;
};

TEST_F(EvoIdentityRequest, SendsTheGetparamRequestWithCredentials) {
  server.SetReply(ReplyScript().Send(Ok("hwmodel=EVO-180N\nmacaddress=01\n")).Close());
  Make(server.Port());
  ASSERT_EQ(dev->ReadDeviceIdentity(), 0);
  EXPECT_EQ(dev->m_model, "Evolution 180");
  EXPECT_EQ(dev->m_macAddress, "01");
  const std::string req = server.Received(0);
  EXPECT_EQ(req.rfind("GET /admin/getparam.cgi?cameraname&macaddress&softwareversion&hwmodel HTTP/1.0\r\n", 0), 0u)
      << req;
  EXPECT_NE(req.find("Authorization: Basic YWRtaW46c2VjcmV0\r\n"), std::string::npos);  // admin:secret
}

TEST_F(EvoIdentityRequest, ResultCodes) {
  struct Case {
    ReplyScript reply;
    int result;
  };
  const Case cases[] = {
      {ReplyScript().Close(), 7},  // closed without a byte
      {ReplyScript().Reset(), 7},
      {ReplyScript().Send("HTTP/1.0 401 Not Authorized\r\n\r\n401 Not Authorized\n").Close(), 11},
      {ReplyScript().Send(Ok("no model here\n")).Close(), 5},
      // Only the first 499 bytes fit the answer buffer: a model past them is not seen.
      {ReplyScript().Send(Ok(std::string(600, 'x') + "\nhwmodel=EVO-12N\n")).Close(), 5},
  };
  for (const Case& c : cases) {
    server.SetReply(c.reply);
    Make(server.Port());
    dev->m_model = "before";
    EXPECT_EQ(dev->ReadDeviceIdentity(), c.result);
    EXPECT_EQ(dev->m_model, "before");
  }
}

TEST_F(EvoIdentityRequest, NoListenerIsACommunicationError) {
  uint16_t port;
  {
    LoopbackHttpServer gone;
    port = gone.Port();
  }
  Make(port);
  EXPECT_EQ(dev->ReadDeviceIdentity(), 7);
}

}  // namespace

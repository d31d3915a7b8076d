// plugin-host's command line and its JSON lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/Json.h"
#include "host/Options.h"
#include "host/Reporter.h"

namespace {

TEST(HostJson, TextsFromThePluginAndCameraStayValidJson) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"plain", "\"plain\""},
      {"a \"quoted\" \\ path", "\"a \\\"quoted\\\" \\\\ path\""},
      {"line\nfeed\r\ttab", "\"line\\nfeed\\r\\ttab\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\u0000bell\\u0007\""},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},     // valid UTF-8 stays as it is
      {"latin1 \xE9!", "\"latin1 \\u00e9!\""},                          // a lone byte that is no UTF-8
      {"cut \xE2\x82", "\"cut \\u00e2\\u0082\""},                       // a sequence cut short
      {"overlong \xC0\xAF", "\"overlong \\u00c0\\u00af\""},
      {"surrogate \xED\xA0\x80", "\"surrogate \\u00ed\\u00a0\\u0080\""},
  };
  for (const Case& c : cases) EXPECT_EQ(host::JsonQuote(c.in), c.out) << c.in;
  host::JsonObject o;
  // The largest uint64_t shows that the number passes through neither a signed type, which would
  // print -1, nor a double, which would round it.
  o.Add("event", "frame").Add("width", 640).Add("big", uint64_t{18446744073709551615ull}).Add("ok", true);
  o.Add("t", 1.5).AddRaw("sizes", "{\"640x480\":3}");
  // Members come out in the order they were added, a double gets three decimals, and the AddRaw
  // text stands unquoted as a nested object.
  EXPECT_EQ(o.Str(), "{\"event\":\"frame\",\"width\":640,\"big\":18446744073709551615,\"ok\":true,\"t\":1.500,"
                     "\"sizes\":{\"640x480\":3}}");
}

TEST(HostPlainOutput, OnlyValidUtf8ThatATerminalShowsReachesIt) {
  struct Case {
    const char* what;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"valid multi-byte kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"},
      {"blanks and line ends", "  a\r\n\tb  \n", "a b"},
      {"C0 and DEL", "a\x1b[2J\x07\x7f" "b", "a?[2J??b"},
      {"lone C1 bytes", "\x80-\x9B" "31m-\x9F", "?-?31m-?"},
      {"two-byte C1", "\xC2\x80\xC2\x9B" "31m\xC2\x9F", "??31m?"},
      {"Latin-1 text", "Caf\xE9 ", "Caf?"},
      {"overlong forms", "\xC0\xAF \xC1\xBF \xE0\x80\xAF \xF0\x80\x80\xAF", "?? ?? ??? ????"},
      {"surrogate", "\xED\xA0\x80", "???"},
      {"past U+10FFFF", "\xF4\x90\x80\x80 \xF5\x80", "???? ??"},
      {"truncated by the end", "ab\xE2\x82", "ab??"},
      {"truncated by a blank", "\xE2\x82 x", "?? x"},  // a blank is never swallowed
      {"truncated by a new start", "\xE2\xC3\xA9", "?\xC3\xA9"},
      {"bidi overrides", "a\xE2\x80\xAE" "b\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", "a?b???"},
      {"marks", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "???"},
      // U+200D (joiner), U+2010, U+202F, U+061B (0x9B as a continuation byte).
      {"neighbours of the controls stay", "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xAF\xD8\x9B",
       "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xAF\xD8\x9B"},
      {"U+00A0 is no C1", "\xC2\xA0", "\xC2\xA0"},
  };
  for (const Case& c : cases) EXPECT_EQ(host::Reporter::Preview(c.in, 200), c.out) << c.what;
}

TEST(HostPlainOutput, CutKeepsWholeCharacters) {
  // 10 bytes allowed: 7 of text, then "...".
  EXPECT_EQ(host::Reporter::Preview("abcdefghijkl", 10), "abcdefg...");
  EXPECT_EQ(host::Reporter::Preview("abcdefghij", 10), "abcdefghij");
  // "\xE2\x82\xAC" would end at byte 8: it goes whole.
  EXPECT_EQ(host::Reporter::Preview("abcde\xE2\x82\xAC" "fgh", 10), "abcde...");
  EXPECT_EQ(host::Reporter::Preview("abcd\xE2\x82\xAC" "fghi", 10), "abcd\xE2\x82\xAC...");
  EXPECT_EQ(host::Reporter::Preview("\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7", 10), "\xF0\x9F\x93\xB7...");
}

TEST(HostOptions, RunTakesAnyIPv4AddressOrHostNameAndKnownModels) {
  host::RunOptions o;
  std::string error;
  ASSERT_TRUE(host::ParseRunOptions({"--model", "Evo-Mini", "--address", "127.1.2.3", "--port=8080", "--user", "u",
                                     "--password", "p", "--seconds", "2.5", "--json", "--snapshot", "x.jpg"},
                                    o, error))
      << error;
  EXPECT_EQ(o.modelIndex, 1);
  EXPECT_EQ(o.address, "127.1.2.3");
  EXPECT_EQ(o.port, 8080);
  EXPECT_DOUBLE_EQ(o.seconds, 2.5);
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.snapshot, "x.jpg");

  // Address given, address passed to the plug-in.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"localhost", "127.0.0.1"},
      {"192.168.1.10", "192.168.1.10"},
      {"camera.example", "camera.example"},
      {"cam-2.site.example", "cam-2.site.example"},
      {"CAM7", "CAM7"},
  };
  for (const auto& [given, passed] : good) {
    host::RunOptions r;
    ASSERT_TRUE(host::ParseRunOptions({"--address", given}, r, error)) << given << ": " << error;
    EXPECT_EQ(r.address, passed);
  }

  const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
      {{"--address", "192.168.1"}, "IPv4 address or a host name"},  // mistyped address, not a name
      {{"--address", "192.168.1.300"}, "IPv4 address or a host name"},
      {{"--address", "http://cam"}, "IPv4 address or a host name"},
      {{"--address", "cam..example"}, "IPv4 address or a host name"},
      {{"--address", "-cam"}, "IPv4 address or a host name"},
      {{"--address", ""}, "IPv4 address or a host name"},
      {{"--model", "evolution"}, "Evolution, Evo-Mini or Halocam"},
      {{"--address", "127.0.0.2", "--port", "0"}, "1 to 65535"},
      {{"--address", "127.0.0.2", "--port", "70000"}, "1 to 65535"},
      {{"--seconds", "-1"}, "positive"},
      {{"--seconds", "0"}, "positive"},
      {{"--seconds", "1e9"}, "up to 10000000"},  // the limit is named
      {{"--seconds", "0x10"}, "decimal"},        // decimal only, never hexadecimal
      {{"--seconds", "inf"}, "decimal"},
      {{"--seconds", " 5"}, "decimal"},
      {{"--seconds", "."}, "decimal"},
      {{"--seconds", "5e"}, "decimal"},
      {{"--seconds"}, "needs a value"},
      {{"--port", "80"}, "go with --address"},
      {{"--bogus"}, "unknown argument"},
  };
  for (const auto& [args, message] : bad) {
    host::RunOptions r;
    std::string e;
    EXPECT_FALSE(host::ParseRunOptions(args, r, e)) << args[0];
    EXPECT_NE(e.find(message), std::string::npos) << e;
  }

  for (const auto& [given, seconds] : std::vector<std::pair<std::string, double>>{
           {".5", 0.5}, {"5.", 5}, {"2.25", 2.25}, {"1e3", 1000}, {"10000000", 1e7}}) {
    host::RunOptions r;
    ASSERT_TRUE(host::ParseRunOptions({"--seconds", given}, r, error)) << given << ": " << error;
    EXPECT_DOUBLE_EQ(r.seconds, seconds) << given;
  }
}

TEST(HostOptions, DiscoverTakesOnlyAddressesAnInterfaceCanHave) {
  host::DiscoverOptions o;
  std::string error;
  ASSERT_TRUE(host::ParseDiscoverOptions({"--interface", "127.0.0.1", "--interface=192.168.1.20"}, o, error)) << error;
  EXPECT_EQ(o.interfaces, (std::vector<uint32_t>{0x7F000001u, 0xC0A80114u}));
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"255.255.255.255", "broadcast"}, {"224.0.0.1", "multicast"}, {"239.255.255.250", "multicast"},
      {"eth0", "IPv4 address of a local interface"}};
  for (const auto& [given, message] : bad) {
    host::DiscoverOptions d;
    std::string e;
    EXPECT_FALSE(host::ParseDiscoverOptions({"--interface", given}, d, e)) << given;
    EXPECT_NE(e.find(message), std::string::npos) << e;
  }
}

TEST(HostOptions, JsonIsSeenBeforeTheArgumentsAreParsed) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    bool json;
  };
  const std::vector<Case> cases = {
      {"run", {"--seconds", "0x10", "--json"}, true},  // after the bad argument
      {"run", {"--json", "--bogus"}, true},
      {"run", {"--password", "--json"}, false},  // a value
      {"run", {"--password=x", "--json"}, true},
      {"run", {"--seconds"}, false},
      {"discover", {"--interface", "--json"}, false},
      {"describe", {"--seconds", "--json"}, true},  // describe takes no --seconds value
      {"nonsense", {"--json"}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host::ArgumentsAskForJson(c.command, c.args), c.json) << c.command << " " << c.args[0];
}

}  // namespace

// Registration and capability descriptions, read from the built plug-in the way the
// host reads them: dlopen, registerPlugin, then the description and name exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TestPaths.h"

namespace {

using RegisterPluginFn = int (*)(uint8_t*, uint8_t*);
using GetXmlDescFn = int (*)(const char**, int*);
using GetNameFn = int (*)(char*, int);

// ---- Expected element trees, written from the model tables ----

struct Node {
  // Compared only through DumpOf, so tag case, attribute order and the order of kids all count.
  // Nothing here is sorted or deduplicated.
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<Node> kids;
};

// A leaf whose data is a single value attribute: V("NAME", "H264") dumps as NAME value="H264".
Node V(std::string tag, std::string value) { return {std::move(tag), {{"value", std::move(value)}}, {}}; }
// A grouping element without attributes. An empty kids list is allowed and dumps as one line, the
// same as a parsed element with no children.
Node G(std::string tag, std::vector<Node> kids) { return {std::move(tag), {}, std::move(kids)}; }

using Pairs = std::vector<std::pair<std::string, std::string>>;

Node Rate() { return G("RATE", {V("NAME", "Device Dependent")}); }

// Each pair becomes an ADD_INFO with its NAME before its VALUE, after the label of the whole
// group.
Node AddInfos(const std::string& label, const Pairs& entries) {
  Node n = G("ADD_INFOS", {V("NAME", label)});
  for (const auto& [name, value] : entries) n.kids.push_back(G("ADD_INFO", {V("NAME", name), V("VALUE", value)}));
  return n;
}

// The sequence of children is fixed up to the resolutions. The tail is left to the caller because
// the models order it differently: the H264 codecs put ADD_INFOS before RATE, while Halocam's JPEG
// puts RATE first.
Node Codec(const std::string& name, const std::string& maxEnc, const std::string& defEnc, const Pairs& transports,
           const std::vector<std::string>& resolutions, std::vector<Node> tail) {
  Node n = G("CODEC", {V("NAME", name), V("MAXENCODERS", maxEnc), V("DEFAULTENCODERS", defEnc),
                       G("TYPE", {V("NAME", "Device Dependent")})});
  for (const auto& [t, port] : transports) n.kids.push_back(G("TRANSPORT", {V("NAME", t), V("VIDEOPORT", port)}));
  for (const auto& r : resolutions) n.kids.push_back(G("RESOLUTION", {V("NAME", r)}));
  for (auto& k : tail) n.kids.push_back(std::move(k));
  return n;
}

// The ten leading settings are shared by all three models except for the name and the encoder
// limit. The codecs, LENS_TYPE and, for Halocam, PTZPROTOCOL follow in the order given in rest.
Node Brand(const std::string& model, const std::string& maxCameraEncoders, std::vector<Node> rest) {
  Node m = G("MODEL", {V("NAME", model), V("DEFAULTPORT", "80"), V("NUMCAMERAS", "1"), V("HASSETUP", "true"),
                       V("SETUPISHTTPS", "false"), V("SETUPPAGE", "/index.html"), V("ISURL", "false"),
                       V("USABLEASCAMERA", "true"), V("MAXSHADOWSECTORS", "0"),
                       V("MAXCAMERAENCODERS", maxCameraEncoders)});
  for (auto& k : rest) m.kids.push_back(std::move(k));
  return G("BRAND", {V("NAME", "Grandeye"), V("DISPLAYNAME", "Oncam"), m});
}

// Built by hand because neither V nor G fits: NAME has both an attribute and a child, and TYPE
// carries three attributes with lower-case names.
Node EvoLens() {
  return G("LENS_TYPE",
           {Node{"NAME", {{"value", "Grandeye"}},
                 {Node{"TYPE", {{"name", "GE360Evo"}, {"value", "GE360Evo"}, {"default", "true"}}, {}}}}});
}

const Pairs kEvoH264Transports = {{"RTSP", "8554"}, {"RTP_RTSP_TCP", "8544"}, {"RTSP/RTP over HTTP", "80"}};
// The H264 list with Motion Jpeg in front. The order is part of the expectation, since Codec emits
// one TRANSPORT per pair in sequence.
const Pairs kEvoJpegTransports = {
    {"Motion Jpeg", "80"}, {"RTSP", "8554"}, {"RTP_RTSP_TCP", "8544"}, {"RTSP/RTP over HTTP", "80"}};

// The only model with a PTZPROTOCOL, and the only one whose LENS_TYPE stays empty. The pairs in
// ptzValues are in document order, so moving one changes the expected tree.
Node ExpectedHalocam() {
  Node ptz = G("PTZPROTOCOL", {});
  const Pairs ptzValues = {
      {"NAME", "Halocam"},           {"NUMTARGETS", "10"},        {"NUMTOURS", "0"},
      {"DEFAULTRATE", "0"},          {"CANPROBE", "false"},       {"CANSETSPEED", "false"},
      {"CANSETTOURSPEED", "false"},  {"ABSAVAILABLE", "false"},   {"ONSCREENDISPLAY", "false"},
      {"CANPROBEMOVESTATUS", "false"}, {"NUMAUXES", "0"},         {"ONSCREENEXIT", "false"},
      {"ONSCREENSELECT", "false"},   {"ONSCREENEXTENDED", "false"}, {"WIPERAVAILABLE", "false"},
      {"WASHAVAILABLE", "false"},    {"IRISAVAILABLE", "false"},  {"THERMALAVAILABLE", "false"},
      {"ZEROBASEINDEX", "0"},        {"NETWORKONLY", "true"}};
  for (const auto& [tag, value] : ptzValues) ptz.kids.push_back(V(tag, value));
  return Brand("Halocam", "1",
               {Codec("JPEG", "1", "1", {{"Web based", "80"}, {"Motion Jpeg", "80"}},
                      {"2144x1944", "1424x1424", "1024x1024", "1024x768", "1024x336", "640x480", "640x208",
                       "320x240", "160x120"},
                      {Rate(), AddInfos("Geometry", {{"Normal", "1"}, {"Panoramic", "2"}, {"Fish Eye", "4"}})}),
                G("LENS_TYPE", {}), ptz});
}

// MAXCAMERAENCODERS is a limit of its own and not the sum over the codecs: here it is 3, while
// H264 and JPEG allow 2 each. "Main camera" has a small c, unlike Evolution's "Main Camera";
// making the two alike would fail the comparison.
Node ExpectedEvoMini() {
  return Brand("Evo-Mini", "3",
               {Codec("H264", "2", "1", kEvoH264Transports, {"Camera Settings"},
                      {AddInfos("Stream", {{"Main camera", "2"}, {"Second Camera", "3"}}), Rate()}),
                Codec("JPEG", "2", "0", kEvoJpegTransports, {"Camera Settings"}, {Rate()}), EvoLens()});
}

// Differs from Evo-Mini in more than the name: JPEG allows 1 encoder instead of 2, and the Stream
// list runs on to the value 8.
Node ExpectedEvolution() {
  return Brand("Evolution", "3",
               {Codec("H264", "2", "1", kEvoH264Transports, {"Camera Settings"},
                      {AddInfos("Stream", {{"Main Camera", "2"},
                                           {"Second Camera", "3"},
                                           {"MJPEG", "4"},
                                           {"VCam1", "5"},
                                           {"VCam2", "6"},
                                           {"VCam3", "7"},
                                           {"VCam4", "8"}}),
                       Rate()}),
                Codec("JPEG", "1", "0", kEvoJpegTransports, {"Camera Settings"}, {Rate()}), EvoLens()});
}

// One line per element: indentation by depth, tag, attributes in document order.
void Dump(const Node& n, int depth, std::string& out) {
  // This overload and the one for parsed nodes must write exactly the same format, because the
  // test compares their strings. A change to spacing or quoting here has to be made there too.
  out += std::string(2 * depth, ' ') + n.tag;
  for (const auto& [name, value] : n.attrs) out += " " + name + "=\"" + value + "\"";
  out += "\n";
  for (const auto& k : n.kids) Dump(k, depth + 1, out);
}

// The same for a parsed element; any node that is not an element (text, comment,
// processing instruction) shows up as a line of its own, so it fails the comparison.
void Dump(const pugi::xml_node& n, int depth, std::string& out) {
  out += std::string(2 * depth, ' ');
  // The indent is already written, so a stray node appears at the depth where it was found.
  if (n.type() != pugi::node_element) {
    out += "<non-element node: " + std::string(n.value()) + ">\n";
    return;
  }
  out += n.name();
  for (const auto& a : n.attributes()) out += std::string(" ") + a.name() + "=\"" + a.value() + "\"";
  out += "\n";
  for (const auto& k : n.children()) Dump(k, depth + 1, out);
}

// Comparing text instead of trees lets a failed EXPECT_EQ show the differing lines.
std::string DumpOf(const Node& n) {
  std::string s;
  Dump(n, 0, s);
  return s;
}

std::string DumpOf(const pugi::xml_node& n) {
  std::string s;
  Dump(n, 0, s);
  return s;
}

// ---- The plug-in, loaded once for the whole file ----

struct Model {
  // Symbol name of the export, looked up at run time through Sym.
  const char* getter;
  // Leading digits of the XML file's name in the resources directory; see SourceFileOf.
  int resourceId;
  // A function rather than a finished tree, so the tree is built only when a test asks for it.
  Node (*expected)();
};
// The positions matter: tests address entries by index, taking 0 as Halocam, 1 and 2 as the Evo
// models, and entry 2 as the one whose size registerPlugin answers. Several loops also have the
// count 3 written in.
const Model kModels[] = {
    {"GetXmlDesc_0", 103, ExpectedHalocam},
    {"GetXmlDesc_1", 105, ExpectedEvoMini},
    {"GetXmlDesc_2", 106, ExpectedEvolution},
};

class Registration : public ::testing::Test {
 protected:
  // RTLD_NOW resolves the library's undefined functions here, so a missing one makes dlopen fail
  // instead of surfacing in the middle of a test. A null handle is reported by SetUp.
  static void SetUpTestSuite() {
    lib_ = dlopen(testsupport::LibPath("libcorvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  // registered_ is deliberately not reset with lib_: dlclose need not unload the library, so its
  // registered state can outlive the handle.
  static void TearDownTestSuite() {
    if (lib_ != nullptr) dlclose(lib_);
    lib_ = nullptr;
  }
  // A fatal failure in SetUp keeps the test body from running, so no test looks up symbols in a
  // null handle.
  void SetUp() override { ASSERT_NE(lib_, nullptr) << dlerror(); }

  template <typename Fn>
  static Fn Sym(const char* name) {
    void* p = dlsym(lib_, name);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and so work only in
    // void functions.
    EXPECT_NE(p, nullptr) << name;
    // POSIX requires that the pointer from dlsym can be converted to a function pointer; the C++
    // standard alone leaves this to the implementation.
    return reinterpret_cast<Fn>(p);
  }

  // registerPlugin as the host calls it; answers its result.
  static int Register(uint8_t& kind, uint8_t& count) {
    // The tests register only through this helper, so the flag is accurate for the skip in the
    // first test. A direct call to the export would leave it false.
    registered_ = true;
    return Sym<RegisterPluginFn>("registerPlugin")(&kind, &count);
  }
  // For tests that only need the registered state. Calling it at the start of each lets them run
  // alone or in any order.
  static void Register() {
    uint8_t kind = 0, count = 0;
    ASSERT_NE(Register(kind, count), 0);
  }

  // Returns a copy of one model's text and checks on the way that the export's result equals the
  // size it writes. Before registration the outcome is an empty string.
  static std::string Description(const Model& m) {
    const char* xml = nullptr;
    // Starting at -1 means that a size the export never wrote ends in the empty return below
    // instead of a bogus length.
    int size = -1;
    const int result = Sym<GetXmlDescFn>(m.getter)(&xml, &size);
    EXPECT_EQ(result, size) << m.getter;
    if (xml == nullptr || size <= 0) return {};
    return std::string(xml, static_cast<std::size_t>(size));
  }

  static inline void* lib_ = nullptr;
  static inline bool registered_ = false;
};

// Takes the first .xml file whose name starts with the number. Directory order is unspecified, so
// no two files may share such a start: 103 would also match a name beginning with 1030.
std::string SourceFileOf(int resourceId) {
  const std::string prefix = std::to_string(resourceId);
  for (const auto& e : std::filesystem::directory_iterator(testsupport::SourceDir() + "/grandeye/resources")) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && e.path().extension() == ".xml") {
      // Binary mode, since the caller compares bytes and line ends must arrive unchanged.
      std::ifstream in(e.path(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  // The empty result also fails the caller's comparison, as the caller has already asserted that
  // its own text is not empty.
  ADD_FAILURE() << "no source file for resource " << resourceId;
  return {};
}

TEST_F(Registration, DescriptionsAreEmptyBeforeRegistration) {
  // Registration cannot be undone in a process: after a shuffled or repeated run has
  // registered, the state this test looks at is gone. In file order it runs first.
  if (registered_) GTEST_SKIP() << "registerPlugin already ran in this process";
  for (const auto& m : kModels) {
    // Both outputs start with values that differ from the expected null and 0, so an export that
    // leaves them untouched fails.
    const char* xml = reinterpret_cast<const char*>(1);
    int size = -1;
    EXPECT_EQ(Sym<GetXmlDescFn>(m.getter)(&xml, &size), 0) << m.getter;
    EXPECT_EQ(xml, nullptr) << m.getter;
    EXPECT_EQ(size, 0) << m.getter;
  }
}

TEST_F(Registration, RegisterPluginAnswersKindCountAndModel2Size) {
  uint8_t kind = 0, count = 0;
  const int result = Register(kind, count);
  EXPECT_EQ(kind, 20);
  EXPECT_EQ(count, 3);
  const std::string model2 = Description(kModels[2]);
  // Without this check, a result of 0 together with an empty description would satisfy the
  // equality that follows.
  EXPECT_NE(result, 0);
  EXPECT_EQ(result, static_cast<int>(model2.size()));

  // The texts live in the library's own read-only data, and a second registration
  // hands out the very same pointers and sizes.
  const char* first[3];
  int firstSize[3];
  for (int i = 0; i < 3; ++i) Sym<GetXmlDescFn>(kModels[i].getter)(&first[i], &firstSize[i]);
  Dl_info self{}, text{};
  // The address of any export would do; it supplies the library's load base to compare with.
  // dladdr answers 0 for an address outside every loaded object, such as heap memory.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(Sym<RegisterPluginFn>("registerPlugin")), &self), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_NE(dladdr(first[i], &text), 0) << kModels[i].getter;
    EXPECT_EQ(text.dli_fbase, self.dli_fbase) << kModels[i].getter << " text is not inside libcorvane.so";
  }
  kind = count = 0;
  EXPECT_EQ(Register(kind, count), result);
  for (int i = 0; i < 3; ++i) {
    const char* again = nullptr;
    int againSize = 0;
    Sym<GetXmlDescFn>(kModels[i].getter)(&again, &againSize);
    // Compares addresses, not contents: a fresh copy with identical text would fail.
    EXPECT_EQ(again, first[i]);
    EXPECT_EQ(againSize, firstSize[i]);
  }
}

TEST_F(Registration, DescriptionsAreTheFilesByteForByte) {
  Register();
  for (const auto& m : kModels) {
    SCOPED_TRACE(m.getter);
    const std::string text = Description(m);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text, SourceFileOf(m.resourceId));
    // Declaration first: no byte-order mark, nothing before it.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n", 0), 0u);
    // No NUL inside the size (the text is not NUL-terminated either: the size is all).
    EXPECT_EQ(std::memchr(text.data(), '\0', text.size()), nullptr);
    // CR LF everywhere, including after the last line.
    ASSERT_GE(text.size(), 2u);
    // The size check before this keeps the subtraction from wrapping below zero.
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        // Together with the CR check, this allows the two characters only as a pair: in CR CR LF,
        // the first CR fails because no LF follows it. Testing i > 0 first avoids reading before
        // the start.
        ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
      }
      if (text[i] == '\r') {
        ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
      }
    }
  }
}

// Works on lines, without a parser. An opening tag at depth 0 must have indent 0 and raises the
// depth to 1; a self-closing child then needs indent 2; the closing tag lowers the depth to 0
// first and needs indent 0 again.
TEST_F(Registration, DescriptionsAreIndentedTwoSpacesPerLevel) {
  Register();
  for (const auto& m : kModels) {
    SCOPED_TRACE(m.getter);
    const std::string text = Description(m);
    int depth = 0;
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
      const std::size_t end = text.find("\r\n", lineStart);
      ASSERT_NE(end, std::string::npos);
      const std::string line = text.substr(lineStart, end - lineStart);
      lineStart = end + 2;
      const std::size_t indent = line.find_first_not_of(' ');
      // Also guards the substr call, which throws when given npos.
      ASSERT_NE(indent, std::string::npos) << "blank line";
      const std::string tag = line.substr(indent);
      // The declaration and comments sit at the left edge and do not affect the depth.
      if (tag.rfind("<?", 0) == 0 || tag.rfind("<!--", 0) == 0) {
        EXPECT_EQ(indent, 0u) << line;
        continue;
      }
      const bool closes = tag.rfind("</", 0) == 0;
      // Lowered before the comparison because a closing tag lines up with its opening tag. One
      // closing tag too many makes the depth negative, which the cast turns into a huge number
      // that no indent matches.
      if (closes) --depth;
      EXPECT_EQ(indent, static_cast<std::size_t>(2 * depth)) << line;
      // An opening tag that is neither self-closing nor closed on its own line.
      if (!closes && tag.find("/>") == std::string::npos && tag.find("</") == std::string::npos) ++depth;
    }
    EXPECT_EQ(depth, 0);
  }
}

TEST_F(Registration, DescriptionsHaveTheModelsElementTrees) {
  Register();
  for (const auto& m : kModels) {
    SCOPED_TRACE(m.getter);
    const std::string text = Description(m);
    pugi::xml_document doc;
    // parse_full keeps the declaration, comments and processing instructions, which the default
    // flags drop, so that extra ones can be noticed. It still skips text made only of whitespace,
    // so the indentation adds no nodes. Naming the encoding turns off detection.
    const auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_full, pugi::encoding_utf8);
    ASSERT_TRUE(parsed) << parsed.description() << " at " << parsed.offset;

    // Declaration, the comment, the root element, nothing else.
    std::vector<pugi::xml_node> top(doc.children().begin(), doc.children().end());
    ASSERT_EQ(top.size(), 3u);
    ASSERT_EQ(top[0].type(), pugi::node_declaration);
    EXPECT_STREQ(top[0].attribute("version").value(), "1.0");
    EXPECT_STREQ(top[0].attribute("encoding").value(), "utf-8");
    // Exactly version and encoding; a standalone attribute would fail.
    EXPECT_EQ(std::distance(top[0].attributes_begin(), top[0].attributes_end()), 2);
    ASSERT_EQ(top[1].type(), pugi::node_comment);
    // pugixml keeps spaces inside a comment, so the text must touch both comment marks.
    EXPECT_STREQ(top[1].value(), "camera1 capability description");
    ASSERT_EQ(top[2].type(), pugi::node_element);

    EXPECT_EQ(DumpOf(top[2]), DumpOf(m.expected()));
  }
}

// The facts a host and the models rely on most, asked directly so a slip names itself.
TEST_F(Registration, DescriptionDetailsTheModelsRelyOn) {
  Register();
  pugi::xml_document docs[3];
  for (int i = 0; i < 3; ++i) {
    const std::string text = Description(kModels[i]);
    // load_buffer works on a copy of its own, so the document stays valid after text goes out of
    // scope. The default flags are enough, as only elements are queried.
    ASSERT_TRUE(docs[i].load_buffer(text.data(), text.size())) << kModels[i].getter;
  }
  // A path that matches nothing gives pugixml's null node, whose attribute value is "", so the
  // comparison fails instead of crashing.
  auto value = [](const pugi::xml_document& d, const char* path) {
    return std::string(d.select_node(path).node().attribute("value").value());
  };
  // XPath counts from 1, so [1] is the first entry. The codec is picked by its NAME, not its
  // position.
  const char* firstStream = "/BRAND/MODEL/CODEC[NAME/@value='H264']/ADD_INFOS/ADD_INFO[1]/NAME";
  EXPECT_EQ(value(docs[1], firstStream), "Main camera");
  EXPECT_EQ(value(docs[2], firstStream), "Main Camera");

  for (int i = 1; i < 3; ++i) {
    const auto ports = docs[i].select_nodes("//TRANSPORT[NAME/@value='RTP_RTSP_TCP']/VIDEOPORT");
    // One for H264 and one for JPEG. The count matters because the loop over ports would pass on
    // an empty set.
    EXPECT_EQ(ports.size(), 2u) << kModels[i].getter;
    for (const auto& p : ports) EXPECT_STREQ(p.node().attribute("value").value(), "8544");
  }

  EXPECT_EQ(docs[0].select_nodes("/BRAND/MODEL/PTZPROTOCOL").size(), 1u);
  EXPECT_EQ(docs[1].select_nodes("//PTZPROTOCOL").size(), 0u);
  EXPECT_EQ(docs[2].select_nodes("//PTZPROTOCOL").size(), 0u);

  EXPECT_TRUE(docs[0].select_node("/BRAND/MODEL/LENS_TYPE").node().first_child().empty());
  for (int i = 1; i < 3; ++i) {
    const auto type = docs[i].select_node("/BRAND/MODEL/LENS_TYPE/NAME[@value='Grandeye']/TYPE").node();
    EXPECT_STREQ(type.attribute("name").value(), "GE360Evo") << kModels[i].getter;
    EXPECT_STREQ(type.attribute("value").value(), "GE360Evo") << kModels[i].getter;
    EXPECT_STREQ(type.attribute("default").value(), "true") << kModels[i].getter;
  }
}

TEST_F(Registration, NameExportsWriteNameWithNulAndAnswerLength) {
  const struct {
    const char* fn;
    const char* name;
  } cases[] = {{"GetDeviceModel_0", "Halocam"},
               {"GetDeviceModel_1", "Evo-Mini"},
               {"GetDeviceModel_2", "Evolution"},
               {"GetDeviceVendor", "Grandeye"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    char buffer[16];
    // The filler shows that the NUL was really written by the export and that the byte after it
    // was left alone.
    std::memset(buffer, 'x', sizeof buffer);
    // The number passed is far larger than the 16-byte buffer, so it sets no useful bound. The
    // longest name, "Evolution", takes 9 characters and a NUL, which leaves room for the check at
    // index 10.
    const int n = Sym<GetNameFn>(c.fn)(buffer, 0x5a5a);
    // Fatal, because n is used as a length and an index in the checks that follow.
    ASSERT_EQ(n, static_cast<int>(std::strlen(c.name)));
    EXPECT_EQ(std::string(buffer, n), c.name);
    EXPECT_EQ(buffer[n], '\0');
    EXPECT_EQ(buffer[n + 1], 'x') << "wrote past the NUL";
  }
}

}  // namespace

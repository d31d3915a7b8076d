// The plug-ins export exactly their lists of symbols: no more, no fewer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "tests/support/TestPaths.h"

namespace {

// Names go into a set, so order and repeats in the list file don't matter. A file that can't be
// opened yields an empty set, and ExpectExactly then reports each symbol found as an extra.
std::set<std::string> ReadList(const std::string& path) {
  std::set<std::string> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') names.insert(line);
  return names;
}

// Returns an empty set when nm can't run or read the library, as its error output is discarded;
// the caller has to check for that.
std::set<std::string> DynamicSymbols(const std::string& lib) {
  std::set<std::string> names;
  const std::string cmd = "nm -D --defined-only " + lib + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return names;
  char buf[1024];
  while (fgets(buf, sizeof buf, p)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // The name is the last field: "0000000000001139 T foo@@V1" gives "foo@@V1" here, then "foo"
    // once cut at the first '@'.
    const auto sp = line.rfind(' ');
    if (sp == std::string::npos) continue;
    std::string name = line.substr(sp + 1);
    const auto at = name.find('@');  // drop version tags
    if (at != std::string::npos) name.resize(at);
    names.insert(name);
  }
  pclose(p);
  return names;
}

void ExpectExactly(const std::string& lib, const std::string& list) {
  const auto expected = ReadList(testsupport::SourceDir() + "/cmake/" + list);
  const auto actual = DynamicSymbols(testsupport::LibPath(lib));
  // Stops here on an empty result, which would otherwise match an empty list and pass.
  ASSERT_FALSE(actual.empty()) << "no symbols read from " << lib;
  // EXPECT rather than ASSERT, so one run names every difference in both directions.
  for (const auto& n : expected) EXPECT_TRUE(actual.count(n)) << lib << " lacks " << n;
  for (const auto& n : actual) EXPECT_TRUE(expected.count(n)) << lib << " also exports " << n;
}

}  // namespace

TEST(Exports, CorvaneExportsExactlyItsList) { ExpectExactly("libcorvane.so", "corvane.exports"); }

TEST(Exports, TessaroExportsExactlyItsList) {
  std::ifstream probe(testsupport::LibPath("libtessaro.so"));
  ASSERT_TRUE(probe) << testsupport::LibPath("libtessaro.so") << " is not built";
  ExpectExactly("libtessaro.so", "tessaro.exports");
}

// Every boost::thread the plug-ins start, with what its function object captures.
// That object is destroyed inside Boost's thread record, whose reference count
// libboost_thread drops where ThreadSanitizer cannot see it; tests/tsan.supp hides
// every report with that destruction on its stack, so a capture whose destructor
// races would go unreported there. A new thread, or a changed capture, fails here
// until its destructor has been looked at and the table below says why it is safe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/TestPaths.h"

namespace {

struct Site {
  std::string file;      // relative to the source root
  std::string captures;  // the lambda's capture list, blanks removed; "(no lambda)" otherwise
  bool operator==(const Site&) const = default;
  bool operator<(const Site& o) const { return file != o.file ? file < o.file : captures < o.captures; }
};

// The audited captures, each with why its destruction in the thread record cannot race.
const std::vector<Site> kAudited = {
    // The body moves `self` into its own frame and ends it there; what is left is
    // an empty shared_ptr and a plain pointer.
    {"framework/ImportThread.cc", "self=std::move(self),libraryReference"},
    // A plain pointer.
    {"framework/MotionThread.cc", "this"},
    // The body moves `pending` into its own frame and ends it there; `pin` is a
    // plain pointer.
    {"framework/HostLookup.cc", "pending,pin"},
    // The stop token's last owner ends it: after a join, or on the worker itself
    // when detached; the shared count is an atomic the detector sees.
    {"grandeye/GrandeyeCamera.cc", "this,stop"},
    // The body resets `shared` in its own frame; the rest are plain pointers.
    {"grandeye/FirmwareUpgrade.cc", "s,shared=std::move(shared),libraryReference"},
    // The addresses are moved into RunDiscovery's by-value parameter, leaving a
    // vector that owns nothing; the rest are plain pointers.
    {"discovery/DiscoveryRun.cc", "callback,userData,addresses=std::move(addresses),libraryReference"},
    // A device's deferred end: plain pointers and a flag.
    {"framework/DeferredEnd.cc", "device,disconnectAndEnd,library"},
    // A replaced module's release: plain pointers; the body deletes `held` itself.
    {"framework/DeferredEnd.cc", "owner,held,library"},
};

std::string Compact(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c); }), text.end());
  return text;
}

// Constructions of a boost::thread: "boost::thread(", "boost::thread name(" and
// "boost::thread>(" (make_shared), then the arguments up to the function object.
std::vector<Site> FindSites() {
  const std::string root = testsupport::SourceDir();
  const std::regex construction(R"(boost::thread>?\s*\w*\s*\()");
  const std::regex lambda(R"(^[^;\[]*?\[([^\]]*)\])");
  std::vector<Site> sites;
  for (const char* folder : {"framework", "grandeye", "discovery", "host", "platform"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/" + folder)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      const std::string file = std::filesystem::relative(entry.path(), root).string();
      for (auto it = std::sregex_iterator(text.begin(), text.end(), construction); it != std::sregex_iterator();
           ++it) {
        const std::string rest = text.substr(size_t(it->position() + it->length()), 400);
        std::smatch m;
        sites.push_back({file, std::regex_search(rest, m, lambda) ? Compact(m[1]) : "(no lambda)"});
      }
    }
  }
  std::sort(sites.begin(), sites.end());
  return sites;
}

std::string Listing(const std::vector<Site>& sites) {
  std::string out;
  for (const Site& s : sites) out += "  " + s.file + ": [" + s.captures + "]\n";
  return out;
}

}  // namespace

TEST(ThreadCaptures, EveryBoostThreadCaptureIsAudited) {
  const std::vector<Site> found = FindSites();
  ASSERT_FALSE(found.empty()) << "no boost::thread found under " << testsupport::SourceDir();
  std::vector<Site> audited = kAudited;
  std::sort(audited.begin(), audited.end());
  EXPECT_EQ(found, audited) << "boost::thread constructions found:\n"
                            << Listing(found) << "audited:\n"
                            << Listing(audited)
                            << "Check that each new capture's destructor cannot race with another thread, then "
                               "update this table.";
}

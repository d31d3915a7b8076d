// The installed folder stands on its own: `cmake --install` into a fresh
// prefix, then plugin-host from there loads the plug-in from there, with the
// build tree hidden so nothing can be found in it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/PluginHostRun.h"
#include "tests/support/TestPaths.h"

#ifndef CORVANE_CMAKE
#define CORVANE_CMAKE "cmake"
#endif

namespace {

using testsupport::HostRun;
using testsupport::Json;
using testsupport::OfKind;
using testsupport::RunProgram;
using testsupport::RunSchedule;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/corvane-install-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    m_prefix = folder;
  }
  void TearDown() override {
    if (!m_prefix.empty()) RunProgram("/bin/rm", {"-rf", m_prefix}, RunSchedule{});
  }

  // Runs args in a private mount namespace where the build tree is an empty
  // folder. Skips the test when no such namespace can be made.
  HostRun WithoutBuildTree(const std::vector<std::string>& args) {
    std::string command = "mount -t tmpfs none '" + testsupport::BuildDir() + "' && exec";
    for (const auto& a : args) command += " '" + a + "'";
    return RunProgram("/usr/bin/unshare", {"--mount", "sh", "-c", command}, RunSchedule{});
  }

  std::string m_prefix;
};

TEST_F(InstallTest, InstalledPluginLoadsWithTheBuildTreeOutOfSight) {
  const HostRun install =
      RunProgram(CORVANE_CMAKE, {"--install", testsupport::BuildDir(), "--prefix", m_prefix}, RunSchedule{});
  ASSERT_EQ(install.ExitCode(), 0) << install.All();
  for (const char* file : {"bin/plugin-host", "bin/camsim", "lib/libcorvane.so", "lib/libtessaro.so", "lib/libkx410.so"})
    EXPECT_TRUE(Exists(m_prefix + "/" + file)) << file << " not installed";

  const HostRun probe = WithoutBuildTree({"/bin/true"});
  ASSERT_EQ(probe.ExitCode(), 0) << "cannot hide the build tree in a mount namespace: " << probe.All();

  // The host's own start: the plug-in given by path, and found beside plugin-host.
  const std::string host = m_prefix + "/bin/plugin-host";
  const std::string plugin = m_prefix + "/lib/libcorvane.so";
  for (const std::vector<std::string>& args : {std::vector<std::string>{host, "describe", "--json", "--plugin", plugin},
                                               std::vector<std::string>{host, "describe", "--json"}}) {
    const HostRun run = WithoutBuildTree(args);
    ASSERT_EQ(run.ExitCode(), 0) << run.All();
    const std::vector<Json> reg = OfKind(run.Events(), "registration");
    ASSERT_EQ(reg.size(), 1u) << run.All();
    EXPECT_EQ(reg[0]["plugin"].s, plugin);
    EXPECT_EQ(reg[0]["modelCount"].Int(), 3);
    EXPECT_GT(reg[0]["registerResult"].Int(), 0);
  }
}

// The defined dynamic symbols of a library, one per line, sorted.
std::string Exports(const std::string& lib) {
  const HostRun nm = RunProgram("/bin/sh", {"-c", "nm -D --defined-only \"$0\" | awk '{print $3}' | sort", lib},
                                RunSchedule{});
  EXPECT_EQ(nm.ExitCode(), 0) << nm.All();
  std::string out;
  for (const std::string& l : nm.lines) out += l + "\n";
  return out;
}

TEST_F(InstallTest, StrippedInstallKeepsEveryExportAndLoads) {
  const HostRun install = RunProgram(
      CORVANE_CMAKE, {"--install", testsupport::BuildDir(), "--prefix", m_prefix, "--strip"}, RunSchedule{});
  ASSERT_EQ(install.ExitCode(), 0) << install.All();
  for (const char* lib : {"libcorvane.so", "libtessaro.so", "libkx410.so"}) {
    SCOPED_TRACE(lib);
    const std::string installed = m_prefix + "/lib/" + lib;
    const std::string exports = Exports(installed);
    EXPECT_FALSE(exports.empty());
    EXPECT_EQ(exports, Exports(testsupport::LibPath(lib)));
    const HostRun sections = RunProgram("/usr/bin/readelf", {"-S", "-W", installed}, RunSchedule{});
    EXPECT_EQ(sections.All().find(".symtab"), std::string::npos) << "not stripped";
    EXPECT_EQ(sections.All().find(".debug_info"), std::string::npos) << "not stripped";
  }
  const HostRun run = RunProgram(m_prefix + "/bin/plugin-host", {"describe", "--json", "--no-xml"}, RunSchedule{});
  ASSERT_EQ(run.ExitCode(), 0) << run.All();
  EXPECT_EQ(OfKind(run.Events(), "model").size(), 3u) << run.All();
}

}  // namespace

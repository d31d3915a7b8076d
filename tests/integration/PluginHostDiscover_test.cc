// plugin-host discover end to end: the built discovery plug-in searches a
// private network namespace in which camsim plays two cameras that answer.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/CamsimProcess.h"
#include "tests/support/DiscoveryNetns.h"
#include "tests/support/PluginHostRun.h"
#include "tests/support/TestPaths.h"

namespace {

using testsupport::HostRun;
using testsupport::Json;
using testsupport::OfKind;
using testsupport::RunHost;

// Drives plugin-host as a child process and judges it by exit status, printed text and JSON
// events. The fixture enters the private network before the test body runs, so the camsim and
// plugin-host processes started from there meet in it. One test searches an empty network, then
// one with two cameras as JSON, as plain text and into an output that cannot be written. The
// argument test needs no fixture, because it expects a refusal and no search.
class PluginHostDiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A failed assertion here keeps the test body from running, so no search goes out on the
    // machine's real network.
    ASSERT_TRUE(testsupport::EnterPrivateNetwork(&why)) << why;
  }
};

TEST_F(PluginHostDiscoverTest, ShowsEachCameraThatAnswersAndASummary) {
  // Nobody answers yet: the search runs its time and finds nothing.
  const HostRun none = RunHost({"discover", "--interface", "127.0.0.1"}, 30000);
  EXPECT_EQ(none.ExitCode(), 1) << none.All();
  EXPECT_NE(none.All().find("summary 0 devices (0 answers)"), std::string::npos) << none.All();
  EXPECT_NE(none.All().find("result: nothing found"), std::string::npos) << none.All();

  testsupport::CamsimProcess sim({"--no-port80", "--discovery", "--model", "EVO-05LXD", "--firmware", "1.2.3",
                                  "--camera", "127.0.0.2:0", "--name", "Lobby", "--mac", "0011223344aa",
                                  "--camera", "127.0.0.3:0", "--name", "Yard\x1b[2J\x1b]0;owned\x07"});
  ASSERT_TRUE(sim.Ready()) << sim.Error();

  const HostRun run = RunHost({"discover", "--interface", "127.0.0.1", "--json"}, 30000);
  ASSERT_EQ(run.ExitCode(), 0) << run.All();
  const std::vector<Json> events = run.Events();
  const std::vector<Json> devices = OfKind(events, "device");
  // The names go into a set because one camera may give several device events: the summary must
  // count 2 devices, while its answers equal the number of events.
  std::set<std::string> names;
  for (const Json& d : devices) {
    names.insert(d["name"].s);
    EXPECT_EQ(d["interface"].s, "127.0.0.1");
    EXPECT_EQ(d["model"].s, "EVO-05LXD");
    EXPECT_EQ(d["firmware"].s, "1.2.3");
    EXPECT_EQ(d["discoveredBy"].s, "Tessaro");
    if (d["name"].s == "Lobby") {
      EXPECT_EQ(d["mac"].s, "00:11:22:33:44:aa");
      EXPECT_EQ(d["address"].s, "127.0.0.2/8");
      EXPECT_EQ(d["webPort"].Int(), sim.Port("127.0.0.2"));
    } else {
      EXPECT_EQ(d["address"].s, "127.0.0.3/8");
      EXPECT_EQ(d["webPort"].Int(), sim.Port("127.0.0.3"));
    }
  }
  // JSON escapes the control bytes, so the parsed name equals the one given to camsim byte for
  // byte.
  EXPECT_EQ(names, (std::set<std::string>{"Lobby", "Yard\x1b[2J\x1b]0;owned\x07"})) << run.All();
  const std::vector<Json> summary = OfKind(events, "summary");
  ASSERT_EQ(summary.size(), 1u) << run.All();
  EXPECT_EQ(summary[0]["devices"].Int(), 2);
  EXPECT_EQ(summary[0]["answers"].Int(), static_cast<int>(devices.size()));
  // The search ends when the plug-in says so: a little over four seconds.
  EXPECT_GE(summary[0]["seconds"].n, 3.9);
  EXPECT_LT(summary[0]["seconds"].n, 10.0);

  // For a person: the camera's name cannot write to the terminal.
  const HostRun plain = RunHost({"discover", "--interface", "127.0.0.1"}, 30000);
  ASSERT_EQ(plain.ExitCode(), 0) << plain.All();
  const std::string all = plain.All();
  // Each control byte becomes one question mark and the printable rest stays: ESC, "[2J", ESC,
  // "]0;owned", BEL gives "?[2J?]0;owned?".
  EXPECT_NE(all.find("device  \"Yard?[2J?]0;owned?\": EVO-05LXD"), std::string::npos) << all;
  EXPECT_EQ(all.find('\x1b'), std::string::npos) << all;
  EXPECT_EQ(all.find('\x07'), std::string::npos) << all;
  EXPECT_NE(all.find("MAC 00:11:22:33:44:aa, address 127.0.0.2/8"), std::string::npos) << all;

  // Devices answered but could not be shown: a script must not take that as found.
  const HostRun full = testsupport::RunProgram(
      "/bin/sh", {"-c", "exec \"$0\" discover --interface 127.0.0.1 >/dev/full", testsupport::BinPath("plugin-host")},
      testsupport::RunSchedule{});
  // Writes to /dev/full fail with ENOSPC, so the status is the 1 of an empty search although both
  // cameras are still there.
  EXPECT_EQ(full.ExitCode(), 1) << full.All();
}

TEST(PluginHostDiscoverArguments, RefusesWhatIsNoInterfaceAddress) {
  // An interface name, an option without its value, and an option that belongs to run.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"discover", "--interface", "eth0"}, std::vector<std::string>{"discover", "--interface"},
        std::vector<std::string>{"discover", "--address", "127.0.0.1"}}) {
    const HostRun run = RunHost(args, 10000);
    EXPECT_EQ(run.ExitCode(), 2) << run.All();
    EXPECT_TRUE(run.lines.empty()) << run.All();
    EXPECT_NE(run.err.find("plugin-host discover [--interface ADDR]"), std::string::npos) << run.All();
  }
}

}  // namespace

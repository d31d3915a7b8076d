// The stand-in host program end to end: plugin-host loads the built plug-in,
// runs an Evolution device against camsim and reports what arrives, as a
// person or a script sees it.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/CamsimProcess.h"
#include "tests/support/PluginHostRun.h"
#include "tests/support/TestPaths.h"

namespace {

using testsupport::HostRun;
using testsupport::Json;
using testsupport::OfKind;
using testsupport::RunHost;

// Runs plugin-host as a child process, mostly against a camsim started by the test, and compares
// what it prints and returns with what the camera was told to do. Camera ports are given as 0 and
// read back from camsim once it is ready, so Ready must come before CameraArgs. Under --json the
// output is parsed into events, which OfKind filters by name; plain runs are searched as text.
// Exit status 1 stands for a failed or broken-off run, 2 for bad arguments and 4 for a snapshot
// that could not be written. The argument and describe tests need no camera and no fixture.
class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runs below drive Evolution-model devices.
    void* lib = dlopen(testsupport::LibPath("libcorvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const bool hasEvolution = dlsym(lib, "createDevice_2") != nullptr;
    // The library is closed before the result is asserted, because a failed ASSERT returns at once
    // and would leave it loaded. The runs load the plug-in in their own process.
    dlclose(lib);
    ASSERT_TRUE(hasEvolution) << "libcorvane.so has no createDevice_2 (Evolution model)";
  }

  // The first parameter is the user name; the camera is found by its address, which must be one
  // the simulator was started with. "--json" has to stay at index 1, since a test below erases it
  // there to get plain output.
  static std::vector<std::string> CameraArgs(const std::string& cam, const testsupport::CamsimProcess& sim,
                                             const std::string& address, const std::string& password = "secret") {
    return {"run", "--json", "--address", address, "--port", std::to_string(sim.Port(address)), "--user", cam,
            "--password", password};
  }
};

TEST_F(PluginHostTest, RunShowsFramesAlarmsAndMetadataAsCamsimScriptsThem) {
  const std::string address = "127.0.0.61";
  testsupport::CamsimProcess sim({"--no-port80", "--camera", address + ":0", "--user", "operator", "--password",
                                  "secret", "--size", "320x240", "--fps", "10", "--motion", "off:1,on:1.5"});
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  // Named after the process: test runs of other build trees may share the temporary folder.
  const std::string snapshot = testing::TempDir() + "/plugin-host-last-" + std::to_string(getpid()) + ".jpg";
  // Clears a leftover of an earlier process with the same id, so an old picture cannot pass for
  // this run's.
  std::remove(snapshot.c_str());
  std::vector<std::string> args = CameraArgs("operator", sim, address);
  args.insert(args.end(), {"--seconds", "5", "--snapshot", snapshot});
  const HostRun run = RunHost(args, 30000);
  ASSERT_EQ(run.ExitCode(), 0) << run.All();
  const std::vector<Json> events = run.Events();

  ASSERT_EQ(OfKind(events, "connected").size(), 1u) << run.All();
  EXPECT_EQ(OfKind(events, "connected")[0]["code"].Int(), 0);

  // Frames with the picture size camsim sends, reported from the frame information.
  const std::vector<Json> frames = OfKind(events, "frame");
  // Ten frames a second for five seconds would give about 50; 15 leaves room for a slow machine
  // and for the start of the stream.
  EXPECT_GE(frames.size(), 15u) << run.All();
  for (const Json& f : frames) {
    EXPECT_EQ(f["width"].Int(), 320);
    EXPECT_EQ(f["height"].Int(), 240);
    EXPECT_EQ(f["codec"].Int(), 8);
    EXPECT_EQ(f["keyFrame"].Int(), 1);
    EXPECT_EQ(f["channel"].Int(), 0);
  }

  // The motion alarm is registered, then goes on and off again.
  bool registered = false;
  // Several alarms may be announced, so the loop looks for one that matches in id, presence and
  // name together.
  for (const Json& a : OfKind(events, "alarm"))
    if (a["id"].Int() == 0 && a["present"].Int() == 1 && a["name"].s == "Motion area 0") registered = true;
  EXPECT_TRUE(registered) << run.All();
  std::vector<int> motion;
  for (const Json& s : OfKind(events, "alarm_state"))
    if (s["id"].Int() == 0) motion.push_back(s["state"].Int());
  // ASSERT and not EXPECT, because the next lines index the first two entries.
  ASSERT_GE(motion.size(), 2u) << run.All();
  // The script begins with motion off, so the first change that can be reported is the one to on.
  EXPECT_EQ(motion[0], 1);
  EXPECT_EQ(motion[1], 0);

  // A configuration record at connect, then data records with the motion level.
  const std::vector<Json> meta = OfKind(events, "metadata");
  ASSERT_FALSE(meta.empty()) << run.All();
  EXPECT_EQ(meta[0]["kind"].s, "c");
  // rfind with start position 0 can match only at the beginning, so a result of 0 means the text
  // has this prefix.
  EXPECT_EQ(meta[0]["text"].s.rfind("<metadata type=\"c\"", 0), 0u) << meta[0]["text"].s;
  size_t dataRecords = 0;
  for (const Json& m : meta)
    if (m["kind"].s == "k") {
      ++dataRecords;
      EXPECT_EQ(m["text"].s.rfind("<metadata type=\"k\"", 0), 0u) << m["text"].s;
    }
  EXPECT_GE(dataRecords, 1u);

  const std::vector<Json> summary = OfKind(events, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["exitCode"].Int(), 0);
  EXPECT_EQ(summary[0]["contextMismatches"].Int(), 0);
  // The summary's own counter must agree with the frame events printed, so no counted frame went
  // unshown.
  EXPECT_EQ(summary[0]["frames"].Int(), static_cast<int>(frames.size()));
  EXPECT_LT(run.seconds, 15);

  // Counting ends at the stop, and the summary's duration is the time from the
  // connect to the stop, the one the text form gives too.
  const std::vector<Json> stopping = OfKind(events, "stopping");
  ASSERT_EQ(stopping.size(), 1u);
  const double stopAt = stopping[0]["t"].n;
  for (const Json& e : events) {
    if (e["event"].s == "frame" || e["event"].s == "alarm_state" || e["event"].s == "metadata") {
      EXPECT_LE(e["t"].n, stopAt) << e["event"].s << " after the stop";  // times are printed to the millisecond
    }
  }
  // Both event times are printed to the millisecond, so their difference can be off by about one
  // and cannot be compared exactly. Two milliseconds cover that and the rounding of the summary's
  // own figure.
  EXPECT_NEAR(summary[0]["seconds"].n, stopAt - OfKind(events, "connected")[0]["t"].n, 0.002);

  // The last picture, as a JPEG file.
  std::ifstream f(snapshot, std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The size is asserted first because substr throws when its start lies past the end, as it would
  // for an empty file. FF D8 and FF D9 are the JPEG start and end markers, so a picture cut short
  // fails too.
  ASSERT_GT(jpeg.size(), 100u);
  EXPECT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg.substr(jpeg.size() - 2), "\xFF\xD9");
  std::remove(snapshot.c_str());
}

TEST_F(PluginHostTest, MetadataPartsInTheMjpegStreamLeaveTheMotionLevelToThePoll) {
  // The camera puts an analytics part after every picture of its MJPEG stream; the
  // "Web based" module hands those parts over as metadata that nothing scans, so
  // the motion poll still reports the level.
  const std::string address = "127.0.0.62";
  testsupport::CamsimProcess sim({"--no-port80", "--camera", address + ":0", "--user", "operator", "--password",
                                  "secret", "--size", "320x240", "--fps", "10", "--motion", "off:1,on:1.5",
                                  "--video-metadata"});
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  std::vector<std::string> args = CameraArgs("operator", sim, address);
  args.insert(args.end(), {"--seconds", "5"});
  const HostRun run = RunHost(args, 30000);
  ASSERT_EQ(run.ExitCode(), 0) << run.All();
  const std::vector<Json> events = run.Events();
  ASSERT_GE(OfKind(events, "frame").size(), 15u) << run.All();
  std::vector<int> motion;
  for (const Json& a : OfKind(events, "alarm_state"))
    if (a["id"].Int() == 0) motion.push_back(a["state"].Int());
  ASSERT_FALSE(motion.empty()) << run.All();
  EXPECT_EQ(motion[0], 1);
  // One "k" record with the value 100 anywhere in the run is enough; once true, the flag stays
  // true.
  bool level100 = false;
  for (const Json& m : OfKind(events, "metadata"))
    level100 = level100 || (m["kind"].s == "k" && m["text"].s.find("<value>100</value>") != std::string::npos);
  EXPECT_TRUE(level100) << run.All();
}

TEST_F(PluginHostTest, BuiltInSimulatorRunsWithPlainOutput) {
  // Without --address plugin-host brings its own camera simulator, so this run needs no
  // CamsimProcess.
  const HostRun run = RunHost({"run", "--seconds", "3"}, 30000);
  ASSERT_EQ(run.ExitCode(), 0) << run.All();
  const std::string all = run.All();
  // The match stops at the colon, leaving the port open.
  EXPECT_NE(all.find("camera simulator on 127.0.0.2:"), std::string::npos) << all;
  EXPECT_NE(all.find("frames/s"), std::string::npos) << all;
  EXPECT_NE(all.find("summary "), std::string::npos) << all;
  EXPECT_NE(all.find("result: ok"), std::string::npos) << all;
}

TEST_F(PluginHostTest, CameraFaultsAreReadableMessagesWithTheErrorText) {
  const std::string address = "127.0.0.62";
  testsupport::CamsimProcess sim({"--no-port80", "--camera", address + ":0", "--user", "operator", "--password",
                                  "secret"});
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  // The last argument replaces the default password, the only thing that differs from a run that
  // connects.
  std::vector<std::string> args = CameraArgs("operator", sim, address, "wrong");
  args.insert(args.end(), {"--seconds", "5"});
  const HostRun run = RunHost(args, 30000);
  EXPECT_EQ(run.ExitCode(), 1) << run.All();
  const std::vector<Json> events = run.Events();
  const std::vector<Json> failed = OfKind(events, "connect_failed");
  ASSERT_EQ(failed.size(), 1u) << run.All();
  EXPECT_EQ(failed[0]["code"].Int(), 11);
  EXPECT_EQ(failed[0]["message"].s, "Wrong Username or Password");
  EXPECT_FALSE(failed[0].Has("reason")) << run.All();  // the camera took the connection: the host cannot tell more
  ASSERT_EQ(OfKind(events, "summary").size(), 1u);

  // Nothing listens: the plain output names the code and its text.
  testsupport::CamsimProcess other({"--no-port80", "--camera", "127.0.0.63:0"});
  ASSERT_TRUE(other.Ready()) << other.Error();
  const uint16_t port = other.Port("127.0.0.63");
  // The port was in use a moment ago and has no listener now, so the connection is refused at once
  // and does not run into a time-out.
  other.Stop();
  const HostRun refused =
      RunHost({"run", "--address", "127.0.0.63", "--port", std::to_string(port), "--seconds", "5"}, 30000);
  EXPECT_EQ(refused.ExitCode(), 1);
  // Here the host can add a reason after the code's text, unlike the wrong password above, whose
  // event must have none.
  EXPECT_NE(refused.err.find("ERROR   connect answered 7 (Communication Error): connection to 127.0.0.63:" +
                             std::to_string(port) + " refused"),
            std::string::npos)
      << refused.All();
  // Error messages belong on standard error alone; standard output still ends with the result
  // line, so a reader of either stream learns of the failure.
  for (const std::string& line : refused.lines) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  EXPECT_NE(refused.lines.back().find("result: connect failed"), std::string::npos) << refused.All();

  // A name the host's own look-up cannot resolve either (no name server, or none knows it).
  const HostRun unknown =
      RunHost({"run", "--json", "--address", "no-such-camera.invalid", "--port", "80", "--seconds", "5"}, 30000);
  EXPECT_EQ(unknown.ExitCode(), 1) << unknown.All();
  const std::vector<Json> unresolved = OfKind(unknown.Events(), "connect_failed");
  ASSERT_EQ(unresolved.size(), 1u) << unknown.All();
  // The same code as for the refused connection: only the reason tells a failed look-up from a
  // closed port.
  EXPECT_EQ(unresolved[0]["code"].Int(), 7);
  // The match ends at "not" because the words after it depend on how the look-up failed. The
  // top-level name "invalid" is reserved, so no public name server resolves it.
  EXPECT_EQ(unresolved[0]["reason"].s.rfind("name \"no-such-camera.invalid\" not", 0), 0u) << unknown.All();
}

TEST_F(PluginHostTest, CtrlCDuringABlockingConnectEndsWithinTheTimeOuts) {
  // The camera takes the identification request and never answers it: Connect
  // blocks in the plug-in for its 8000 ms time-out.
  const std::string address = "127.0.0.64";
  testsupport::CamsimProcess sim({"--no-port80", "--camera", address + ":0", "--fault",
                                  "silence@/admin/getparam.cgi"});
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  const HostRun run = RunHost(CameraArgs("admin", sim, address, "admin"), 30000, 500);
  // The interrupt comes 500 ms into the run and the blocked request may last its full 8 s, which
  // makes 8.5 s; the other 3 s are for shutting down.
  EXPECT_LT(run.seconds, 8.5 + 3.0) << run.All();
  // A process killed by the signal would not count as exited, so this shows that the host handled
  // the interrupt and ended by itself.
  EXPECT_TRUE(WIFEXITED(run.status)) << run.All();
  EXPECT_EQ(run.ExitCode(), 1) << run.All();
  const std::vector<Json> events = run.Events();
  const std::vector<Json> stopping = OfKind(events, "stopping");
  ASSERT_EQ(stopping.size(), 1u) << run.All();
  EXPECT_TRUE(stopping[0]["connecting"].b);
  // Connect answers only after the stop, and nothing after the stop is shown.
  EXPECT_TRUE(OfKind(events, "connect_failed").empty()) << run.All();
  EXPECT_TRUE(OfKind(events, "connected").empty()) << run.All();
  EXPECT_EQ(run.err.find("connect answered"), std::string::npos) << run.All();
  const std::vector<Json> summary = OfKind(events, "summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["result"].s, "interrupted while connecting");
  EXPECT_EQ(summary[0]["exitCode"].Int(), 1);
}

TEST_F(PluginHostTest, SnapshotThatCannotBeWrittenFailsTheRunWithTheReason) {
  // Found before anything is connected.
  struct Case {
    std::string file, reason;
  };
  const std::string folder = testing::TempDir();
  // The first path lies in a folder that does not exist; the second is an existing folder, which
  // cannot be opened for writing as a file.
  for (const Case& c : {Case{"/no-such-folder/last.jpg", "No such file or directory"}, Case{folder, "Is a directory"}}) {
    const HostRun run = RunHost({"run", "--seconds", "3", "--snapshot", c.file}, 30000);
    EXPECT_EQ(run.ExitCode(), 4) << run.All();
    EXPECT_NE(run.err.find("cannot write " + c.file + ": " + c.reason), std::string::npos) << run.All();
    // Nothing on standard output means that not even the simulator's start was announced.
    EXPECT_TRUE(run.lines.empty()) << run.All();
  }

  // The folder goes away during the run: the picture cannot be written at the end.
  char tmpl[] = "/tmp/plugin-host-snapshot-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  testsupport::RunSchedule when;
  when.actionAfterMs = 1000;
  // The folder still exists when the host checks the path at the start, and is gone when the
  // picture is due after three seconds. rmdir removes only an empty folder, so this also relies on
  // the early check leaving no file in it.
  when.action = [&dir] { rmdir(dir.c_str()); };
  const HostRun run = RunHost({"run", "--json", "--seconds", "3", "--snapshot", dir + "/last.jpg"}, when);
  // Cleans up if the action did not remove the folder; otherwise it fails without effect.
  rmdir(dir.c_str());
  EXPECT_EQ(run.ExitCode(), 4) << run.All();
  const std::vector<Json> events = run.Events();
  const std::vector<Json> snapshot = OfKind(events, "snapshot");
  ASSERT_EQ(snapshot.size(), 1u) << run.All();
  EXPECT_FALSE(snapshot[0]["written"].b);
  EXPECT_EQ(snapshot[0]["reason"].s, "cannot open " + dir + "/last.jpg: No such file or directory");
  ASSERT_EQ(OfKind(events, "summary").size(), 1u);
  EXPECT_EQ(OfKind(events, "summary")[0]["exitCode"].Int(), 4);
}

TEST_F(PluginHostTest, CameraLostDuringTheRunShowsInTheSummaryAndTheExitStatus) {
  const std::string address = "127.0.0.65";
  testsupport::CamsimProcess sim({"--no-port80", "--camera", address + ":0", "--user", "operator", "--password",
                                  "secret"});
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  std::vector<std::string> args = CameraArgs("operator", sim, address);
  args.insert(args.end(), {"--seconds", "4"});
  testsupport::RunSchedule when;
  // The camera goes 1.5 s into a run of 4 s, late enough for frames to have arrived and early
  // enough for the loss to be noticed before the stop.
  when.actionAfterMs = 1500;
  when.action = [&sim] { sim.Stop(); };
  const HostRun run = RunHost(args, when);
  EXPECT_EQ(run.ExitCode(), 1) << run.All();
  const std::vector<Json> summary = OfKind(run.Events(), "summary");
  ASSERT_EQ(summary.size(), 1u) << run.All();
  // Frames before the loss tell this case from a connect that failed.
  EXPECT_GT(summary[0]["frames"].Int(), 0);
  EXPECT_EQ(summary[0]["cameraLost"].Int(), 1);
  EXPECT_TRUE(summary[0]["lostAtEnd"].b);
  EXPECT_EQ(summary[0]["result"].s.rfind("camera lost ", 0), 0u) << summary[0]["result"].s;
}

TEST_F(PluginHostTest, ControlBytesFromTheCameraNeverReachTheTerminal) {
  const std::string address = "127.0.0.66";
  // C2 9B is the UTF-8 form of U+009B, a control character that some terminals take like ESC and
  // "[". The literal is split after it because a hex escape takes in every hex digit that follows,
  // so "31" would become part of it.
  const std::string firmware = "1.0\x1b]0;owned\x07\x1b[2J\xc2\x9b" "31m\x7f";
  testsupport::CamsimProcess sim({"--no-port80", "--camera", address + ":0", "--user", "operator", "--password",
                                  "secret", "--firmware", firmware});
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  std::vector<std::string> args = CameraArgs("operator", sim, address);
  // Index 1 is the "--json" that CameraArgs puts right after "run".
  args.erase(args.begin() + 1);  // plain output
  args.insert(args.end(), {"--seconds", "2"});
  const HostRun plain = RunHost(args, 30000);
  ASSERT_EQ(plain.ExitCode(), 0) << plain.All();
  const std::string all = plain.All();
  for (const char c : {'\x1b', '\x07', '\x7f'}) EXPECT_EQ(all.find(c), std::string::npos) << all;
  EXPECT_EQ(all.find("\xc2\x9b"), std::string::npos) << all;
  // The two bytes C2 9B count as one character and give one question mark. BEL and the ESC after
  // it give two in a row, and DEL gives the last one before the comma.
  EXPECT_NE(all.find("firmware 1.0?]0;owned??[2J?31m?,"), std::string::npos) << all;

  // The JSON form carries the camera's text unchanged, escaped.
  args.insert(args.begin() + 1, "--json");
  // The same arguments with "--json" back in its place, so only the output form differs between
  // the two runs.
  const HostRun json = RunHost(args, 30000);
  ASSERT_EQ(json.ExitCode(), 0) << json.All();
  const std::vector<Json> connected = OfKind(json.Events(), "connected");
  ASSERT_EQ(connected.size(), 1u) << json.All();
  EXPECT_EQ(connected[0]["firmware"].s, firmware);
}

TEST(PluginHostArguments, RefusesAMistypedAddress) {
  const HostRun run = RunHost({"run", "--address", "192.0.2", "--port", "80"}, 10000);
  EXPECT_EQ(run.ExitCode(), 2);
  EXPECT_NE(run.err.find("IPv4 address or a host name"), std::string::npos) << run.All();
  EXPECT_TRUE(run.lines.empty()) << run.All();
}

TEST(PluginHostArguments, HelpAndVersionAnswerOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The second case has help after a valid option with its value: it must still print the usage
  // and start no run.
  const std::vector<Case> cases = {
      {{"run", "--help"}, "plugin-host run [--model"},
      {{"run", "--seconds", "3", "-h"}, "plugin-host run [--model"},
      {{"describe", "--help"}, "plugin-host describe [--json]"},
      {{"discover", "--help"}, "plugin-host discover [--interface ADDR]"},
      {{"--help"}, "plugin-host discover [--interface ADDR]"},
      {{"--version"}, "plugin-host 1."},
  };
  for (const Case& c : cases) {
    const HostRun run = RunHost(c.args, 10000);
    EXPECT_EQ(run.ExitCode(), 0) << c.args[0] << "\n" << run.All();
    ASSERT_FALSE(run.lines.empty()) << c.args[0];
    EXPECT_NE(run.All().find(c.expected), std::string::npos) << run.All();
    EXPECT_TRUE(run.err.empty()) << run.err;
  }
  // A value that happens to read "--help" is a value.
  const HostRun password = RunHost({"run", "--password", "--help"}, 10000);
  // Had "--help" been taken as the option, the status would be 0. Taken as the password it is
  // refused, because a password without --address has no camera to go to.
  EXPECT_EQ(password.ExitCode(), 2);
  EXPECT_NE(password.err.find("go with --address"), std::string::npos) << password.All();
}

TEST(PluginHostArguments, UnderJsonABadArgumentIsAnErrorObjectOnTheOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
  };
  // In the first case "--json" comes after the bad value, so the output form must be settled even
  // when an earlier argument is wrong. "0x10" is a number to strtod, which reads it as 16, yet it
  // must be refused here.
  const std::vector<Case> cases = {
      {{"run", "--seconds", "0x10", "--json"}, "--seconds takes a positive decimal number up to 10000000, not \"0x10\""},
      {{"discover", "--json", "--interface", "255.255.255.255"}, "255.255.255.255 is the broadcast address"},
      {{"discover", "--json", "--interface", "239.255.255.250"}, "239.255.255.250 is a multicast group address"},
      {{"describe", "--json", "--bogus"}, "unknown argument \"--bogus\" for describe"},
  };
  for (const Case& c : cases) {
    const HostRun run = RunHost(c.args, 10000);
    EXPECT_EQ(run.ExitCode(), 2) << run.All();
    EXPECT_TRUE(run.err.empty()) << run.err;
    // Exactly one line, which is also what makes indexing the first event valid.
    ASSERT_EQ(run.lines.size(), 1u) << run.All();
    const std::vector<Json> events = run.Events();
    EXPECT_EQ(events[0]["event"].s, "error");
    EXPECT_NE(events[0]["text"].s.find(c.text), std::string::npos) << run.All();
  }
}

TEST_F(PluginHostTest, OutputClosedDuringTheRunEndsItWithExitStatus1) {
  // The reader goes away after frames have arrived; the host's own exit status
  // comes back on standard error.
  const std::string script = "(\"$0\" run --json --seconds 8; echo \"exit $?\" >&2) | head -n 40 >/dev/null";
  // The script becomes "$0" with the path of plugin-host, so no quoting of the path is needed.
  // head leaves after 40 lines and later writes meet a closed pipe; the echo writes to standard
  // error, which does not pass through that pipe.
  const HostRun run = testsupport::RunProgram("/bin/sh", {"-c", script, testsupport::BinPath("plugin-host")},
                                              testsupport::RunSchedule{});
  // A host killed by SIGPIPE would show as 141 in the shell, 128 plus signal 13, so a 1 means that
  // it noticed the closed output and ended in order.
  EXPECT_NE(run.err.find("exit 1"), std::string::npos) << run.All();
  // Less than the 8 seconds asked for, so the run cannot simply have reached its end.
  EXPECT_LT(run.seconds, 7) << "the run did not end when its output closed";
}

// describe needs only the registration exports.
TEST(PluginHostDescribe, RegistrationNamesVendorAndDescriptions) {
  const HostRun run = RunHost({"describe", "--json"}, 10000);
  ASSERT_EQ(run.ExitCode(), 0) << run.All();
  const std::vector<Json> events = run.Events();
  const std::vector<Json> reg = OfKind(events, "registration");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0]["pluginKind"].Int(), 20);
  EXPECT_EQ(reg[0]["modelCount"].Int(), 3);
  EXPECT_EQ(reg[0]["engineVersion"].Int(), 21);
  const std::vector<Json> models = OfKind(events, "model");
  ASSERT_EQ(models.size(), 3u);
  const char* names[3] = {"Halocam", "Evo-Mini", "Evolution"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(models[i]["name"].s, names[i]);
    EXPECT_EQ(models[i]["vendor"].s, "Grandeye");
    // The count reported must equal the length of the text after JSON parsing, so a description
    // that was cut or wrongly escaped fails here.
    EXPECT_EQ(models[i]["descriptionBytes"].Int(), static_cast<int>(models[i]["description"].s.size()));
    EXPECT_EQ(models[i]["description"].s.rfind("<?xml version=\"1.0\"", 0), 0u);
  }
  // The registration returns the byte length of the last model's description, so this value moves
  // whenever that text changes.
  EXPECT_EQ(reg[0]["registerResult"].Int(), models[2]["descriptionBytes"].Int());
}

}  // namespace

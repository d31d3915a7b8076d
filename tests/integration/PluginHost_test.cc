// The stand-in host program end to end: plugin-host loads the built plug-in,
// runs an Evolution device against camsim and reports what arrives, as a
// person or a script sees it.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/CamsimProcess.h"
#include "tests/support/TestPaths.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- A small JSON reader: enough to check every output line is valid JSON ----

struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json& operator[](const std::string& key) const {
    static const Json none;
    auto it = fields.find(key);
    return it != fields.end() ? it->second : none;
  }
  bool Has(const std::string& key) const { return fields.count(key) != 0; }
  int Int() const { return static_cast<int>(n); }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : m_t(text) {}
  bool Read(Json& out) {
    if (!Value(out)) return false;
    Space();
    return m_p == m_t.size();
  }

 private:
  void Space() {
    while (m_p < m_t.size() && (m_t[m_p] == ' ' || m_t[m_p] == '\t')) ++m_p;
  }
  bool Lit(const char* word) {
    const std::string w = word;
    if (m_t.compare(m_p, w.size(), w) != 0) return false;
    m_p += w.size();
    return true;
  }
  bool Str(std::string& out) {
    if (m_p >= m_t.size() || m_t[m_p] != '"') return false;
    ++m_p;
    while (m_p < m_t.size()) {
      const unsigned char c = static_cast<unsigned char>(m_t[m_p++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // raw control characters are not allowed
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (m_p >= m_t.size()) return false;
      const char e = m_t[m_p++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (m_p + 4 > m_t.size()) return false;
          const unsigned long v = std::strtoul(m_t.substr(m_p, 4).c_str(), nullptr, 16);
          m_p += 4;
          out += static_cast<char>(v < 0x80 ? v : '?');
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool Value(Json& v) {
    Space();
    if (m_p >= m_t.size()) return false;
    const char c = m_t[m_p];
    if (c == '{') {
      v.type = Json::kObject;
      ++m_p;
      Space();
      if (m_p < m_t.size() && m_t[m_p] == '}') return ++m_p, true;
      for (;;) {
        Space();
        std::string key;
        if (!Str(key)) return false;
        Space();
        if (m_p >= m_t.size() || m_t[m_p++] != ':') return false;
        if (!Value(v.fields[key])) return false;
        Space();
        if (m_p >= m_t.size()) return false;
        if (m_t[m_p] == ',') {
          ++m_p;
          continue;
        }
        return m_t[m_p++] == '}';
      }
    }
    if (c == '[') {
      v.type = Json::kArray;
      ++m_p;
      Space();
      if (m_p < m_t.size() && m_t[m_p] == ']') return ++m_p, true;
      for (;;) {
        v.items.emplace_back();
        if (!Value(v.items.back())) return false;
        Space();
        if (m_p >= m_t.size()) return false;
        if (m_t[m_p] == ',') {
          ++m_p;
          continue;
        }
        return m_t[m_p++] == ']';
      }
    }
    if (c == '"') {
      v.type = Json::kString;
      return Str(v.s);
    }
    if (Lit("true")) return v.type = Json::kBool, v.b = true, true;
    if (Lit("false")) return v.type = Json::kBool, true;
    if (Lit("null")) return true;
    char* end = nullptr;
    v.n = std::strtod(m_t.c_str() + m_p, &end);
    if (end == m_t.c_str() + m_p) return false;
    v.type = Json::kNumber;
    m_p = static_cast<size_t>(end - m_t.c_str());
    return true;
  }
  const std::string& m_t;
  size_t m_p = 0;
};

// ---- Running plugin-host ----

struct HostRun {
  int status = -1;  // as waitpid gives it
  double seconds = 0;
  std::vector<std::string> lines;
  std::string err;
  int ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  // Every line parsed as JSON; a line that is not valid JSON fails the test.
  std::vector<Json> Events() const {
    std::vector<Json> out;
    for (const auto& l : lines) {
      Json j;
      EXPECT_TRUE(JsonReader(l).Read(j)) << "not JSON: " << l;
      out.push_back(j);
    }
    return out;
  }
  std::string All() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s + err;
  }
};

// Runs plugin-host with args; sends SIGINT interruptAfterMs after the start
// (never when negative) and kills it when it outlives limitMs.
HostRun RunHost(const std::vector<std::string>& args, int limitMs, int interruptAfterMs = -1) {
  HostRun r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
  const std::string program = testsupport::BinPath("plugin-host");
  std::vector<std::string> argvText = {program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  std::string text, errText;
  bool interrupted = false, outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    const int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (interruptAfterMs >= 0 && !interrupted && elapsed >= interruptAfterMs) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (elapsed >= limitMs) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << "plugin-host did not end within " << limitMs << " ms";
      break;
    }
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    if (poll(p, 2, 20) <= 0) continue;
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = read(i == 0 ? out[0] : err[0], buf, sizeof buf);
      if (n <= 0) (i == 0 ? outOpen : errOpen) = false;
      else (i == 0 ? text : errText).append(buf, static_cast<size_t>(n));
    }
  }
  close(out[0]);
  close(err[0]);
  waitpid(pid, &r.status, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.err = errText;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    r.lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return r;
}

std::vector<Json> OfKind(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e["event"].s == kind) out.push_back(e);
  return out;
}

class PluginHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Until the Evolution models are in the plug-in there is no device to run.
    void* lib = dlopen(testsupport::LibPath("libcorvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    const bool hasEvolution = dlsym(lib, "createDevice_2") != nullptr;
    dlclose(lib);
    if (!hasEvolution) GTEST_SKIP() << "libcorvane.so has no createDevice_2 (Evolution model) yet";
  }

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
  const std::string snapshot = testing::TempDir() + "/plugin-host-last.jpg";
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
  for (const Json& a : OfKind(events, "alarm"))
    if (a["id"].Int() == 0 && a["present"].Int() == 1 && a["name"].s == "Motion area 0") registered = true;
  EXPECT_TRUE(registered) << run.All();
  std::vector<int> motion;
  for (const Json& s : OfKind(events, "alarm_state"))
    if (s["id"].Int() == 0) motion.push_back(s["state"].Int());
  ASSERT_GE(motion.size(), 2u) << run.All();
  EXPECT_EQ(motion[0], 1);
  EXPECT_EQ(motion[1], 0);

  // A configuration record at connect, then data records with the motion level.
  const std::vector<Json> meta = OfKind(events, "metadata");
  ASSERT_FALSE(meta.empty()) << run.All();
  EXPECT_EQ(meta[0]["kind"].s, "c");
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
  EXPECT_EQ(summary[0]["frames"].Int(), static_cast<int>(frames.size()));
  EXPECT_LT(run.seconds, 15);

  // The last picture, as a JPEG file.
  std::ifstream f(snapshot, std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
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
  bool level100 = false;
  for (const Json& m : OfKind(events, "metadata"))
    level100 = level100 || (m["kind"].s == "k" && m["text"].s.find("<value>100</value>") != std::string::npos);
  EXPECT_TRUE(level100) << run.All();
}

TEST_F(PluginHostTest, BuiltInSimulatorRunsWithPlainOutput) {
  const HostRun run = RunHost({"run", "--seconds", "3"}, 30000);
  ASSERT_EQ(run.ExitCode(), 0) << run.All();
  const std::string all = run.All();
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
  std::vector<std::string> args = CameraArgs("operator", sim, address, "wrong");
  args.insert(args.end(), {"--seconds", "5"});
  const HostRun run = RunHost(args, 30000);
  EXPECT_EQ(run.ExitCode(), 1) << run.All();
  const std::vector<Json> events = run.Events();
  const std::vector<Json> failed = OfKind(events, "connect_failed");
  ASSERT_EQ(failed.size(), 1u) << run.All();
  EXPECT_EQ(failed[0]["code"].Int(), 11);
  EXPECT_EQ(failed[0]["message"].s, "Wrong Username or Password");
  ASSERT_EQ(OfKind(events, "summary").size(), 1u);

  // Nothing listens: the plain output names the code and its text.
  testsupport::CamsimProcess other({"--no-port80", "--camera", "127.0.0.63:0"});
  ASSERT_TRUE(other.Ready()) << other.Error();
  const uint16_t port = other.Port("127.0.0.63");
  other.Stop();
  const HostRun refused =
      RunHost({"run", "--address", "127.0.0.63", "--port", std::to_string(port), "--seconds", "5"}, 30000);
  EXPECT_EQ(refused.ExitCode(), 1);
  EXPECT_NE(refused.All().find("connect answered 7 (Communication Error)"), std::string::npos) << refused.All();
}

TEST_F(PluginHostTest, CtrlCDuringABlockingConnectEndsWithinTheTimeOuts) {
  // The camera takes the identification request and never answers it: Connect
  // blocks in the plug-in for its 8000 ms time-out.
  const std::string address = "127.0.0.64";
  testsupport::CamsimProcess sim({"--no-port80", "--camera", address + ":0", "--fault",
                                  "silence@/admin/getparam.cgi"});
  ASSERT_TRUE(sim.Ready()) << sim.Error();
  const HostRun run = RunHost(CameraArgs("admin", sim, address, "admin"), 30000, 500);
  EXPECT_LT(run.seconds, 8.5 + 3.0) << run.All();
  EXPECT_TRUE(WIFEXITED(run.status)) << run.All();
  EXPECT_EQ(run.ExitCode(), 1) << run.All();
  const std::vector<Json> events = run.Events();
  const std::vector<Json> stopping = OfKind(events, "stopping");
  ASSERT_EQ(stopping.size(), 1u) << run.All();
  EXPECT_TRUE(stopping[0]["connecting"].b);
  EXPECT_EQ(OfKind(events, "summary").size(), 1u);
}

TEST(PluginHostArguments, RefusesAddressesOutsideLoopback) {
  const HostRun run = RunHost({"run", "--address", "192.0.2.1", "--port", "80"}, 10000);
  EXPECT_EQ(run.ExitCode(), 2);
  EXPECT_NE(run.err.find("loopback"), std::string::npos) << run.All();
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
    EXPECT_EQ(models[i]["descriptionBytes"].Int(), static_cast<int>(models[i]["description"].s.size()));
    EXPECT_EQ(models[i]["description"].s.rfind("<?xml version=\"1.0\"", 0), 0u);
  }
  EXPECT_EQ(reg[0]["registerResult"].Int(), models[2]["descriptionBytes"].Int());
}

}  // namespace

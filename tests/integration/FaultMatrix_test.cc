// Every camera fault camsim can play, on every request a device of each model
// makes, once for two requests only and once for good, against the built
// plug-in and the stand-in host's real "Web based" module. Each cell is a
// device on a camera of its own; all cells run at once, each on its own thread,
// and report what went wrong to the main thread, which asserts.
//
// A poll that reads no answer leaves its alarm as it was. A lasting fault on a
// poll meets a camera whose motion is off and whose input is low: the alarm
// must never turn on. A transient one meets a camera whose motion is on and
// whose input is high, answered once before the fault: the alarm turns on,
// stays on through the two failed requests, and afterwards follows the camera
// again, judged only by what the host hears after the fault ended.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/HostCallbacks.h"
#include "framework/ProtocolProvider.h"
#include "host/HostProvider.h"
#include "tests/support/CamsimProcess.h"
#include "tests/support/CorvaneLibrary.h"

namespace {

using testsupport::CamsimProcess;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds for a loaded machine under a sanitizer: far above what a cell needs.
constexpr auto kFramesWithin = seconds(60);
constexpr auto kAlarmWithin = seconds(90);
constexpr auto kFaultSeenWithin = seconds(120);
// How long a lasting fault on a poll is watched after camsim played it: several
// polls, each reading nothing or only what the fault lets through.
constexpr auto kLastingWatched = seconds(5);
// A transient fault on the motion poll needs the camera's answer to end, as the
// poll keeps its connection: each motion answer lasts this long.
constexpr char kMotionAnswerSeconds[] = "4";
constexpr auto kQuitWithin = seconds(60);
constexpr auto kAllCellsWithin = seconds(280);

using Corvane = testsupport::CorvaneLibrary;
Corvane& Plugin() { return testsupport::CorvanePlugin(); }

// ---- The matrix ----

enum class Target { Identification, Stream, Motion, Input, Everything };
const char* TargetName(Target t) {
  switch (t) {
    case Target::Identification: return "identification";
    case Target::Stream: return "stream";
    case Target::Motion: return "motion poll";
    case Target::Input: return "input poll";
    case Target::Everything: return "every request";
  }
  return "?";
}

struct Model {
  int index;  // createDevice_N
  const char* name;
  const char* streamPath;
  std::vector<Target> targets;
};
const Model kModels[] = {
    {0, "Halocam", "/mjpg/video.cgi", {Target::Stream, Target::Motion}},
    {1, "Evo-Mini", "/video.cgi", {Target::Identification, Target::Stream, Target::Motion}},
    {2, "Evolution", "/video.cgi", {Target::Identification, Target::Stream, Target::Motion, Target::Input}},
};

const char* PathOf(const Model& m, Target t) {
  switch (t) {
    case Target::Identification: return "/admin/getparam.cgi";
    case Target::Stream: return m.streamPath;
    case Target::Motion: return "/io/motiondata.cgi";
    case Target::Input: return "/io/input.cgi";
    case Target::Everything: return "";
  }
  return "";
}

const char* const kFaults[] = {"silence", "reset", "slow", "garbage", "oversize", "close", "deny"};

// What Connect answers when the fault hits the request. The identification's
// answers are the device's own: nothing read in 8 s and an answer without
// "hwmodel=" are 5, a broken connection 7, "401 Not Authorized" 11; a slow
// answer that is complete and an oversized one whose identity lines come first
// identify fine. The stream's answers are the "Web based" module's, which
// Connect passes on: no answer in time or a broken connection 7, an answer that
// is not HTTP 14, 401 is 11; a reset stream has sent its head in the first half
// of its first write, so the module connects and the stream breaks after. The polls run after Connect and never change it.
int ExpectedConnect(Target t, const std::string& fault) {
  struct Row {
    const char* fault;
    int identification, stream;
  };
  static const Row kRows[] = {
      {"silence", 5, 7}, {"reset", 7, 0}, {"slow", 0, 0}, {"garbage", 5, 14},
      {"oversize", 0, 0}, {"close", 7, 7}, {"deny", 11, 11}, {"wrong password", 11, 11},
  };
  for (const Row& r : kRows)
    if (fault == r.fault) {
      if (t == Target::Identification || t == Target::Everything) return r.identification;
      if (t == Target::Stream) return r.stream;
      return 0;
    }
  return -1;
}

bool IsPoll(Target t) { return t == Target::Motion || t == Target::Input; }

struct Cell {
  const Model* model;
  Target target;
  std::string fault;  // a camsim fault kind, or "wrong password"
  bool transient;     // two requests only: the first two, or for a poll the two after the first
  std::string address;
  std::string name;
};

std::vector<Cell> Matrix() {
  std::vector<Cell> cells;
  int host = 1;
  auto add = [&](const Model& m, Target t, const std::string& fault, bool transient) {
    Cell c{&m, t, fault, transient, "127.0.90." + std::to_string(host++), ""};
    const char* span = !transient ? " (lasting)" : IsPoll(t) ? " (second and third)" : " (first two)";
    c.name = std::string(m.name) + " / " + TargetName(t) + " / " + fault + span;
    cells.push_back(c);
  };
  for (const Model& m : kModels) {
    for (Target t : m.targets)
      for (const char* f : kFaults) {
        add(m, t, f, true);
        add(m, t, f, false);
      }
    add(m, Target::Everything, "wrong password", false);
  }
  return cells;
}

// ---- What the host receives from one device ----

struct HostSide {
  std::atomic<int> frames{0};
  std::mutex mutex;
  std::condition_variable changed;
  // In the order heard: "alarm ID PRESENT" from the alarm callback (1 added or
  // changed, 0 removed) and "state ID STATE" from the state callback.
  std::vector<std::string> events;

  static int Video(void* ctxB, const uint8_t*, int, int, int64_t, FrameInfo*, int, void*) {
    static_cast<HostSide*>(ctxB)->frames.fetch_add(1);
    return 0;
  }
  static int Alarm(void* ctx2, int id, int present, const char*, int, int, void*) {
    static_cast<HostSide*>(ctx2)->Add("alarm " + std::to_string(id) + " " + std::to_string(present));
    return 0;
  }
  static int AlarmState(void* ctx2, int state, int id, int, int, int, const char*, void*) {
    static_cast<HostSide*>(ctx2)->Add("state " + std::to_string(id) + " " + std::to_string(state));
    return 0;
  }
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    changed.notify_all();
  }
  size_t Mark() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
  // Waits for event among those heard from index from on; its index, or npos.
  size_t WaitFor(const std::string& event, size_t from, Clock::duration within) {
    std::unique_lock<std::mutex> lock(mutex);
    size_t at = std::string::npos;
    changed.wait_for(lock, within, [&] {
      for (size_t i = from; i < events.size(); ++i)
        if (events[i] == event) return (at = i), true;
      return false;
    });
    return at;
  }
  // The events heard before index to that start with prefix, joined by ", ".
  std::string Heard(const std::string& prefix, size_t to = std::string::npos) {
    std::lock_guard<std::mutex> lock(mutex);
    std::string out;
    for (size_t i = 0; i < events.size() && i < to; ++i)
      if (events[i].rfind(prefix, 0) == 0) out += (out.empty() ? "" : ", ") + events[i];
    return out;
  }
  bool WaitForFrames(int count, Clock::duration within) {
    const auto end = Clock::now() + within;
    while (frames.load() < count) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return true;
  }
};

// One GET to camsim's control path /camsim/set, with the camera's credentials.
bool SetCamera(const std::string& address, uint16_t port, const std::string& query) {
  const std::string answer = testsupport::CamsimGet(address, port, "/camsim/set?" + query, "YWRtaW46c2VjcmV0");  // admin:secret
  return answer.find(" 200 OK") != std::string::npos;
}

// Requests of one camera in camsim's --verbose log, which has one block per
// request ("camsim ADDR:PORT <- PEER:", the request lines, "fault: KIND"):
// those for path, and those of them answered with a fault.
struct Requests {
  int total = 0;
  int faulted = 0;
};
Requests RequestsSeen(const std::string& log, const std::string& endpoint, const std::string& path) {
  const std::string head = "camsim " + endpoint + " <- ";
  Requests n;
  for (size_t pos = log.find(head); pos != std::string::npos; pos = log.find(head, pos + 1)) {
    const size_t next = log.find("\ncamsim ", pos + 1);
    const std::string block = log.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (block.find("\n  GET " + path) == std::string::npos) continue;
    ++n.total;
    n.faulted += block.find("\n  fault: ") != std::string::npos;
  }
  return n;
}

// The request blocks of one camera in camsim's log (the last 4000 bytes of them).
std::string CameraLog(const std::string& log, const std::string& endpoint) {
  const std::string head = "camsim " + endpoint + " ";
  std::string out;
  for (size_t pos = log.find(head); pos != std::string::npos; pos = log.find(head, pos + 1)) {
    const size_t next = log.find("\ncamsim ", pos + 1);
    out += log.substr(pos, next == std::string::npos ? std::string::npos : next - pos + 1);
  }
  return out.size() > 4000 ? "..." + out.substr(out.size() - 4000) : out;
}

class FaultMatrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Plugin().missing.empty()) return;
    s_cells = Matrix();
    // Small, quick pictures; answers slow enough to come in many pieces yet
    // fast enough that a trickled stream still shows frames; oversized answers
    // well past every answer buffer of the plug-in.
    std::vector<std::string> args = {"--verbose", "--no-port80", "--max-connections", "4000", "--user", "admin",
                                     "--password", "secret", "--size", "64x48", "--fps", "5", "--slow-ms", "2",
                                     "--oversize-bytes", "16384", "--motion", "off", "--input", "low",
                                     "--motion-repeat", "1"};
    for (const Cell& c : s_cells) {
      args.insert(args.end(), {"--camera", c.address + ":0", "--model", c.model->index == 1 ? "EVO-05LXD" : "EVO-12N"});
      if (c.target == Target::Everything) continue;
      const std::string rule = c.fault + "@" + PathOf(*c.model, c.target);
      if (IsPoll(c.target) && c.transient) {
        if (c.target == Target::Motion)
          args.insert(args.end(), {"--motion", "on", "--motion-end", kMotionAnswerSeconds});
        else
          args.insert(args.end(), {"--input", "high"});
        args.insert(args.end(), {"--fault", rule + "+1*2"});
      } else {
        args.insert(args.end(), {"--fault", rule + (c.transient ? "*2" : "")});
      }
    }
    s_camsim = new CamsimProcess(args, 30000);
    s_provider = new host::HostProvider;
    Plugin().SetProtInt(s_provider->Context(), &host::HostProvider::Get, &host::HostProvider::Release);
  }
  static void TearDownTestSuite() {
    delete s_provider;
    s_provider = nullptr;
    delete s_camsim;
    s_camsim = nullptr;
  }

  static std::vector<Cell> s_cells;
  static CamsimProcess* s_camsim;
  static host::HostProvider* s_provider;
};
std::vector<Cell> FaultMatrix::s_cells;
CamsimProcess* FaultMatrix::s_camsim = nullptr;
host::HostProvider* FaultMatrix::s_provider = nullptr;

// Runs one cell on its own thread; returns what went wrong, empty when nothing.
std::vector<std::string> RunCell(const Cell& c, const CamsimProcess& camsim) {
  std::vector<std::string> faults;
  auto& p = Plugin();
  const uint16_t port = camsim.Port(c.address);
  const std::string endpoint = c.address + ":" + std::to_string(port);
  HostSide host;
  const char* password = c.fault == "wrong password" ? "wrong" : "secret";
  void* d = p.createDevice[c.model->index](7, "admin", password, port, c.address.c_str());
  if (d == nullptr) return {"no device"};
  p.SetVideoClbk(&HostSide::Video, nullptr, &host, d);
  p.SetAlarmClbk(&HostSide::Alarm, &HostSide::AlarmState, nullptr, &host, d);
  p.SetCodec(8, 0, d);
  p.SetProtocol("Motion Jpeg", 0, d);
  p.SetAddInfo(c.model->index == 0 ? 1 : 2, 0, d);  // Halocam: the Normal view
  p.SetVideoPort(port, 0, d);
  p.SetMotionEnabled(1, d);
  p.SetIOEnabled(1, d);
  p.UpdateData(d);  // as a host does once the settings are made: Halocam builds its stream here

  const int expected = ExpectedConnect(c.target, c.fault);
  const bool beforeConnect = c.target == Target::Identification || c.target == Target::Stream;
  int r = p.Connect(d, 0);
  if (r != expected) faults.push_back("Connect answered " + std::to_string(r) + ", expected " + std::to_string(expected));
  // A fault that makes Connect fail hits every Connect while it lasts; the
  // third Connect after a transient one gets a camera that answers.
  if (c.transient && beforeConnect && expected != 0) {
    r = p.Connect(d, 0);
    if (r != expected)
      faults.push_back("second Connect answered " + std::to_string(r) + ", expected " + std::to_string(expected));
    r = p.Connect(d, 0);
    if (r != 0) faults.push_back("Connect after the fault answered " + std::to_string(r));
  }

  const bool poll = IsPoll(c.target);
  const std::string id = c.target == Target::Motion ? "0" : "9";  // the poll's alarm
  const std::string on = "state " + id + " 1", off = "state " + id + " 0";
  // A transient fault on a poll comes after one answered request: the alarm is on
  // before the fault.
  if (poll && c.transient && host.WaitFor(on, 0, kAlarmWithin) == std::string::npos)
    faults.push_back("the camera's first answer did not turn the alarm on; heard: " + host.Heard("state " + id + " "));

  // The cell tests what it says: camsim answered the device's requests with the
  // fault (twice when transient; a lasting fault on a poll at least twice, so the
  // device has polled again after a failure). A transient fault must be over, with
  // a request after the faulted ones, before the cell looks for the camera's
  // news: a change made while a faulted request is still open is answered, and
  // lost, by it.
  if (c.target != Target::Everything) {
    // A slow or oversized answer is read to its end (or for good), so only the
    // other faults make the device ask again; a transient fault on a poll always
    // does, the motion answers ending after a while.
    const bool endsRequest = (poll && c.transient) || (c.fault != "slow" && c.fault != "oversize");
    const int before = poll && c.transient ? 1 : 0;
    const int wanted = endsRequest && (c.transient || poll) ? 2 : 1;
    const int after = c.transient && endsRequest ? 1 : 0;
    const std::string path = PathOf(*c.model, c.target);
    const auto end = Clock::now() + kFaultSeenWithin;
    Requests seen = RequestsSeen(camsim.Log(), endpoint, path);
    while ((seen.faulted < wanted || seen.total < before + wanted + after) && Clock::now() < end) {
      std::this_thread::sleep_for(milliseconds(200));
      seen = RequestsSeen(camsim.Log(), endpoint, path);
    }
    if (seen.faulted < wanted || seen.total < before + wanted + after)
      faults.push_back("camsim saw " + std::to_string(seen.total) + " requests for " + path + ", " +
                       std::to_string(seen.faulted) + " of them faulted; expected " + std::to_string(before) +
                       " answered, " + std::to_string(wanted) + " faulted and " + std::to_string(after) +
                       " after them");
  }

  if (poll && !c.transient) {
    // The camera's motion is off and its input low, and every request fails or
    // reads no more than that: nothing the host hears may change the alarm.
    std::this_thread::sleep_for(kLastingWatched);
    const std::string heard = host.Heard("state " + id + " ");
    if (!heard.empty()) faults.push_back("the alarm changed while every poll failed: " + heard);
  }

  if (c.transient && r == 0) {
    if (!poll) {
      if (!host.WaitForFrames(3, kFramesWithin))
        faults.push_back("frames did not resume: " + std::to_string(host.frames.load()) + " frames");
    } else {
      // The fault is over: the alarm stayed on through it (the camera said on
      // all along), and from now on it follows the camera again, judged only by
      // what the host hears from here.
      const size_t over = host.Mark();
      const std::string during = host.Heard("state " + id + " ", over);
      if (during != on) faults.push_back("the alarm did not stay on through the failed polls: " + during);
      const char* setOn = c.target == Target::Motion ? "motion=on" : "input=high";
      const char* setOff = c.target == Target::Motion ? "motion=off" : "input=low";
      if (!SetCamera(c.address, port, setOff)) faults.push_back(std::string("camsim refused ") + setOff);
      const size_t offAt = host.WaitFor(off, over, kAlarmWithin);
      if (offAt == std::string::npos) {
        faults.push_back("the change to off was not seen after the fault");
      } else {
        if (!SetCamera(c.address, port, setOn)) faults.push_back(std::string("camsim refused ") + setOn);
        if (host.WaitFor(on, offAt + 1, kAlarmWithin) == std::string::npos)
          faults.push_back("the change back to on was not seen after the fault");
      }
    }
  }

  if (poll) {
    // The alarm was registered with the host, and stays, whatever the polls
    // read: its registration does not hang on them.
    const std::string listed = host.Heard("alarm " + id + " ");
    if (listed != "alarm " + id + " 1") faults.push_back("the host heard of the alarm: " + listed + " (expected it added once)");
  }

  if (!faults.empty()) faults.push_back("camsim's log of this camera:\n" + CameraLog(camsim.Log(), endpoint));

  const auto start = Clock::now();
  p.Quit(d);
  const auto took = Clock::now() - start;
  if (took > kQuitWithin)
    faults.push_back("Quit took " + std::to_string(std::chrono::duration_cast<seconds>(took).count()) + " s");
  return faults;
}

TEST_F(FaultMatrix, EveryFaultOnEveryRequestOfEveryModel) {
  ASSERT_TRUE(Plugin().missing.empty()) << "plug-in: " << Plugin().missing;
  ASSERT_TRUE(s_camsim != nullptr && s_camsim->Ready()) << (s_camsim ? s_camsim->Error() : "");

  struct Outcome {
    std::mutex mutex;
    bool done = false;
    std::vector<std::string> faults;
  };
  std::vector<std::shared_ptr<Outcome>> outcomes;
  std::vector<std::thread> threads;
  const char* only = std::getenv("FAULT_MATRIX_ONLY");  // a part of cell names, when debugging
  for (const Cell& c : s_cells) {
    auto o = std::make_shared<Outcome>();
    outcomes.push_back(o);
    if (only != nullptr && c.name.find(only) == std::string::npos) {
      o->done = true;
      continue;
    }
    threads.emplace_back([o, &c] {
      std::vector<std::string> f = RunCell(c, *s_camsim);
      std::lock_guard<std::mutex> lock(o->mutex);
      o->faults = std::move(f);
      o->done = true;
    });
  }

  // A cell that never ends is a hang in the plug-in: report the cells still
  // running and end the run, since their threads cannot be taken back.
  const auto end = Clock::now() + kAllCellsWithin;
  for (;;) {
    size_t running = 0;
    for (auto& o : outcomes) {
      std::lock_guard<std::mutex> lock(o->mutex);
      running += !o->done;
    }
    if (running == 0) break;
    if (Clock::now() >= end) {
      std::string hung;
      for (size_t i = 0; i < outcomes.size(); ++i) {
        std::lock_guard<std::mutex> lock(outcomes[i]->mutex);
        if (!outcomes[i]->done) hung += "  " + s_cells[i].name + "\n";
      }
      std::fprintf(stderr, "cells still running after %lld s:\n%s", static_cast<long long>(
                   std::chrono::duration_cast<seconds>(kAllCellsWithin).count()), hung.c_str());
      std::fflush(stderr);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < s_cells.size(); ++i)
    for (const auto& f : outcomes[i]->faults) ADD_FAILURE() << s_cells[i].name << ": " << f;
  // The camera side stayed up through every fault too.
  EXPECT_EQ(kill(s_camsim->Pid(), 0), 0) << "camsim ended";
}

}  // namespace

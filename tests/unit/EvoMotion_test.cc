// Motion poll on its kept connection, the motion and input alarms, and the input
// long poll of the "Evolution" class, against a loopback camera.
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "framework/Clock.h"
#include "grandeye/GeyeEvoCam.h"
#include "tests/support/LoopbackHttpServer.h"

extern "C" {
void SetCapabilities(int, uint64_t, int, void*);
void SetMetaDataClbk(MetaDataClbk, void*, void*, void*);
}

namespace {

using testsupport::LoopbackHttpServer;
using testsupport::ReplyScript;

// The head names no content length, so the body stays open: the camera can go on writing to the
// same connection after the first piece.
const std::string kHead = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// Stands in for the host program: each callback formats its arguments into a string and appends it
// under the mutex. Tests read the vectors directly once the call that filled them has returned.
struct Host {
  std::mutex mutex;
  std::vector<std::string> records;
  std::vector<std::string> alarms;  // "id present name state type"
  // SetMetaDataClbk takes two contexts ahead of the device. The fixture passes null for the first
  // and this Host for the second, which arrives here as ctxB.
  static int Metadata(void* ctxB, const char* text, int, int64_t, int, int, void*) {
    auto* h = static_cast<Host*>(ctxB);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->records.emplace_back(text);
    return 0;
  }
  static int Alarm(void* ctx2, int id, int present, const char* name, int state, int type, void*) {
    auto* h = static_cast<Host*>(ctx2);
    std::lock_guard<std::mutex> lock(h->mutex);
    // A newly registered motion alarm reads "0 1 Motion area 0 0 0": id 0, present 1, the name
    // "Motion area 0", state 0, type 0.
    h->alarms.push_back(std::to_string(id) + " " + std::to_string(present) + " " + name + " " +
                        std::to_string(state) + " " + std::to_string(type));
    return 0;
  }
  // Runs under the alarm table's lock: records only.
  static int State(void* ctx2, int state, int id, int, int, int, const char*, void*) {
    auto* h = static_cast<Host*>(ctx2);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->states.push_back(std::to_string(id) + "=" + std::to_string(state));
    return 0;
  }
  std::vector<std::string> states;  // "id=state", in order
  std::string LastRecord() {
    std::lock_guard<std::mutex> lock(mutex);
    return records.empty() ? std::string() : records.back();
  }
};

// Drives one camera class against a loopback server on the test's own thread: each test scripts a
// reply, calls a poll, then looks at the alarm table, the host's vectors and the kept socket.
template <class Camera>
class EvoPolls : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCapabilities(0, 0x1, 0, &dev);  // motion level
    SetMetaDataClbk(&Host::Metadata, nullptr, &host, &dev);
    dev.SetAlarmClbk(&Host::Alarm, &Host::State, nullptr, &host);
    dev.StartMetadata(dev.m_metadataWidth, dev.m_metadataHeight);
    // Comes after SetAlarmClbk, so the first registration of the motion alarm reaches the host.
    // Tests that compare host.alarms count on that entry being there.
    dev.RefreshMotionAlarms();
  }
  uint8_t AlarmState(int id) {
    CVQ_PluginAlarms::VQAlarmsInfo info;
    // A failed lookup does not stop the test: the id is printed and the state of the unfilled
    // record is still returned.
    EXPECT_TRUE(dev.GetAlarm(id, info)) << id;
    return info.state;
  }

  Host host;
  LoopbackHttpServer server;
  // Declared last because it needs the server's port to be built, and because members are
  // destroyed in reverse order: the camera goes while the host and the server still exist.
  Camera dev{4, "admin", "pw", server.Port(), "127.0.0.1"};
};

using EvoMotion = EvoPolls<CGeyeEvoMiniCam>;
using EvoInputs = EvoPolls<CGeyeEvoCam>;

TEST_F(EvoMotion, KeptConnectionIsReadOnWithoutANewRequest) {
  // The pause keeps the two states from arriving as one piece, so the first poll finds only
  // alarm=1 and the second has to read alarm=0 from the open socket.
  server.SetReply(ReplyScript().Send(kHead + "alarm=1\r\n").Pause(200).Send("alarm=0\r\n"));
  EXPECT_EQ(dev.PollMotion(), 0);
  EXPECT_EQ(AlarmState(0), 1);
  EXPECT_NE(dev.m_motionSocket, -1);
  EXPECT_NE(host.LastRecord().find("<value>100</value>"), std::string::npos) << host.LastRecord();
  const std::string request = server.Received(0);
  EXPECT_EQ(request.rfind("GET /io/motiondata.cgi HTTP/1.0\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Authorization: Basic "), std::string::npos);

  EXPECT_EQ(dev.PollMotion(), 0);
  EXPECT_EQ(AlarmState(0), 0);
  EXPECT_NE(host.LastRecord().find("<value>0</value>"), std::string::npos);
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_EQ(server.Received(0), request);  // nothing more was sent
}

// The camera writes only changes: a piece that holds both states reports the
// motion, then the state it ends with, which is where the camera stays.
TEST_F(EvoMotion, APieceWithBothStatesReportsTheMotionThenItsLastState) {
  struct Case {
    std::string piece;
    std::vector<std::string> states;  // alarm 0's changes, as the host sees them
    std::vector<std::string> levels;  // data records, in order
  };
  const Case cases[] = {
      {"alarm=1\r\nalarm=0\r\n", {"0=1", "0=0"}, {"100", "0"}},
      {"alarm=1\r\nalarm=0\r\nalarm=1\r\nalarm=0\r\n", {"0=1", "0=0"}, {"100", "0"}},
      {"alarm=0\r\nalarm=1\r\n", {"0=1"}, {"100"}},
      {"alarm=1\r\nalarm=0\r\nalarm=1\r\n", {"0=1"}, {"100"}},
      {"alarm=0\r\n", {}, {"0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    // Puts the alarm back to 0 before the vectors are cleared, so a fall left over from the
    // previous case is not counted in this one.
    dev.SetAlarmState(0, 0, 0, 0, nullptr);
    host.states.clear();
    host.records.clear();
    server.SetReply(ReplyScript().Send(kHead + c.piece));
    EXPECT_EQ(dev.PollMotion(), 0);
    close(dev.m_motionSocket);  // the next case opens a new connection
    // -1 means no connection. With the old number left in place, the next poll would take the
    // closed descriptor for a kept connection.
    dev.m_motionSocket = -1;
    EXPECT_EQ(host.states, c.states);
    std::vector<std::string> levels;
    for (const std::string& r : host.records) {
      const size_t at = r.find("<value>");
      // Skips the 7 characters of "<value>" and takes the text up to the next '<', so
      // "<value>100</value>" gives "100". Records without a value are passed over.
      if (at != std::string::npos) levels.push_back(r.substr(at + 7, r.find('<', at + 7) - at - 7));
    }
    EXPECT_EQ(levels, c.levels);
  }
}

TEST_F(EvoMotion, HeaderTextIsNotReadAsMotion) {
  server.SetReply(ReplyScript().Send("HTTP/1.0 200 OK\r\nX-Note: alarm=1\r\n\r\nalarm=0\r\n"));
  // Alarm 0 starts active, so the 0 checked below has to come from this poll.
  dev.SetAlarmState(0, 1, 0, 0, nullptr);
  EXPECT_EQ(dev.PollMotion(), 0);
  EXPECT_EQ(AlarmState(0), 0);
}

TEST_F(EvoMotion, WithMetadataActiveTheAlarmMovesButNoLevelIsReported) {
  server.SetReply(ReplyScript().Send(kHead + "alarm=1\r\n"));
  dev.m_metadataActive = true;
  // Counted after set-up, so records that set-up itself may have produced do not matter.
  const size_t before = host.records.size();
  EXPECT_EQ(dev.PollMotion(), 0);
  EXPECT_EQ(AlarmState(0), 1);
  EXPECT_EQ(host.records.size(), before);
  EXPECT_EQ(dev.m_lastMotionReport, 0);
}

TEST_F(EvoMotion, FivePollsWithoutDataDropTheConnectionAndTheSixthStartsAgain) {
  // One answer, then the camera closes: every later read on the kept connection fails.
  server.SetReply(ReplyScript().Send(kHead + "alarm=1\r\n").Close());
  EXPECT_EQ(dev.PollMotion(), 0);
  ASSERT_TRUE(server.WaitForConnections(1, 2000));
  const int kept = dev.m_motionSocket;
  ASSERT_NE(kept, -1);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(dev.m_motionSocket, kept) << i;
    EXPECT_EQ(dev.PollMotion(), 7) << i;
    // The countdown runs 4, 3, 2, 1 over the first four failures. The fifth closes the socket and
    // puts it back to 5.
    EXPECT_EQ(dev.m_motionFailCountdown, i < 5 ? 5 - i : 5) << i;
  }
  EXPECT_EQ(dev.m_motionSocket, -1);
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_EQ(dev.PollMotion(), 0);  // a new connection, a new request
  EXPECT_TRUE(server.WaitForConnections(2, 2000));
  EXPECT_EQ(server.Received(1).rfind("GET /io/motiondata.cgi", 0), 0u);
}

TEST_F(EvoMotion, FailuresWithoutAConnectionDoNotResetTheCountdown) {
  uint16_t port;
  {
    // This server only supplies a port number. It is destroyed at the end of the block, so
    // connections to that port then fail.
    LoopbackHttpServer gone;
    port = gone.Port();
  }
  CGeyeEvoMiniCam cam(1, "admin", "pw", port, "127.0.0.1");
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(cam.PollMotion(), 7);
  // Six failures take the countdown from 5 to -1. It passes zero without being reset, because
  // there is no connection to drop.
  EXPECT_EQ(cam.m_motionFailCountdown, -1);
  EXPECT_EQ(cam.m_motionSocket, -1);
}

TEST_F(EvoMotion, NoReportForFiveSecondsReportsMinusOne) {
  // Every connection answers at once with a piece that holds no motion state.
  server.SetReply(ReplyScript().Send(kHead + "no state here\r\n").Close());
  auto poll = [this] {
    EXPECT_EQ(dev.PollMotion(), 0);
    close(dev.m_motionSocket);  // the next poll opens a new connection
    dev.m_motionSocket = -1;
  };
  poll();
  const int64_t first = dev.m_lastMotionReport;
  EXPECT_GT(first, NowFileTime() - 10 * kFileTimeTicksPerSecond);  // reported at the first poll
  // Four seconds is inside the five-second limit, so the next poll must leave the stamp exactly as
  // it is.
  dev.m_lastMotionReport = NowFileTime() - 4 * kFileTimeTicksPerSecond;  // recent: no new report
  const int64_t recent = dev.m_lastMotionReport;
  poll();
  EXPECT_EQ(dev.m_lastMotionReport, recent);
  // Six seconds is past the limit. This stamp is also about two seconds older than recent, so a
  // value above recent can only have been written by the poll.
  dev.m_lastMotionReport = NowFileTime() - 6 * kFileTimeTicksPerSecond;
  poll();
  EXPECT_GT(dev.m_lastMotionReport, recent);
  EXPECT_EQ(AlarmState(0), 0);
}

TEST_F(EvoMotion, MotionAlarmIsRegisteredEveryTimeButReportedOnce) {
  // Set-up has already registered the alarm once, so these are the second and third calls, and the
  // host must still have a single entry.
  EXPECT_EQ(dev.RefreshMotionAlarms(), 0);
  EXPECT_EQ(dev.RefreshMotionAlarms(), 0);
  EXPECT_EQ(host.alarms, std::vector<std::string>{"0 1 Motion area 0 0 0"});
  // The Mini keeps the framework's input defaults.
  EXPECT_EQ(dev.PollIOInputs(), 2);
  EXPECT_EQ(dev.RefreshIOAlarms(), 2);
}

TEST_F(EvoInputs, InputAlarmIsRegisteredOnce) {
  EXPECT_EQ(dev.RefreshIOAlarms(), 0);
  EXPECT_EQ(dev.RefreshIOAlarms(), 0);
  EXPECT_EQ(dev.m_ioAlarmsRegistered, 1);
  EXPECT_EQ(host.alarms, (std::vector<std::string>{"0 1 Motion area 0 0 0", "9 1 Physical connector 1 0 2"}));
}

TEST_F(EvoInputs, InputAnswersSetAlarmNine) {
  dev.RefreshIOAlarms();
  struct Case {
    ReplyScript reply;
    int result;
    int state;  // of alarm 9 afterwards
  };
  // The cases share one alarm and run in order. The first sets it to 1, the next three must leave
  // it at 1, and only the last brings it back to 0, so reordering them changes the expected
  // states.
  const Case cases[] = {
      {ReplyScript().Send(kHead + "state0:H\r\n").Close(), 0, 1},
      {ReplyScript().Send(kHead + "IO data unavailable\r\n").Close(), 1, 1},
      {ReplyScript().Send(kHead + "nothing\r\n").Close(), 0, 1},
      {ReplyScript().Close(), 0, 1},  // no answer: nothing changes
      {ReplyScript().Send(kHead + "state0:L\r\n").Close(), 0, 0},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    server.SetReply(c.reply);
    EXPECT_EQ(dev.PollIOInputs(), c.result) << n;
    EXPECT_EQ(AlarmState(9), c.state) << n;
    ++n;
  }
  // Each input poll opens its own connection, so n, which also numbers the cases, is the number of
  // connections to expect.
  ASSERT_TRUE(server.WaitForConnections(n, 2000));
  EXPECT_EQ(server.Received(0).rfind("GET /io/input.cgi?timeout=10000 HTTP/1.0\r\n", 0), 0u) << server.Received(0);
}

}  // namespace

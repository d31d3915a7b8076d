// The "Halocam" model against a scripted loopback camera and the scripted host provider.
#include "grandeye/GrandeyeCamera.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScriptedProvider.h"

extern "C" {
// The plug-in's C interface, called the way a host calls it. Connect and Disconnect take the
// device handle first, while the stream getters such as GetWidth take the stream number first and
// the handle last.
void SetProtInt(void*, GetProtIntFunc, ReleaseProtIntFunc);
void* createDevice_0(int, const char*, const char*, uint16_t, const char*);
int Connect(void*, unsigned);
int Disconnect(void*, unsigned);
int UpdateData(void*);
void Quit(void*);
int GetMountingType(void*);
int GetWidth(unsigned, void*);
int GetCodec(unsigned, void*);
int GetAddInfo(unsigned, void*);
const char* GetProtocol(unsigned, void*);
const char* GetIPAddr(void*);
void SetCapabilities(int, uint64_t, int, void*);
}

namespace {

using testsupport::LoopbackHttpServer;
using testsupport::ReplyScript;
using testsupport::ScriptedProvider;

// Without a line end, find gives npos and the whole text comes back, so an empty or cut-off
// request shows up as a failed comparison in the test.
std::string RequestLine(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// Waits until the server saw n connections; then returns the request line of connection i.
std::string NthRequest(const LoopbackHttpServer& server, size_t i) {
  server.WaitForConnections(i + 1, 3000);
  // A connection can be counted before its request has fully arrived, so this polls for the empty
  // line, up to 300 times 10 ms. On a time-out the text received so far is used.
  for (int k = 0; k < 300 && server.Received(i).find("\r\n\r\n") == std::string::npos; ++k)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return RequestLine(server.Received(i));
}

TEST(Halocam, CameraNumbers) {
  struct Case { int view; uint16_t width; uint16_t channel; int n; };
  // In view 1 the number is a base for the width plus the channel: 640 starts at 0, 320 at 8 (8 +
  // 3 = 11), 1024 and 2144 share 18, and 160 and 3 share 14. Channels 4 and 0xffff give -1 there,
  // whereas view 2 has a number of its own for 0xffff. The unknown view 3 gives -1.
  const Case cases[] = {
      {1, 640, 2, 2},    {1, 320, 3, 11},   {1, 1024, 0, 18},  {1, 2144, 3, 21}, {1, 160, 1, 15},
      {1, 640, 0xffff, -1}, {1, 640, 4, -1}, {2, 1024, 1, 23},  {2, 1024, 0, 22}, {2, 1024, 0xffff, 24},
      {2, 640, 0, 6},    {2, 640, 1, 7},    {2, 640, 0xffff, 4}, {4, 2144, 0, 13}, {4, 1424, 0, 25},
      {4, 1024, 0, 12},  {4, 640, 0, 26},   {4, 160, 0, 27},   {3, 640, 0, -1},  {1, 3, 0, 14},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CGrandeyeCamera::CameraNumber(c.view, c.width, c.channel), c.n)
        << "view " << c.view << " width " << c.width << " channel " << c.channel;
}

class HalocamTest : public ::testing::Test {
 protected:
  // The provider is installed before the device is created, so the device never runs here without
  // one. The device gets the loopback server's port as its HTTP port.
  void SetUp() override {
    provider.Install(&SetProtInt);
    dev = static_cast<CGrandeyeCamera*>(createDevice_0(3, "admin", "pw", server.Port(), "127.0.0.1"));
    dev->m_motionThreadEnabled = false;  // the tests drive the polls themselves
  }
  // gtest calls TearDown before it destroys the fixture's members, so the device ends while the
  // server and the provider still exist.
  void TearDown() override { Quit(dev); }
  // Stream 0 as the host would configure it.
  void Configure(const char* transport, const char* resolution = "640x480", int view = 1) {
    dev->SetCodec(CODEC_JPEG, 0);
    dev->SetProtocol(transport, 0);
    dev->SetResolution(resolution, 0);
    dev->SetAddInfo(view, 0);
    // With the default view 1 and width 640, channel 1 gives camera number 0 + 1 = 1. The stream
    // URLs and the pan, tilt and zoom requests expected below depend on it. The settings take
    // effect with the UpdateData that the tests call afterwards.
    dev->SetVideoChannel(1, 0);
  }
  // gtest builds a new fixture for each test, so connection numbers start at 0 in each of them.
  LoopbackHttpServer server;
  ScriptedProvider provider;
  CGrandeyeCamera* dev = nullptr;
};

// No stream has been set up here, so the requests carry camera=0. Preset 0 goes out as num=1 and
// preset 9 as num=10.
TEST_F(HalocamTest, PresetsSendTheNumberPlusOne) {
  EXPECT_EQ(dev->GoToPreset(0), 0);
  EXPECT_EQ(NthRequest(server, 0), "GET /presets/viewpreset.cgi?camera=0&num=1 HTTP/1.0");
  EXPECT_EQ(dev->SavePreset(9), 0);
  EXPECT_EQ(NthRequest(server, 1), "GET /admin/setpreset.cgi?camera=0&num=10&used=1 HTTP/1.0");
}

TEST_F(HalocamTest, FailedRequestsAnswerCommunicationError) {
  // A second device with an unreachable port leaves the fixture's own device alone. TearDown does
  // not know it, so the test must call Quit for it.
  CGrandeyeCamera* lost = static_cast<CGrandeyeCamera*>(createDevice_0(4, "a", "b", 1, "127.0.0.1"));
  EXPECT_EQ(lost->GoToPreset(0), CAMERR_COMMUNICATION_ERROR);  // nothing listens on port 1
  Quit(lost);
}

TEST_F(HalocamTest, MountingTypeIsSentInThePanoramicViewOnly) {
  server.SetReply(ReplyScript().Send("HTTP/1.0 200 OK\r\n\r\nOK").Close());
  EXPECT_EQ(dev->SetMountingType(2), 0);  // Normal view (addInfo 1): stored only
  EXPECT_EQ(GetMountingType(dev), 2);
  EXPECT_EQ(server.ConnectionCount(), 0u);
  dev->SetAddInfo(2, 0);
  // The value 2 was already stored by the first call, yet it is sent now: the view decides about
  // sending, not whether the value changed. Type 2 goes out as mounttype=0, type 1 as mounttype=1.
  EXPECT_EQ(dev->SetMountingType(2), 0);
  EXPECT_EQ(NthRequest(server, 0), "GET /admin/setparam.cgi?mounttype=0 HTTP/1.0");
  EXPECT_EQ(dev->SetMountingType(1), 0);
  EXPECT_EQ(NthRequest(server, 1), "GET /admin/setparam.cgi?mounttype=1 HTTP/1.0");
}

TEST_F(HalocamTest, StreamSetupBuildsTheWebBasedModule) {
  Configure("Motion Jpeg");
  // The video port reaches the module as a separate argument. The expected URL stays without a
  // port, although the HTTP server listens on a different one.
  dev->SetVideoPort(8081, 0);
  EXPECT_EQ(UpdateData(dev), 0);
  auto m = provider.LiveModuleForChannel(0);
  ASSERT_NE(m, nullptr);
  // "Web based" is the module's name here, even though the transport is "Motion Jpeg". Further
  // down the same text is used as a transport, where it selects the snapshot URL and snapshot
  // mode.
  EXPECT_EQ(m->name, "Web based");
  EXPECT_EQ(m->url, "http://127.0.0.1/mjpg/video.cgi?camera=1");
  EXPECT_EQ(m->port, 8081);
  EXPECT_EQ(m->snapshotMode, 0);
  EXPECT_EQ(m->flags, 0);
  EXPECT_EQ(m->user, "admin");
  // The continuous stream hands its frames to a function of the plug-in, with the device as
  // context. The snapshot form below passes null for both.
  EXPECT_NE(m->frameFunc, nullptr);
  EXPECT_EQ(m->context, dev);
  EXPECT_EQ(dev->m_cameraNumber.load(), 1);

  // Unchanged settings: no new module, same camera number.
  const size_t modules = provider.Modules().size();
  UpdateData(dev);
  EXPECT_EQ(provider.Modules().size(), modules);

  Configure("Web based");  // single pictures
  UpdateData(dev);
  m = provider.LiveModuleForChannel(0);
  EXPECT_EQ(m->url, "http://127.0.0.1/mjpg/snapshot.cgi?camera=1");
  EXPECT_EQ(m->snapshotMode, 1);
  EXPECT_EQ(m->frameFunc, nullptr);
  EXPECT_EQ(m->context, nullptr);

  // An H.264 or RTSP stream 0 is not this model's: nothing is set up.
  dev->SetCodec(CODEC_H264, 0);
  // Changing the view makes the check meaningful: none of the view 4 entries in the number table
  // gives 1, so a number still at 1 points to a skipped setup and not to the same result computed
  // again.
  dev->SetAddInfo(4, 0);
  UpdateData(dev);
  EXPECT_EQ(dev->m_cameraNumber.load(), 1);
  dev->SetCodec(CODEC_JPEG, 0);
  dev->SetProtocol("RTSP", 0);
  UpdateData(dev);
  EXPECT_EQ(dev->m_cameraNumber.load(), 1);
}

// A host thread changes the video channel while UpdateData builds the module (here
// from within the host's create call): the module has the old camera number, and
// the change is built by the next UpdateData.
TEST_F(HalocamTest, VideoChannelChangedDuringTheSetUpIsBuiltNextTime) {
  Configure("Motion Jpeg");
  provider.OnCreate([this](testsupport::ScriptedModule&) { dev->SetVideoChannel(2, 0); });
  UpdateData(dev);
  provider.OnCreate(nullptr);
  EXPECT_EQ(provider.LiveModuleForChannel(0)->url, "http://127.0.0.1/mjpg/video.cgi?camera=1");
  UpdateData(dev);
  EXPECT_EQ(provider.LiveModuleForChannel(0)->url, "http://127.0.0.1/mjpg/video.cgi?camera=2");
  EXPECT_EQ(dev->m_cameraNumber.load(), 2);
}

// PanTilt and Zoom store what is wanted, and a worker that runs between Connect and Disconnect
// sends it again and again. That is why the test searches a range of requests instead of expecting
// one at a fixed place.
TEST_F(HalocamTest, WorkerSendsPanTiltThenZoomWhileConnected) {
  Configure("Motion Jpeg");
  UpdateData(dev);
  dev->PanTilt(11, 0);
  EXPECT_EQ(server.ConnectionCount(), 0u);  // not connected yet: nothing sent
  ASSERT_EQ(Connect(dev, 0), 0);
  EXPECT_EQ(NthRequest(server, 0), "GET /com/ptz.cgi?camera=1&rtilt=0.0&rpan=-2.0 HTTP/1.0");
  dev->PanTilt(0, 40);
  dev->Zoom(6, 50);
  // Tilt first while it is set; zoom only once pan and tilt are both 0.
  bool sawTilt = false;
  // The worker may repeat the old pan request several times before it picks up the new values, so
  // up to 39 further requests are examined.
  for (size_t i = 1; i < 40 && !sawTilt; ++i)
    sawTilt = NthRequest(server, i) == "GET /com/ptz.cgi?camera=1&rtilt=2.0&rpan=0.0 HTTP/1.0";
  EXPECT_TRUE(sawTilt);
  dev->PanTilt(0, 0);
  bool sawZoom = false;
  // Starting at the current count leaves out the requests that were made before pan and tilt went
  // back to 0.
  for (size_t i = server.ConnectionCount(); i < server.ConnectionCount() + 40 && !sawZoom; ++i)
    sawZoom = NthRequest(server, i) == "GET /com/ptz.cgi?camera=1&rzoom=-100 HTTP/1.0";
  EXPECT_TRUE(sawZoom);
  dev->Stop();
  // A request already under way may still arrive after Stop, so the count is taken once 250 ms
  // have passed. It must then hold still for another 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  const size_t afterStop = server.ConnectionCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(server.ConnectionCount(), afterStop);  // Stop: nothing more is sent
  EXPECT_EQ(Disconnect(dev, 0), 0);
  // The flag is already false when Disconnect returns, so a caller need not wait for the worker
  // itself.
  EXPECT_FALSE(dev->m_ptzRunning.load());
}

TEST_F(HalocamTest, PanTiltAndZoomSteps) {
  struct Case { int pan, tilt; const char* line; };
  // Pan changes its sign on the way out and tilt keeps it: pan -11 becomes rpan=2.0, tilt -11
  // becomes rtilt=-2.0. A pan of 10 still counts as no movement.
  const Case cases[] = {
      {-11, 0, "GET /com/ptz.cgi?camera=0&rtilt=0.0&rpan=2.0 HTTP/1.0"},
      {10, 0, "GET /com/ptz.cgi?camera=0&rtilt=0.0&rpan=0.0 HTTP/1.0"},
      {0, -11, "GET /com/ptz.cgi?camera=0&rtilt=-2.0&rpan=0.0 HTTP/1.0"},
  };
  // One index runs through both loops, because each send makes a new connection and the server
  // keeps counting. These direct calls need neither Connect nor the worker.
  size_t i = 0;
  for (const auto& c : cases) {
    dev->SendPanTilt(c.pan, c.tilt);
    EXPECT_EQ(NthRequest(server, i++), c.line);
  }
  struct Zoom { int zoom; const char* line; };
  // Zoom changes its sign too, and 1 is still treated as standing still: -2 gives rzoom=100, 2
  // gives rzoom=-100.
  const Zoom zooms[] = {{1, "GET /com/ptz.cgi?camera=0&rzoom=0 HTTP/1.0"},
                        {-2, "GET /com/ptz.cgi?camera=0&rzoom=100 HTTP/1.0"},
                        {2, "GET /com/ptz.cgi?camera=0&rzoom=-100 HTTP/1.0"}};
  for (const auto& z : zooms) {
    dev->SendZoom(z.zoom);
    EXPECT_EQ(NthRequest(server, i++), z.line);
  }
}

TEST_F(HalocamTest, MotionPollKeepsItsConnectionAndDrivesAlarmZero) {
  // The pauses keep the three texts apart, so that each poll reads one piece. The header is sent
  // once, with the first piece.
  server.SetReply(ReplyScript()
                      .Send("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nalarm=0 alarm=1\n")
                      .Pause(300)
                      .Send("alarm=0\n")
                      .Pause(300)
                      .Send("nothing here\n"));
  dev->RefreshMotionAlarms();
  CVQ_PluginAlarms::VQAlarmsInfo info;
  ASSERT_TRUE(dev->GetAlarm(0, info));
  EXPECT_EQ(info.name, "Motion area 0");
  EXPECT_EQ(dev->PollMotion(), 0);
  ASSERT_TRUE(dev->GetAlarm(0, info));
  EXPECT_EQ(info.state, 1);  // a piece holding both texts that ends on
  EXPECT_NE(dev->m_motionSocket, -1);
  EXPECT_EQ(dev->PollMotion(), 0);  // next piece on the same connection
  ASSERT_TRUE(dev->GetAlarm(0, info));
  EXPECT_EQ(info.state, 0);
  // A piece with neither text is no failure and leaves the alarm at its last state.
  EXPECT_EQ(dev->PollMotion(), 0);
  ASSERT_TRUE(dev->GetAlarm(0, info));
  EXPECT_EQ(info.state, 0);
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_EQ(RequestLine(server.Received(0)), "GET /io/motiondata.cgi HTTP/1.0");
}

TEST_F(HalocamTest, APieceWithBothStatesReportsTheMotionThenItsLastState) {
  struct Changes {
    std::vector<int> states;  // alarm 0's changes as the host sees them
    // The host interface takes a plain function pointer, so the recorder arrives as ctx2, the last
    // argument given to SetAlarmClbk. Changes of other alarms are ignored.
    static int State(void* ctx2, int state, int id, int, int, int, const char*, void*) {
      if (id == 0) static_cast<Changes*>(ctx2)->states.push_back(state);
      return 0;
    }
  } changes;
  dev->SetAlarmClbk(nullptr, &Changes::State, nullptr, &changes);
  SetCapabilities(0, 0x1, 0, dev);  // the motion level goes into alarm 0
  dev->RefreshMotionAlarms();
  struct Case {
    const char* piece;
    std::vector<int> states;
    int level;  // alarm 0's level afterwards
  };
  // Each case starts with the alarm off. Repeated switching within one piece collapses to a single
  // on and off, as in the second case. A leading alarm=0 changes nothing and so reports nothing,
  // which leaves {1} for the third.
  const Case cases[] = {
      {"alarm=1\nalarm=0\n", {1, 0}, 0},
      {"alarm=1 alarm=0 alarm=1 alarm=0\n", {1, 0}, 0},
      {"alarm=0\nalarm=1\n", {1}, 100},
      {"alarm=0\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.piece);
    // The alarm is switched off before the record is cleared, so a change reported by this reset
    // does not count for the case.
    dev->SetAlarmState(0, 0, 0, 0, nullptr);
    changes.states.clear();
    server.SetReply(ReplyScript().Send(std::string("HTTP/1.0 200 OK\r\n\r\n") + c.piece));
    EXPECT_EQ(dev->PollMotion(), 0);
    ::close(dev->m_motionSocket);  // the next case opens a new connection
    // The value -1 means no connection. Without it the next poll would go on reading from the
    // closed descriptor instead of fetching the new reply.
    dev->m_motionSocket = -1;
    EXPECT_EQ(changes.states, c.states);
    CVQ_PluginAlarms::VQAlarmsInfo info;
    ASSERT_TRUE(dev->GetAlarm(0, info));
    EXPECT_EQ(info.level, c.level);
  }
}

TEST_F(HalocamTest, MotionPollDropsAFailedConnection) {
  // The reply holds a header and no alarm text. The first poll accepts that as success, and the
  // close 50 ms later is left for the second poll to find.
  server.SetReply(ReplyScript().Send("HTTP/1.0 200 OK\r\n\r\n").Pause(50).Close());
  EXPECT_EQ(dev->PollMotion(), 0);
  EXPECT_NE(dev->m_motionSocket, -1);
  // The camera closed: the next poll reads nothing, fails, and drops the connection.
  EXPECT_EQ(dev->PollMotion(), CAMERR_COMMUNICATION_ERROR);
  EXPECT_EQ(dev->m_motionSocket, -1);
  // The poll after that asks again on a new connection.
  EXPECT_EQ(dev->PollMotion(), 0);
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST_F(HalocamTest, ExportDisconnectTellsTheModuleThreeTimes) {
  Configure("Motion Jpeg");
  UpdateData(dev);
  ASSERT_EQ(Connect(dev, 0), 0);
  const int serial = provider.LiveModuleForChannel(0)->serial;
  // The record is cleared after Connect, so the comparison covers the calls made by Disconnect and
  // not those of the setup.
  provider.ClearCalls();
  EXPECT_EQ(Disconnect(dev, 0), 0);
  const std::string s = std::to_string(serial);
  const std::vector<std::string> expected = {"SetToDisconnect " + s, "SetToDisconnect " + s,
                                             "SetToDisconnect " + s, "Disconnect " + s};
  std::vector<std::string> calls;
  for (const auto& c : provider.Calls())
    if (c.rfind("IsConnected", 0) != 0) calls.push_back(c);  // the worker's own questions
  EXPECT_EQ(calls, expected);
}

// Host threads change stream 0's settings while another runs UpdateData, the
// device's address resolves anew under the device lock as Connect does it, and
// a third builds camera URLs and reads the settings back (ThreadSanitizer
// checks the accesses). The settings left at the end are the ones set up.
TEST_F(HalocamTest, SettingsChangeWhileUpdateDataAndUrlBuildingReadThem) {
  server.SetReply(ReplyScript().Send("HTTP/1.0 200 OK\r\n\r\n").Close());
  constexpr int kRounds = 200;
  std::atomic<bool> settingDone{false};
  std::thread setter([&] {
    static const char* const kTransports[] = {"Motion Jpeg", "Web based", "RTSP/RTP over HTTP transport"};
    static const char* const kSizes[] = {"640x480", "320x240", "1920x1080"};
    // The cycles of 4 codecs and 3 transports have no common factor, so each transport meets both
    // codecs. The URL changes its length from round to round, between 40 and 69 characters.
    for (int i = 0; i < kRounds; ++i) {
      dev->SetCodec(i % 4 == 3 ? CODEC_H264 : CODEC_JPEG, 0);
      dev->SetProtocol(kTransports[i % 3], 0);
      dev->SetResolution(kSizes[i % 3], 0);
      dev->SetAddInfo(1 + i % 2, 0);
      dev->SetUrl(std::string(40 + i % 30, 'u').c_str(), 0);
      dev->SetVideoPort(static_cast<uint16_t>(8000 + i), 0);
    }
    Configure("Motion Jpeg", "320x240", 1);  // the final settings
    dev->SetVideoPort(8081, 0);
    // Set last, so the updater keeps running while the final settings are written. It may stop
    // before it has applied them, hence the UpdateData after the joins.
    settingDone = true;
  });
  std::thread updater([&] {
    while (!settingDone) UpdateData(dev);
  });
  std::thread resolver([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The address is written directly, so the lock must cover the write, the resolving and the
      // update that follows.
      std::lock_guard<std::mutex> lock(dev->m_deviceMutex);
      dev->m_address = i % 2 ? "127.0.0.2" : "127.0.0.1";
      if (dev->ResolveAddress()) dev->UpdateData();
    }
    std::lock_guard<std::mutex> lock(dev->m_deviceMutex);
    dev->m_address = "127.0.0.1";
    if (dev->ResolveAddress()) dev->UpdateData();
  });
  std::thread reader([&] {
    int sum = 0;
    // Fewer rounds than in the other threads, because each one waits for an HTTP request. The sum
    // uses the values read back and must end above 0.
    for (int i = 0; i < kRounds / 4; ++i) {
      dev->GoToPreset(i);  // a URL from the address text
      sum += GetWidth(0, dev) + GetCodec(0, dev) + GetAddInfo(0, dev) + dev->GetVideoPort(0);
      sum += GetProtocol(0, dev) != nullptr && GetIPAddr(dev) != nullptr;
    }
    EXPECT_GT(sum, 0);
  });
  setter.join();
  updater.join();
  resolver.join();
  reader.join();

  UpdateData(dev);
  auto m = provider.LiveModuleForChannel(0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->url, "http://127.0.0.1/mjpg/video.cgi?camera=9");  // 320 wide, video channel 1
  EXPECT_EQ(m->port, 8081);
  EXPECT_STREQ(GetIPAddr(dev), "127.0.0.1");
  EXPECT_STREQ(GetProtocol(0, dev), "Motion Jpeg");
  EXPECT_EQ(GetWidth(0, dev), 320);
}

}  // namespace

TEST(HalocamPort, CgiUrlsCarryNoPortWhenItIsZero) {
  std::unique_ptr<LoopbackHttpServer> server;
  try {
    server = std::make_unique<LoopbackHttpServer>("127.0.0.9", 80);
  } catch (const std::exception& e) {
    FAIL() << "cannot listen on port 80 of 127.0.0.9: " << e.what();
  }
  auto* dev = static_cast<CGrandeyeCamera*>(createDevice_0(1, "u", "p", 0, "127.0.0.9"));
  EXPECT_EQ(dev->GoToPreset(2), 0);  // the default port 80
  ASSERT_TRUE(server->WaitForConnections(1, 3000));
  Quit(dev);
}

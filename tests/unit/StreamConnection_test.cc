// Stream settings, module wrapper, UpdateData and connection, against the
// scripted host provider.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "framework/NetworkCamera.h"
#include "tests/support/ScriptedProvider.h"

extern "C" {
// C linkage keeps parameter types out of the symbol, so a declaration here that no longer matches
// its definition would still link. Keep these in step by hand.
void SetProtInt(void*, GetProtIntFunc, ReleaseProtIntFunc);
int Connect(void*, unsigned);
int Disconnect(void*, unsigned);
int DeviceSetToDisconnect(void*);
int UpdateData(void*);
int IsCamConnected(void*);
int SendMsg(int, int, int, int, int, void*);
void Quit(void*);
}

namespace {

using testsupport::ScriptedProvider;

// Each test gets a fresh camera served by a fresh scripted provider, which logs the calls it
// receives as text and numbers its module instances from 1 in order of creation. A test that calls
// Quit on dev itself must then null the pointer, or TearDown would quit the same camera again.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider.Install(&SetProtInt);
    dev = new CNetworkCamera(1, "u", "p", 80, "127.0.0.1");
    dev->m_motionThreadEnabled = false;  // housekeeping is tested on its own
  }
  void TearDown() override {
    if (dev != nullptr) Quit(dev);
  }
  // Creates a module for a channel as a model's stream set-up would.
  void AddModule(unsigned channel, const char* name = "RTSP") {
    auto* w = CVQ_CommProtWrap::Create(name, 0x0100007f, 3, "u", "p", "rtsp://x/", 554, 0,
                                       &CNetworkCamera::OnWebFrame, int(channel), dev);
    // A failed assertion here leaves only this helper, so the calling test would carry on without
    // the module.
    ASSERT_NE(w, nullptr);
    // The shared_ptr takes over the raw pointer from Create. A module already on the channel is
    // let go at this point, after the new one exists.
    dev->SetProtocolOf(channel, std::shared_ptr<IVQ_CommProtocol>(w));
  }
  // Members are destroyed after TearDown, so the provider is still there to take the calls Quit
  // makes.
  ScriptedProvider provider;
  CNetworkCamera* dev = nullptr;
};

TEST_F(StreamTest, ResolutionTexts) {
  struct Case { const char* text; int w, h; };
  // The words are case-sensitive, and so is the "x" between the numbers. Sizes keep their low 16
  // bits: 70000 becomes 4464 and -1 becomes 65535.
  const Case cases[] = {{"1920x1080", 1920, 1080}, {"1920X1080", 0, 0}, {"x720", 0, 720}, {"Full", 3, 3},
                        {"High", 3, 3},           {"Half", 1, 1},      {"Low", 2, 2},    {"high", 0, 0},
                        {" 640x 480", 640, 480},  {"70000x-1", 70000 & 0xffff, 0xffff}};
  // All cases write to the same stream, so "high" giving 0 by 0 straight after "Low" gave 2 by 2
  // shows that an unknown text overwrites the old size.
  for (const auto& c : cases) {
    EXPECT_EQ(dev->SetResolution(c.text, 0), 0);
    EXPECT_EQ(dev->m_streams[0].width, c.w) << c.text;
    EXPECT_EQ(dev->m_streams[0].height, c.h) << c.text;
  }
  EXPECT_EQ(dev->SetResolution("Full", 4), 1);
  EXPECT_EQ(dev->SetCodec(6, 9), 0);
  EXPECT_EQ(dev->SetAddInfo(3, 4), 1);
}

TEST_F(StreamTest, AudioChannelAnswersOneOnlyForRtspFamilyModules) {
  EXPECT_EQ(dev->SetAudioChannel(nullptr, 1), 0);  // none -> none
  EXPECT_EQ(dev->SetAudioChannel("1", 1), 0);      // no module at all
  EXPECT_EQ(dev->SetAudioChannel("1", 1), 0);      // unchanged
  AddModule(0);
  // The module made as "RTSP" stays in place. Only the protocol name set here changes, and the
  // answer follows that name.
  dev->SetProtocol("Web based", 0);
  EXPECT_EQ(dev->SetAudioChannel("2", 1), 0);
  dev->SetProtocol("RTP_TCP", 0);
  EXPECT_EQ(dev->SetAudioChannel("3", 1), 1);
  EXPECT_EQ(dev->SetAudioChannel("3", 0), 1);  // disabled: none, a change
  EXPECT_EQ(dev->m_audioChannel.load(), 0xffff);
}

TEST_F(StreamTest, CreateWithUnknownNameCallsGetOnly) {
  auto* w = CVQ_CommProtWrap::Create("Carrier pigeon", 0, 0, "", "", "", 0, 0, nullptr, 0, nullptr);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(provider.Calls(), std::vector<std::string>{"get Carrier pigeon"});
}

TEST_F(StreamTest, ReplacingAModuleCreatesTheNewOneFirst) {
  AddModule(1);
  AddModule(1, "Web based");
  // Create runs before SetProtocolOf drops the old module, so two instances exist for a moment.
  // The old instance is destroyed before its protocol is released.
  const std::vector<std::string> expected = {"get RTSP",        "CreateInstance 1", "get Web based",
                                             "CreateInstance 2", "DestroyInstance 1", "release RTSP"};
  EXPECT_EQ(provider.Calls(), expected);
  auto m = provider.Module(2);
  EXPECT_EQ(m->url, "rtsp://x/");
  EXPECT_EQ(m->port, 554);
  EXPECT_EQ(m->flags, 3);
  EXPECT_EQ(m->channel, 1);
  EXPECT_EQ(m->context, dev);
}

TEST_F(StreamTest, UpdateDataRegistersNineTimesPerModuleAndCommits) {
  // The result is not checked here, only that a camera without modules makes no provider calls.
  UpdateData(dev);  // no modules: nothing registered
  EXPECT_TRUE(provider.Calls().empty());
  AddModule(0);
  AddModule(2);
  dev->SetResolution("640x480", 2);
  // Set by hand so that the last check proves UpdateData clears it.
  dev->m_streamsDirty = true;
  provider.ClearCalls();
  EXPECT_EQ(UpdateData(dev), 0);
  const char* kOrder[] = {"SetVideoClbk", "SetAudioClbk", "SetAlarmClbk", "SetSpareClbk", "SetAuxClbk",
                          "SetDomeDataClbk", "SetMetaDataClbk", "SetConfigChangedClbk", "SetErrorLogClbk"};
  std::vector<std::string> expected;
  // Modules are served in channel order, and one gets all nine registrations before the next
  // begins: serial 1 on channel 0, then serial 2 on channel 2.
  for (int serial : {1, 2})
    for (const char* n : kOrder) expected.push_back(std::string(n) + " " + std::to_string(serial));
  EXPECT_EQ(provider.Calls(), expected);
  EXPECT_EQ(dev->m_prevStreams[2].width, 640);
  EXPECT_EQ(dev->m_prevAudioChannel, 65535);
  EXPECT_FALSE(dev->m_streamsDirty);
}

TEST_F(StreamTest, ConnectMarksChannelsAndPassesModuleResults) {
  EXPECT_EQ(Connect(dev, 4), 1);
  AddModule(0);
  AddModule(1);
  provider.Module(1)->connectResult = 20;
  provider.Module(2)->connectResult = 9;
  // The mask holds one bit per channel. Channel 0 sets bit 0, giving 1; the result 9 on channel 1
  // leaves it at 1; channel 3 adds 8, giving 9.
  EXPECT_EQ(Connect(dev, 0), 20);  // connected without audio
  EXPECT_EQ(dev->m_connectedMask.load(), 1u);
  EXPECT_EQ(Connect(dev, 1), 9);  // failed: not marked
  EXPECT_EQ(dev->m_connectedMask.load(), 1u);
  EXPECT_EQ(Connect(dev, 3), 0);  // no module: counts as connected
  EXPECT_EQ(dev->m_connectedMask.load(), 9u);
  EXPECT_EQ(IsCamConnected(dev), 1);
}

TEST_F(StreamTest, ChannelWithoutModuleIsNotCamConnected) {
  EXPECT_EQ(Connect(dev, 2), 0);
  // The accepted Connect is not enough: with no module behind the channel, the camera does not
  // count as connected.
  EXPECT_EQ(IsCamConnected(dev), 0);
}

TEST_F(StreamTest, DisconnectTellsTheModuleTwiceThenDisconnectsOnce) {
  AddModule(0);
  Connect(dev, 0);
  provider.ClearCalls();
  provider.Module(1)->disconnectResult = 7;
  // The first SetToDisconnect goes out before the device lock is taken, the second only once it is
  // held, followed by the real Disconnect. The module's own result is passed back.
  EXPECT_EQ(Disconnect(dev, 0), 7);
  const std::vector<std::string> expected = {"SetToDisconnect 1", "SetToDisconnect 1", "Disconnect 1"};
  EXPECT_EQ(provider.Calls(), expected);
  EXPECT_EQ(dev->m_connectedMask.load(), 0u);  // unmarked although the module failed
  EXPECT_EQ(Disconnect(dev, 4), 1);
  EXPECT_EQ(DeviceSetToDisconnect(dev), 4);
}

TEST_F(StreamTest, SendMsgGoesToTheFirstConnectedModule) {
  EXPECT_EQ(SendMsg(1, 2, 0, 0, 0, dev), 0);
  AddModule(0);
  AddModule(1);
  provider.Module(1)->sendMsgResult = 5;
  Connect(dev, 0);
  Connect(dev, 1);
  provider.ClearCalls();
  EXPECT_EQ(SendMsg(3, 4, 0, 0, 0, dev), 5);
  EXPECT_EQ(provider.CountCalls("SendMsg 1 3 4"), 1u);
  EXPECT_EQ(provider.CountCalls("SendMsg 2"), 0u);
}

TEST_F(StreamTest, ApplyCertificateHandsTheTextToEveryModule) {
  // Channels 1 and 2 stay empty, so the walk over the channels has to step across a gap to reach
  // serial 2.
  AddModule(0);
  AddModule(3);
  dev->ApplyCertificate();
  EXPECT_EQ(provider.CountCalls("SetSecureConn"), 2u);
  EXPECT_EQ(provider.Module(2)->Snapshot().certificate, "");
}

TEST_F(StreamTest, QuitDisconnectsAndReleasesEveryModule) {
  AddModule(0);
  AddModule(1, "Web based");
  Connect(dev, 0);
  Connect(dev, 1);
  Quit(dev);
  dev = nullptr;
  EXPECT_EQ(provider.CountCalls("Disconnect "), 2u);
  EXPECT_EQ(provider.CountCalls("DestroyInstance"), 2u);
  EXPECT_EQ(provider.CountCalls("release RTSP"), 1u);
  EXPECT_EQ(provider.CountCalls("release Web based"), 1u);
}

// A host that hands over a new provider may free the old one's context: a module
// made under the old provider is released through the one current at its end.
TEST_F(StreamTest, ModuleIsReleasedThroughTheProviderCurrentAtItsEnd) {
  AddModule(0);
  ScriptedProvider replacement;
  // The provider is swapped while the module is still alive, so its creation and its release go to
  // different providers.
  replacement.Install(&SetProtInt);
  Quit(dev);
  dev = nullptr;
  EXPECT_EQ(provider.CountCalls("DestroyInstance 1"), 1u);  // the instance belongs to the old one's table
  EXPECT_EQ(provider.CountCalls("release"), 0u);
  EXPECT_EQ(replacement.Calls(), std::vector<std::string>{"release RTSP"});
  provider.Install(&SetProtInt);  // the replacement goes before the fixture's provider
}

// Disconnect reaches the module's SetToDisconnect at once even while another
// host thread is inside Connect holding the device lock.
TEST_F(StreamTest, DisconnectDuringConnectStopsTheModuleAtOnce) {
  AddModule(0);
  // A local class cannot use the automatic variables of its enclosing function, so the override
  // reaches the promise and the future through static pointers. They are valid only while this
  // test runs.
  static std::promise<void>* entered;
  static std::shared_future<void>* release;
  std::promise<void> enteredP;
  std::promise<void> releaseP;
  std::shared_future<void> releaseF = releaseP.get_future().share();
  entered = &enteredP;
  release = &releaseF;
  struct Blocking : CNetworkCamera {
    using CNetworkCamera::CNetworkCamera;
    // Runs with the device lock already held by the calling entry point. A second call would
    // throw, since a promise can be set only once.
    int Connect(unsigned ch) override {
      entered->set_value();
      release->wait();
      return CNetworkCamera::Connect(ch);
    }
  };
  auto* blocking = new Blocking(2, "u", "p", 80, "127.0.0.1");
  blocking->m_motionThreadEnabled = false;
  auto* w = CVQ_CommProtWrap::Create("RTSP", 0, 0, "", "", "", 0, 0, nullptr, 0, blocking);
  blocking->SetProtocolOf(0, std::shared_ptr<IVQ_CommProtocol>(w));
  // The fixture's camera already owns serial 1, so the serial is looked up from the newest module.
  const int serial = provider.Modules().back()->serial;
  auto connecting = std::async(std::launch::async, [&] { return Connect(blocking, 0); });
  // Disconnect must not start until Connect is known to be inside the lock, or the test would
  // prove nothing.
  enteredP.get_future().wait();
  auto disconnecting = std::async(std::launch::async, [&] { return Disconnect(blocking, 0); });
  // The deadline turns a missing call into a failed check below instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (provider.CountCalls("SetToDisconnect " + std::to_string(serial)) == 0 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Exactly one, because the second call has to wait for the lock.
  EXPECT_EQ(provider.CountCalls("SetToDisconnect " + std::to_string(serial)), 1u);
  EXPECT_EQ(disconnecting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << "Disconnect did not wait for the device lock";
  // Must come before the two get calls, since both threads are stuck until Connect is let go.
  releaseP.set_value();
  connecting.get();
  disconnecting.get();
  // TearDown quits only dev, so this camera is ended here, after both threads have finished with
  // it.
  Quit(blocking);
}

}  // namespace

// Connect and disconnect of an Evolution-family camera against a loopback camera
// and the scripted host provider: identification, stream set-up, metadata
// switch-on, and what a failure leaves behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>

#include "grandeye/GeyeEvoMiniCam.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/ScriptedProvider.h"

extern "C" {
void SetProtInt(void*, GetProtIntFunc, ReleaseProtIntFunc);
void SetMetaDataClbk(MetaDataClbk, void*, void*, void*);
int Connect(void*, unsigned);
int Disconnect(void*, unsigned);
void Quit(void*);
}

namespace {

using testsupport::LoopbackHttpServer;
using testsupport::ReplyScript;
using testsupport::ScriptedProvider;

// The metadata switch-on's first request carries no port: it goes to port 80, so
// the camera lives on an address of its own.
constexpr char kCameraAddress[] = "127.0.71.1";

std::string Ok(const std::string& body) { return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + body; }

// Passing position 0 to rfind allows a match at the very start and nowhere else, so a long request
// isn't searched further.
bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Metadata tests need a host function even if it ignores the records: with none set, OnMetaData
// marks metadata active but collects nothing, and the fill checks below would fail.
int NoRecords(void*, const char*, int, int64_t, int, int, void*) { return 0; }

class EvoConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    provider.Install(&SetProtInt);
    camera.SetHandler([this](const std::string& request) { return Answer(request); });
    try {
      port80 = std::make_unique<LoopbackHttpServer>(kCameraAddress, 80);
      port80->SetReply(ReplyScript().Send(Ok("OK\n")).Close());
    } catch (const std::exception& e) {
      FAIL() << "cannot listen on port 80 of " << kCameraAddress << ": " << e.what();
    }
    dev = new CGeyeEvoMiniCam(5, "admin", "pw", camera.Port(), kCameraAddress);
    dev->m_motionThreadEnabled = false;  // housekeeping has its own tests
    SetMetaDataClbk(&NoRecords, nullptr, nullptr, dev);
  }
  void TearDown() override {
    if (dev != nullptr) Quit(dev);
  }

  // Picks the reply by path prefix, so the query string doesn't matter here and the tests check it
  // in the recorded request. The identity is copied under the lock, because a test may replace it
  // between connects.
  ReplyScript Answer(const std::string& request) {
    if (StartsWith(request, "GET /admin/getparam.cgi")) {
      std::lock_guard<std::mutex> lock(identityMutex);
      return identity;
    }
    if (StartsWith(request, "GET /admin/motionmetadata.cgi")) return ReplyScript().Send(Ok("OK\n")).Close();
    return ReplyScript().Send("HTTP/1.0 404 Not Found\r\n\r\n").Close();
  }
  // Requests the camera's own port received, in order.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (size_t i = 0; i < camera.ConnectionCount(); ++i) out.push_back(camera.Received(i));
    return out;
  }
  // Call this before Connect, which works from these settings. The addInfo value later decides the
  // profile requested: 2 gives Fisheye1, 3 gives Fisheye2.
  void Channel(unsigned ch, int codec, const char* transport, int addInfo) {
    dev->SetCodec(codec, ch);
    dev->SetProtocol(transport, ch);
    dev->SetAddInfo(addInfo, ch);
  }

  void SetIdentity(ReplyScript reply) {
    std::lock_guard<std::mutex> lock(identityMutex);
    identity = std::move(reply);
  }
  std::mutex identityMutex;  // the handler runs on the server's threads
  ReplyScript identity = ReplyScript().Send(Ok("cameraname=Hall\nmacaddress=00:AA\nhwmodel=EVO-05N\n")).Close();
  ScriptedProvider provider;
  // Declared after the identity and its mutex, so it is destroyed before them and its handler
  // can't read members that are already gone.
  LoopbackHttpServer camera{kCameraAddress};
  std::unique_ptr<LoopbackHttpServer> port80;
  CGeyeEvoMiniCam* dev = nullptr;
};

TEST_F(EvoConnect, FirstConnectIdentifiesBuildsStreamsAndSwitchesMetadataOn) {
  Channel(0, 6, "RTSP", 3);
  Channel(1, 6, "RTSP", 2);
  ASSERT_EQ(Connect(dev, 0), 0);
  EXPECT_EQ(dev->m_model, "Evolution 5");
  EXPECT_EQ(dev->m_metadataChannel, 0);
  // One bit per channel: channel 0 is bit 0, so the mask is 1. Channel 1 has been built but its
  // bit stays clear.
  EXPECT_EQ(dev->m_connectedMask.load(), 1u);

  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(StartsWith(requests[0], "GET /admin/getparam.cgi?")) << requests[0];
  // addInfo 3 on the metadata channel asks for the second fisheye profile; the
  // metadata requests go without credentials.
  EXPECT_TRUE(StartsWith(requests[1], "GET /admin/motionmetadata.cgi?AddMetadata=Fisheye2 HTTP/1.0\r\n"))
      << requests[1];
  EXPECT_EQ(requests[1].find("Authorization:"), std::string::npos);
  ASSERT_EQ(port80->ConnectionCount(), 1u);
  EXPECT_TRUE(StartsWith(port80->Received(0), "GET /analytics/setanalyticsconfig.cgi?motionmode=2 HTTP/1.0\r\n"));
  EXPECT_EQ(port80->Received(0).find("Authorization:"), std::string::npos);

  // Both channels were built; only channel 0's module is connected.
  EXPECT_EQ(provider.CountCalls("CreateInstance"), 2u);
  EXPECT_EQ(provider.CountCalls("Connect"), 1u);
  EXPECT_EQ(provider.LiveModuleForChannel(0)->flags, 0x2020);

  // A second channel uses the modules already built: no new identification.
  ASSERT_EQ(Connect(dev, 1), 0);
  // Still the two requests of the first connect: one identification and one metadata switch-on.
  EXPECT_EQ(camera.ConnectionCount(), 2u);
  EXPECT_EQ(provider.CountCalls("CreateInstance"), 2u);
}

TEST_F(EvoConnect, MainStreamAsMetadataChannelAsksForProfileOne) {
  Channel(0, 6, "RTSP", 2);
  ASSERT_EQ(Connect(dev, 0), 0);
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(StartsWith(requests[1], "GET /admin/motionmetadata.cgi?AddMetadata=Fisheye1 HTTP/1.0\r\n"));
}

// The same device goes through the three failures in turn, so each one must leave it ready to
// identify again on the next Connect.
TEST_F(EvoConnect, FailedIdentificationConnectsNothing) {
  struct Case {
    ReplyScript reply;
    int result;
  };
  // No answer gives 7, a refusal 11, and an answer without a model 5. The 401 reply carries a
  // valid hwmodel line to show that the refusal wins over it.
  const Case cases[] = {
      {ReplyScript().Close(), 7},
      {ReplyScript().Send("HTTP/1.0 401 Not Authorized\r\n\r\n401 Not Authorized\nhwmodel=EVO-05N\n").Close(), 11},
      {ReplyScript().Send(Ok("garbage")).Close(), 5},
  };
  Channel(0, 6, "RTSP", 2);
  for (const Case& c : cases) {
    SetIdentity(c.reply);
    EXPECT_EQ(Connect(dev, 0), c.result);
    EXPECT_EQ(dev->m_connectedMask.load(), 0u);
    // Channel 0 was given RTSP above, yet it reports no protocol after a failed connect.
    EXPECT_EQ(dev->ProtocolOf(0), nullptr);
    EXPECT_TRUE(dev->m_model.empty());
  }
  EXPECT_EQ(provider.CountCalls("CreateInstance"), 0u);
  EXPECT_EQ(port80->ConnectionCount(), 0u);
}

TEST_F(EvoConnect, AFailedSwitchOnStillConnectsTheChannel) {
  port80.reset();  // nothing answers on port 80
  Channel(0, 6, "RTSP", 2);
  EXPECT_EQ(Connect(dev, 0), 0);
  EXPECT_EQ(dev->m_connectedMask.load(), 1u);
  // The one connection is the identification. The port 80 request goes first, and its failure
  // keeps the motionmetadata request from being sent.
  EXPECT_EQ(camera.ConnectionCount(), 1u);  // no second request after the first failed
}

TEST_F(EvoConnect, TheVideoSdpFormNeverSwitchesMetadataOn) {
  // EVO-12N is classified as Evolution 12, unlike the fixture's default EVO-05N, which gives
  // Evolution 5.
  SetIdentity(ReplyScript().Send(Ok("hwmodel=EVO-12N\n")).Close());
  Channel(0, 6, "RTSP", 2);
  ASSERT_EQ(Connect(dev, 0), 0);
  EXPECT_FALSE(dev->IsMetadataChannel(0));
  EXPECT_EQ(camera.ConnectionCount(), 1u);
  EXPECT_EQ(port80->ConnectionCount(), 0u);
}

TEST_F(EvoConnect, ConnectingTheMetadataChannelDropsHeldMetadata) {
  Channel(0, 6, "RTSP", 2);
  ASSERT_EQ(Connect(dev, 0), 0);
  const std::string chunk = "<tt:MetaDataStream>";
  // Part 3 triggers a scan, which marks metadata active. The 19 bytes hold no message end, so they
  // stay in the buffer as an unfinished message.
  dev->OnMetaData(reinterpret_cast<const uint8_t*>(chunk.data()), int(chunk.size()), 0, 0, 0, 3);
  EXPECT_TRUE(dev->m_metadataActive.load());
  EXPECT_EQ(dev->m_metadataFill, chunk.size());

  EXPECT_EQ(Disconnect(dev, 0), 0);
  EXPECT_FALSE(dev->m_metadataActive.load());
  EXPECT_FALSE(dev->m_metadataObjectsActive.load());
  ASSERT_EQ(Connect(dev, 0), 0);
  // Without this reset, the leftover 19 bytes would sit in front of the new stream's first chunk.
  EXPECT_EQ(dev->m_metadataFill, 0u);
}

TEST_F(EvoConnect, TheLastDisconnectClosesTheMotionConnection) {
  Channel(0, 6, "RTSP", 2);
  Channel(1, 6, "RTSP", 3);
  ASSERT_EQ(Connect(dev, 0), 0);
  ASSERT_EQ(Connect(dev, 1), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The read end of a pipe stands in for the motion connection, giving the device a real
  // descriptor to close.
  dev->m_motionSocket = fds[0];
  EXPECT_EQ(Disconnect(dev, 0), 0);
  EXPECT_EQ(dev->m_motionSocket, fds[0]);  // channel 1 still connected
  // The mask goes from 3 to 2 on the first disconnect and to 0 here, which is when the motion
  // connection is released.
  EXPECT_EQ(Disconnect(dev, 1), 0);
  EXPECT_EQ(dev->m_motionSocket, -1);
  // The test closes just the write end, because the read end was handed to the device.
  close(fds[1]);
}

}  // namespace

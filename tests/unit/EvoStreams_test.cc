// Stream set-up of the Evolution family: which host module each channel gets,
// with which URL, port and flags, against the scripted host provider.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "grandeye/GeyeEvoMiniCam.h"
#include "tests/support/ScriptedProvider.h"

extern "C" {
void SetProtInt(void*, GetProtIntFunc, ReleaseProtIntFunc);
void SetMetaDataClbk(MetaDataClbk, void*, void*, void*);
int GetAddInfo(unsigned, void*);
void Quit(void*);
}

namespace {

using testsupport::ScriptedProvider;

// Never needs to do anything: having a metadata callback registered is what makes the set-up ask
// for metadata.
int NoRecords(void*, const char*, int, int64_t, int, int, void*) { return 0; }

// Gives each test a device whose modules come from the scripted provider. Tests set channels, run
// a set-up and read back what the modules were given. The device is released through Quit in
// TearDown, which runs before the provider member is destroyed.
class EvoStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    provider.Install(&SetProtInt);
    dev = new CGeyeEvoMiniCam(1, "admin", "pw", 80, "127.0.0.1");
    dev->m_motionThreadEnabled = false;
  }
  void TearDown() override { Quit(dev); }

  // A videoPort of 0 leaves the choice to the set-up, which for RTSP gives 554, 8554 or 8555
  // depending on the URL form and stream. Any other value is used as it is.
  void Channel(unsigned ch, int codec, const char* transport, int addInfo, uint16_t videoPort = 0) {
    dev->SetCodec(codec, ch);
    dev->SetProtocol(transport, ch);
    dev->SetAddInfo(addInfo, ch);
    dev->SetVideoPort(videoPort, ch);
  }
  void Build() {
    // Forces a full set-up even when the channel settings are the same as last time. Table rows
    // that differ only in the metadata callback need this.
    dev->m_streamsDirty = true;
    EXPECT_EQ(dev->SetupStreams(), 0);
  }

  ScriptedProvider provider;
  CGeyeEvoMiniCam* dev = nullptr;
};

TEST_F(EvoStreams, OneChannelPerRowOfTheTable) {
  struct Case {
    const char* model;
    int codec;
    const char* transport;
    int addInfo;
    uint16_t videoPort;
    bool audio, metadata;
    // expected
    const char* module;
    // In the PSIA form, addInfo 2 and 3 are the channel number and 4 selects channel 0 as MJPEG.
    // In the video.sdp form, 2 and 3 give FE1 and FE2, 4 gives MJPEG, and 5 to 8 give VC1 to VC4.
    const char* url;
    int port;
    // The bits add up: 0x2000 for the PSIA form, 0x880 for audio, 0x20 for metadata, 4 for
    // RTP_RTSP_TCP and 2 for RTSP over HTTP. A Mini with audio and metadata gets 0x2000 + 0x880 +
    // 0x20 = 0x28a0. Metadata is added only to the PSIA H.264 streams.
    int flags;
    // A stream number the model does not offer is replaced by 2 and written back to the channel: 9
    // on the Mini and 0 on the EVO-20N both end as 2.
    int storedAddInfo;
  };
  const Case cases[] = {
      {"Evolution Mini", 6, "RTSP", 3, 0, false, false, "RTSP",
       "rtsp://127.0.0.1/PSIA/Streaming/channels/3?videoCodecType=H.264", 8554, 0x2000, 3},
      {"Evolution Mini", 6, "RTSP", 3, 0, false, true, "RTSP",
       "rtsp://127.0.0.1/PSIA/Streaming/channels/3?videoCodecType=H.264", 8554, 0x2020, 3},
      {"Evolution Mini", 6, "RTSP", 3, 0, true, true, "RTSP",
       "rtsp://127.0.0.1/PSIA/Streaming/channels/3?videoCodecType=H.264", 8554, 0x28a0, 3},
      {"Evolution 5", 6, "RTSP", 2, 0, false, false, "RTSP",
       "rtsp://127.0.0.1/PSIA/Streaming/channels/2?videoCodecType=H.264", 8554, 0x2000, 2},
      {"Evolution 5", 8, "RTSP", 4, 0, false, true, "RTSP",
       "rtsp://127.0.0.1/PSIA/Streaming/channels/0?videocodectype=MJPEG", 8555, 0x2000, 4},
      {"Evolution Mini", 6, "RTSP", 9, 0, false, false, "RTSP",
       "rtsp://127.0.0.1/PSIA/Streaming/channels/2?videoCodecType=H.264", 8554, 0x2000, 2},
      {"Evolution 12", 6, "RTP_RTSP_TCP", 7, 0, false, true, "RTSP", "rtsp://127.0.0.1/video.sdp?name=VC3", 554,
       4, 7},
      {"Evolution 12", 6, "RTSP/RTP over HTTP", 4, 0, true, false, "RTSP",
       "rtsp://127.0.0.1/video.sdp?name=MJPEG", 8555, 0x882, 4},
      {"Evolution 180", 6, "RTSP", 3, 0, false, false, "RTSP", "rtsp://127.0.0.1/video.sdp?name=FE2", 554, 0, 3},
      {"Evolution 180", 6, "RTSP", 5, 0, false, false, "RTSP", "rtsp://127.0.0.1/video.sdp?name=VC1", 554, 0, 5},
      {"Evolution 180", 6, "RTSP", 8, 0, false, false, "RTSP", "rtsp://127.0.0.1/video.sdp?name=VC4", 554, 0, 8},
      {"EVO-20N", 6, "RTSP", 0, 0, false, false, "RTSP", "rtsp://127.0.0.1/video.sdp?name=FE1", 554, 0, 2},
      {"", 6, "RTSP", 1, 0, false, false, "RTSP", "rtsp://127.0.0.1/video.sdp?name=FE1", 554, 0, 2},
      {"Evolution 12", 6, "RTSP", 2, 10554, false, false, "RTSP", "rtsp://127.0.0.1/video.sdp?name=FE1", 10554,
       0, 2},
      {"Evolution Mini", 6, "RTSP", 4, 10554, false, false, "RTSP",
       "rtsp://127.0.0.1/PSIA/Streaming/channels/0?videocodectype=MJPEG", 10554, 0x2000, 4},
      // MJPEG over HTTP for every model, with the channel's own port.
      {"Evolution Mini", 8, "Motion Jpeg", 3, 0, true, true, "Web based", "http://127.0.0.1/video.cgi", 0, 0, 3},
      {"Evolution 12", 8, "Motion Jpeg", 2, 8080, false, false, "Web based", "http://127.0.0.1/video.cgi", 8080,
       0, 2},
      {"Evolution 12", 8, "RTSP", 2, 0, false, false, "RTSP", "rtsp://127.0.0.1/video.sdp?name=FE1", 554, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + c.transport + " addInfo " + std::to_string(c.addInfo));
    dev->m_model = c.model;
    // 0xffff means no audio. Other values do not name the stream that carries it: with 1 here, the
    // audio still goes to channel 0.
    dev->m_audioChannel = c.audio ? 1 : 0xffff;
    SetMetaDataClbk(c.metadata ? &NoRecords : nullptr, nullptr, nullptr, dev);
    Channel(0, c.codec, c.transport, c.addInfo, c.videoPort);
    provider.ClearCalls();
    Build();
    auto m = provider.LiveModuleForChannel(0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, c.module);
    EXPECT_EQ(m->url, c.url);
    EXPECT_EQ(m->port, c.port);
    EXPECT_EQ(m->flags, c.flags);
    EXPECT_EQ(m->user, "admin");
    EXPECT_EQ(m->password, "pw");
    EXPECT_EQ(m->address, 0x0100007fu);
    EXPECT_EQ(m->snapshotMode, 0);
    EXPECT_EQ(m->channel, 0);
    const bool web = std::string(c.module) == "Web based";
    // Only the web module hands its frames back through the device, so only it gets the frame
    // function and the device as context.
    EXPECT_EQ(m->frameFunc, web ? &CNetworkCamera::OnWebFrame : nullptr);
    EXPECT_EQ(m->context, web ? static_cast<void*>(dev) : nullptr);
    EXPECT_EQ(GetAddInfo(0, dev), c.storedAddInfo);
    EXPECT_EQ(dev->IsMetadataChannel(0), (c.flags & 0x20) != 0);
    // The device keeps its metadata channel from one set-up to the next, so without this reset a
    // row with metadata would affect the rows after it.
    dev->m_metadataChannel = CGeyeEvoMiniCam::kNoChannel;
    // The set-up ends by registering the device on the new module.
    EXPECT_EQ(provider.CountCalls("SetMetaDataClbk"), 1u);
  }
}

TEST_F(EvoStreams, AudioAndMetadataGoToTheFirstChannelThatCanTakeThem) {
  dev->m_model = "Evolution Mini";
  dev->m_audioChannel = 0;
  SetMetaDataClbk(&NoRecords, nullptr, nullptr, dev);
  Channel(0, 8, "Motion Jpeg", 2);  // MJPEG over HTTP takes neither
  Channel(1, 8, "RTSP", 4);         // takes the audio; never the metadata
  Channel(2, 6, "RTSP", 3);         // takes the metadata
  Channel(3, 6, "RTSP", 2);
  Build();
  // Channel 1 has 0x2000 + 0x880 for the audio and channel 2 has 0x2000 + 0x20 for the metadata.
  // Channel 3 could carry either, but both are already taken.
  const int expected[] = {0, 0x2880, 0x2020, 0x2000};
  for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(provider.LiveModuleForChannel(ch)->flags, expected[ch]) << ch;
  EXPECT_EQ(dev->m_metadataChannel, 2);

  // A later set-up of the video.sdp form picks no metadata channel and keeps it.
  dev->m_model = "Evolution 12";
  Build();
  EXPECT_EQ(dev->m_metadataChannel, 2);
  EXPECT_EQ(provider.LiveModuleForChannel(2)->url, "rtsp://127.0.0.1/video.sdp?name=FE2");
}

TEST_F(EvoStreams, UnchangedChannelsAreSkippedAndAnEmptyTransportLosesItsModule) {
  dev->m_model = "Evolution 12";
  Channel(0, 6, "RTSP", 2);
  Channel(1, 6, "RTSP", 3);
  Build();
  EXPECT_EQ(provider.CountCalls("CreateInstance"), 2u);  // channels 2 and 3 have no transport
  // The previous settings are stored per channel, and a later set-up compares against them to
  // decide which channels to rebuild.
  EXPECT_EQ(dev->m_prevStreams[1].addInfo, 3);
  EXPECT_FALSE(dev->m_streamsDirty);

  provider.ClearCalls();
  // Called directly, since Build would mark the streams dirty and hide the skipping tested here.
  EXPECT_EQ(dev->SetupStreams(), 0);  // nothing changed, not dirty
  EXPECT_EQ(provider.CountCalls("CreateInstance"), 0u);

  dev->SetProtocol("", 1);
  dev->SetVideoPort(9000, 0);
  EXPECT_EQ(dev->SetupStreams(), 0);
  EXPECT_EQ(provider.CountCalls("CreateInstance"), 1u);
  EXPECT_EQ(provider.CountCalls("DestroyInstance"), 2u);  // old channel 0 and channel 1
  EXPECT_EQ(provider.LiveModuleForChannel(0)->port, 9000);
  EXPECT_EQ(provider.LiveModuleForChannel(1), nullptr);
  EXPECT_EQ(dev->ProtocolOf(1), nullptr);

  // A change of the audio channel rebuilds every channel that has settings.
  provider.ClearCalls();
  dev->m_audioChannel = 2;
  // The test sets no dirty flag: the set-up notices the new audio channel by itself. Channel 0
  // gets 0x880 without 0x2000, as this model uses the video.sdp form.
  EXPECT_EQ(dev->SetupStreams(), 0);
  EXPECT_EQ(provider.LiveModuleForChannel(0)->flags, 0x880);
}

// A host thread changes the video or the audio channel while the set-up builds
// the modules (here from within the host's create call): the next set-up builds
// the channel again, with the new audio channel.
TEST_F(EvoStreams, ChannelNumberChangedDuringTheSetUpIsBuiltNextTime) {
  struct Case {
    const char* what;
    std::function<void()> change;
    int flags;  // of the module the next set-up builds
  };
  const Case cases[] = {
      {"video channel", [this] { dev->SetVideoChannel(2, 0); }, 0},
      {"audio channel", [this] { dev->SetAudioChannel("1", 1); }, 0x880},
  };
  dev->m_model = "Evolution 12";
  Channel(0, 6, "RTSP", 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev->SetAudioChannel(nullptr, 0);
    dev->SetVideoChannel(1, 0);
    Build();
    provider.OnCreate([&c](testsupport::ScriptedModule&) { c.change(); });
    Build();
    provider.OnCreate(nullptr);
    provider.ClearCalls();
    EXPECT_EQ(dev->SetupStreams(), 0);  // not dirty: only the change counts
    EXPECT_EQ(provider.CountCalls("CreateInstance"), 1u);
    EXPECT_EQ(provider.LiveModuleForChannel(0)->flags, c.flags);
  }
}

TEST_F(EvoStreams, AHostWithoutTheModuleLeavesTheChannelEmpty) {
  // The provider no longer knows "RTSP", the module this channel needs. The set-up still returns
  // 0, which Build checks, and no instance is requested.
  provider.SetKnownNames({"Web based"});
  dev->m_model = "Evolution 12";
  Channel(0, 6, "RTSP", 2);
  Build();
  EXPECT_EQ(dev->ProtocolOf(0), nullptr);
  EXPECT_EQ(provider.CountCalls("CreateInstance"), 0u);
}

}  // namespace

// "Evo-Mini" and "Evolution" devices of the built plug-in, driven through its
// exports as the host drives them, against camsim cameras and the scripted host
// provider: identification, stream set-up, metadata switch-on, motion and input
// alarms from the housekeeping thread, the analytics stream up to the "k" records,
// and the camera faults a connect must survive.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/HostCallbacks.h"
#include "framework/ProtocolProvider.h"
#include "sim/MetadataMessages.h"
#include "tests/support/CamsimProcess.h"
#include "tests/support/CorvaneLibrary.h"
#include "tests/support/ScriptedProvider.h"

namespace {

using testsupport::CamsimProcess;
using testsupport::ScriptedProvider;
using Clock = std::chrono::steady_clock;

// ---- The plug-in, loaded as the host loads it ----

using Corvane = testsupport::CorvaneLibrary;
Corvane& Plugin() { return testsupport::CorvanePlugin(); }

// ---- What the host receives ----

struct HostLog {
  // Guards the three vectors below. The callbacks can arrive on the plug-in's threads while the
  // test thread waits or reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> alarms;  // "add ID NAME STATE TYPE", "state ID STATE"
  std::vector<std::string> records;
  // Runs parallel to records: updates[i] belongs to records[i]. Metadata pushes to both under one
  // lock, so a reader holding the mutex finds them equally long.
  std::vector<int> updates;

  // ctxB is the HostLog that WithMetadata registered. The text is copied into a string, so the log
  // does not depend on the caller's buffer after the return.
  static int Metadata(void* ctxB, const char* text, int, int64_t, int, int update, void*) {
    auto* h = static_cast<HostLog*>(ctxB);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->records.emplace_back(text);
    h->updates.push_back(update);
    h->changed.notify_all();
    return 0;
  }
  static int Alarm(void* ctx2, int id, int present, const char* name, int state, int type, void*) {
    auto* h = static_cast<HostLog*>(ctx2);
    std::lock_guard<std::mutex> lock(h->mutex);
    // The entry is the exact text the tests wait for. Id 9, name "Physical connector 1", state 0
    // and type 2 become "add 9 Physical connector 1 0 2", so a change of order or spacing here
    // breaks those waits.
    h->alarms.push_back((present ? "add " : "remove ") + std::to_string(id) + " " + name + " " +
                        std::to_string(state) + " " + std::to_string(type));
    h->changed.notify_all();
    return 0;
  }
  // Runs under the alarm table's lock: records only.
  static int AlarmState(void* ctx2, int state, int id, int, int, int, const char*, void*) {
    auto* h = static_cast<HostLog*>(ctx2);
    std::lock_guard<std::mutex> lock(h->mutex);
    // The callback takes the state before the id, but the entry puts the id first: state 1 of
    // alarm 9 is logged as "state 9 1".
    h->alarms.push_back("state " + std::to_string(id) + " " + std::to_string(state));
    h->changed.notify_all();
    return 0;
  }

  // The caller must hold the mutex. Locking it here would deadlock, because WaitForAlarm calls
  // this as its wait condition with the lock already taken and std::mutex is not recursive.
  bool HasAlarm(const std::string& entry) {
    for (const auto& a : alarms)
      if (a == entry) return true;
    return false;
  }
  bool WaitForAlarm(const std::string& entry, int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition searches the whole log, so an entry that came before the wait counts too and
    // no wake-up can be missed. It also means that a second wait for the same text returns at
    // once.
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return HasAlarm(entry); });
  }
  // A data record holding every one of the texts.
  bool WaitForData(const std::vector<std::string>& texts, int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (size_t i = 0; i < records.size(); ++i) {
        // Only records delivered with update 1 count as data; the others stay in the log but never
        // match.
        if (updates[i] != 1) continue;
        bool all = true;
        // All the texts have to be in the same record. Two records that each hold one of them do
        // not satisfy the wait.
        for (const auto& t : texts) all = all && records[i].find(t) != std::string::npos;
        if (all) return true;
      }
      return false;
    });
  }
  size_t DataRecordsWith(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (size_t i = 0; i < records.size(); ++i) n += updates[i] == 1 && records[i].find(text) != std::string::npos;
    return n;
  }
};

// One GET to a camsim camera (its control path /camsim/set), read until it closes.
std::string Fetch(const std::string& address, uint16_t port, const std::string& path) {
  return testsupport::CamsimGet(address, port, path, "YWUkaM59x0YpbvG0", 5000);  // admin:secret
}

// ---- The cameras ----

struct CameraSpec {
  const char* address;
  const char* model;
};
// Each camera has a loopback address of its own, which is also the key for looking up its port, so
// one process can serve them all with separate models and faults.
constexpr CameraSpec kMini{"127.0.72.2", "EVO-05LXD"};
constexpr CameraSpec kFive{"127.0.72.3", "EVO-05N"};
constexpr CameraSpec kTwelve{"127.0.72.4", "EVO-12N"};
constexpr CameraSpec kOneEighty{"127.0.72.5", "EVO-180N"};
constexpr CameraSpec kPolled{"127.0.72.6", "EVO-12N"};      // motion and input switched by the test
constexpr CameraSpec kFlakyMotion{"127.0.72.7", "EVO-12N"};  // first motion connection reset
constexpr char kSilent[] = "127.0.72.10";
constexpr char kReset[] = "127.0.72.11";
constexpr char kGarbage[] = "127.0.72.12";
constexpr char kOversize[] = "127.0.72.13";
constexpr char kClosed[] = "127.0.72.14";
constexpr char kDeny[] = "127.0.72.15";

class EvoCamsim : public ::testing::Test {
 protected:
  // Starts one camsim process for the whole suite. Without the plug-in it returns early and leaves
  // s_camsim null; SetUp then fails each test with the reason. The cameras are shared, so a
  // setting changed by one test is still there for the next, which is why the switched camera has
  // its own address.
  static void SetUpTestSuite() {
    if (!Plugin().missing.empty()) return;
    // These options stand before the first camera and hold for those that set nothing else: the
    // identification test expects firmware 5.1.0 from four cameras that never name it.
    std::vector<std::string> args = {"--verbose", "--user", "admin", "--password", "secret", "--firmware", "5.1.0"};
    auto camera = [&](const char* address, std::vector<std::string> more) {
      // The port is given as 0, and the real one is asked for by address once camsim runs, so no
      // test may assume a number.
      args.insert(args.end(), {"--camera", std::string(address) + ":0"});
      args.insert(args.end(), more.begin(), more.end());
    };
    camera(kMini.address, {"--model", kMini.model, "--name", "Lobby", "--mac", "00:11:22:33:44:AA"});
    camera(kFive.address, {"--model", kFive.model});
    camera(kTwelve.address, {"--model", kTwelve.model});
    camera(kOneEighty.address, {"--model", kOneEighty.model});
    camera(kPolled.address, {"--model", kPolled.model, "--motion", "off", "--input", "low"});
    camera(kFlakyMotion.address, {"--model", kFlakyMotion.model, "--motion", "on", "--fault", "reset@/io/motiondata.cgi*1"});
    camera(kSilent, {"--fault", "silence@/admin/getparam.cgi"});
    camera(kReset, {"--fault", "reset@/admin/getparam.cgi"});
    camera(kGarbage, {"--fault", "garbage@/admin/getparam.cgi", "--garbage-bytes", "4096"});
    camera(kOversize, {"--model", "EVO-180N", "--fault", "oversize@/admin/getparam.cgi"});
    camera(kClosed, {"--fault", "close@/admin/getparam.cgi"});
    camera(kDeny, {"--fault", "deny@/admin/getparam.cgi"});
    s_camsim = new CamsimProcess(args);
  }
  static void TearDownTestSuite() {
    delete s_camsim;
    s_camsim = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(Plugin().missing.empty()) << "plug-in: " << Plugin().missing;
    ASSERT_TRUE(s_camsim != nullptr && s_camsim->Ready()) << (s_camsim ? s_camsim->Error() : "");
    provider.Install(Plugin().SetProtInt);
  }
  // Runs before the fixture's members are destroyed. The devices hold pointers to host, so they
  // must be gone before it is. A test that quits a device itself has to take it off the list, or
  // it would be quit twice.
  void TearDown() override {
    for (void* d : devices) Plugin().Quit(d);
  }

  // A device of model index 1 ("Evo-Mini") or 2 ("Evolution") on a camera.
  void* Device(int model, const char* address, const char* password = "secret") {
    auto& p = Plugin();
    // Looked up among the suite's cameras only; a test with its own camsim process has to create
    // its device by hand.
    const uint16_t port = s_camsim->Port(address);
    void* d = model == 1 ? p.createDevice_1(7, "admin", password, port, address)
                         : p.createDevice_2(7, "admin", password, port, address);
    EXPECT_NE(d, nullptr);
    devices.push_back(d);
    // The address of host comes back as ctx2 in both alarm callbacks, which is how the static
    // functions find this test's log.
    p.SetAlarmClbk(&HostLog::Alarm, &HostLog::AlarmState, nullptr, &host, d);
    return d;
  }
  // Sets the four stream choices of a channel and has to come before Connect, which uses them. A
  // videoPort of 0 leaves the port to the device: in the stream table the EVO-180N gets 554 for 0
  // and 10554 when 10554 is asked for.
  void Channel(void* d, unsigned ch, int codec, const char* transport, int addInfo, uint16_t videoPort = 0) {
    auto& p = Plugin();
    p.SetCodec(codec, ch, d);
    p.SetProtocol(transport, ch, d);
    p.SetAddInfo(addInfo, ch, d);
    p.SetVideoPort(videoPort, ch, d);
  }
  void WithMetadata(void* d, uint64_t caps) {
    Plugin().SetCapabilities(0, caps, 0, d);
    Plugin().SetMetaDataClbk(&HostLog::Metadata, nullptr, &host, d);
  }
  bool Port80(const char* address) { return s_camsim->HasPort80(address); }

  static CamsimProcess* s_camsim;
  HostLog host;
  ScriptedProvider provider;
  std::vector<void*> devices;
};
CamsimProcess* EvoCamsim::s_camsim = nullptr;

TEST_F(EvoCamsim, IdentificationFillsTheDeviceInformation) {
  struct Case {
    int modelIndex;
    CameraSpec camera;
    const char* model;
    const char* ids;  // ModelId and SubModelId lines
  };
  // The camera's answer decides the reported model, not the index the device was created with:
  // index 1 serves both the Mini and the 180, and the latter still reports ModelId 1 and
  // "Evolution 180".
  const Case cases[] = {
      {1, kMini, "Evolution Mini", "\"ModelId\":\"2\",\n\"SubModelId\":\"2\""},
      {2, kFive, "Evolution 5", "\"ModelId\":\"1\",\n\"SubModelId\":\"2\""},
      {2, kTwelve, "Evolution 12", "\"ModelId\":\"1\",\n\"SubModelId\":\"3\""},
      {1, kOneEighty, "Evolution 180", "\"ModelId\":\"1\",\n\"SubModelId\":\"4\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.camera.address);
    void* d = Device(c.modelIndex, c.camera.address);
    Channel(d, 0, 6, "RTSP", 2);
    ASSERT_EQ(Plugin().Connect(d, 0), 0);
    char manufacturer[100], model[100], firmware[100], mac[100], json[2048];
    ASSERT_EQ(Plugin().GetDeviceInformation(manufacturer, model, firmware, mac, json, d), 0);
    EXPECT_STREQ(manufacturer, "Oncam");
    EXPECT_STREQ(model, c.model);
    EXPECT_STREQ(firmware, "5.1.0");
    // Only the id lines are compared here, since the other fields differ by camera. The complete
    // text is checked once below.
    EXPECT_NE(std::string(json).find(c.ids), std::string::npos) << json;
    EXPECT_EQ(Plugin().Disconnect(d, 0), 0);
  }
  char m[100], model[100], fw[100], mac[100], json[2048];
  // devices[0] is the Mini from the first row. It was disconnected in the loop, so this also shows
  // that the information outlasts the connection. The name and MAC are those given to camsim in
  // SetUpTestSuite.
  Plugin().GetDeviceInformation(m, model, fw, mac, json, devices[0]);
  EXPECT_STREQ(mac, "00:11:22:33:44:AA");
  EXPECT_STREQ(json,
               "{\n\"MAC\":\"00:11:22:33:44:AA\",\n\"ManufacturerId\":\"3\",\n\"ModelId\":\"2\",\n"
               "\"SubModelId\":\"2\",\n\"HostName\":\"Lobby\"\n}");
}

TEST_F(EvoCamsim, StreamSetUpHandsTheProviderEachRowOfTheTable) {
  struct Case {
    int modelIndex;
    CameraSpec camera;
    int codec;
    const char* transport;
    int addInfo;
    uint16_t videoPort;
    bool audio;
    const char* module;
    std::string url;  // after the address
    int port;
    int flags;
  };
  const std::string psia3 = "/PSIA/Streaming/channels/3?videoCodecType=H.264";
  const std::string psia2 = "/PSIA/Streaming/channels/2?videoCodecType=H.264";
  // The flags add up by row. The Mini's plain H.264 stream has 0x2020; audio contributes 0x880, as
  // on the EVO-180N, and RTP_RTSP_TCP contributes 4, as on the EVO-12N. Together they make the
  // 0x28a4 of the second row. The additional info values 0 and 9 lie outside 2 to 8 and are there
  // to show that they stream like 2.
  const Case cases[] = {
      {1, kMini, 6, "RTSP", 3, 0, false, "RTSP", psia3, 8554, 0x2020},
      {1, kMini, 6, "RTP_RTSP_TCP", 2, 0, true, "RTSP", psia2, 8554, 0x28a4},
      {2, kFive, 8, "RTSP", 4, 0, false, "RTSP", "/PSIA/Streaming/channels/0?videocodectype=MJPEG", 8555, 0x2000},
      {2, kFive, 6, "RTSP", 0, 0, false, "RTSP", psia2, 8554, 0x2020},
      {2, kTwelve, 6, "RTP_RTSP_TCP", 7, 0, false, "RTSP", "/video.sdp?name=VC3", 554, 4},
      {2, kTwelve, 6, "RTSP/RTP over HTTP", 4, 0, false, "RTSP", "/video.sdp?name=MJPEG", 8555, 2},
      {1, kOneEighty, 6, "RTSP", 9, 10554, false, "RTSP", "/video.sdp?name=FE1", 10554, 0},
      {1, kOneEighty, 6, "RTSP", 3, 0, true, "RTSP", "/video.sdp?name=FE2", 554, 0x880},
      {2, kTwelve, 8, "Motion Jpeg", 2, 0, true, "Web based", "/video.cgi", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.camera.address) + " " + c.transport + " " + std::to_string(c.addInfo));
    void* d = Device(c.modelIndex, c.camera.address);
    WithMetadata(d, 0);
    if (c.audio) Plugin().SetAudioChannel("1", 1, d);
    Channel(d, 0, c.codec, c.transport, c.addInfo, c.videoPort);
    // Drops the calls of earlier rows, so that the count at the end of the row covers this connect
    // alone.
    provider.ClearCalls();
    ASSERT_EQ(Plugin().Connect(d, 0), 0);
    auto m = provider.LiveModuleForChannel(0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->name, c.module);
    const std::string scheme = std::string(c.module) == "RTSP" ? "rtsp://" : "http://";
    // The URL carries no port, not even when one was set; the provider gets it separately, and the
    // web based module gets 0.
    EXPECT_EQ(m->url, scheme + c.camera.address + c.url);
    EXPECT_EQ(m->port, c.port);
    EXPECT_EQ(m->flags, c.flags);
    EXPECT_EQ(m->user, "admin");
    EXPECT_EQ(m->password, "secret");
    // Values from 2 to 8 are kept, all others read back as 2: 7 stays 7, while 0 and 9 become 2.
    EXPECT_EQ(Plugin().GetAddInfo(0, d), c.addInfo < 2 || c.addInfo > 8 ? 2 : c.addInfo);
    EXPECT_EQ(provider.CountCalls("Connect " + std::to_string(m->serial)), 1u);
    // The device goes at the end of its row, so that the next lookup of a live module on channel 0
    // cannot find this one. The pop_back keeps TearDown from quitting it again.
    Plugin().Quit(d);
    devices.pop_back();
  }
}

TEST_F(EvoCamsim, MetadataChannelSwitchesTheCameraOn) {
  // Port 80 is normally a privileged port on Linux, so camsim may fail to get it. Checking first
  // reports that as the cause instead of as missing log lines.
  ASSERT_TRUE(Port80(kMini.address)) << "camsim could not bind port 80 of " << kMini.address;
  void* d = Device(1, kMini.address);
  WithMetadata(d, 0x3);
  Channel(d, 0, 6, "RTSP", 3);
  ASSERT_EQ(Plugin().Connect(d, 0), 0);
  // The log is read right after Connect with no wait, so both requests must have been made before
  // Connect returns.
  const std::string log = s_camsim->Log();
  EXPECT_NE(log.find("GET /analytics/setanalyticsconfig.cgi?motionmode=2 HTTP/1.0"), std::string::npos) << log;
  // Additional info 3 selects Fisheye2 here, in step with the stream table, where 3 leads to
  // channel 3 on the Mini and FE2 on the EVO-180N.
  EXPECT_NE(log.find("GET /admin/motionmetadata.cgi?AddMetadata=Fisheye2 HTTP/1.0"), std::string::npos) << log;
}

TEST_F(EvoCamsim, AnalyticsStreamBecomesDataRecords) {
  void* d = Device(1, kMini.address);
  WithMetadata(d, 0x3);
  Channel(d, 0, 6, "RTSP", 2);
  ASSERT_EQ(Plugin().Connect(d, 0), 0);
  auto m = provider.LiveModuleForChannel(0);
  ASSERT_NE(m, nullptr);
  // Masked, because other bits such as 0x2000 are set as well. Without this bit the deliveries
  // below would have no metadata channel to stand for.
  ASSERT_EQ(m->flags & 0x20, 0x20);  // the metadata channel

  // One message cut into chunks: only the part-3 chunk completes it.
  const std::string first = camsim::MetadataMessage(0.3, {{0.1, 0.25, 0.5, 1.0}, {0.2, 0.2, 0.3, 0.3}});
  const auto chunks = camsim::MetadataChunks(first, 256);
  testsupport::ScriptedModule::OnOwnThread([&] {
    for (size_t i = 0; i < chunks.size(); ++i) {
      const auto& c = chunks[i];
      // The last argument is the part number: 0 for every chunk but the final one, which gets 3. A
      // message handed on too early would lack its end.
      m->DeliverMetaData(reinterpret_cast<const uint8_t*>(c.data()), int(c.size()), 0, 0, 0,
                         i + 1 == chunks.size() ? 3 : 0);
    }
  });
  // A motion share of 0.3 is reported as 0.3 * 100 + 1 = 31, and the corners are scaled by 10000,
  // so 0.25 becomes 2500. Both boxes must be in the same record.
  EXPECT_TRUE(host.WaitForData(
      {"<value>31</value>", "<object>1000,2500,5000,10000</object><object>2000,2000,3000,3000</object>"}, 2000));

  // Two messages in one chunk, the second with the lower-case attribute and no
  // motion, and the start of a third that stays held.
  const std::string two = camsim::MetadataMessage(0.5, {{0, 0, 0.5, 0.5}}) +
                          camsim::MetadataMessage(0, {}, camsim::HistogramSpelling::Lower) + "<?xml";
  testsupport::ScriptedModule::OnOwnThread([&] {
    m->DeliverMetaData(reinterpret_cast<const uint8_t*>(two.data()), int(two.size()), 0, 0, 0, 3);
  });
  EXPECT_TRUE(host.WaitForData({"<value>51</value>", "<object>0,0,5000,5000</object>"}, 2000));
  // No motion is reported as plain 0, without the 1 that is added to other values: 0.5 gives 51 in
  // the record before.
  EXPECT_TRUE(host.WaitForData({"<value>0</value>"}, 2000));

  // A chunk too big for the buffer is dropped; the stream goes on after it.
  const std::string huge(20000, 'x');
  const std::string next = camsim::MetadataMessage(1.0, {{0.5, 0.5, 1, 1}});
  testsupport::ScriptedModule::OnOwnThread([&] {
    m->DeliverMetaData(reinterpret_cast<const uint8_t*>(huge.data()), int(huge.size()), 0, 0, 0, 3);
    // The "<?xml" held from the previous delivery and the dropped chunk both come before this
    // message, and neither may spoil it. The full share of 1.0 gives 101.
    m->DeliverMetaData(reinterpret_cast<const uint8_t*>(next.data()), int(next.size()), 0, 0, 0, 3);
  });
  EXPECT_TRUE(host.WaitForData({"<value>101</value>", "<object>5000,5000,10000,10000</object>"}, 2000));
  EXPECT_EQ(Plugin().Disconnect(d, 0), 0);
}

TEST_F(EvoCamsim, HousekeepingRaisesMotionAndInputAlarms) {
  void* d = Device(2, kPolled.address);
  WithMetadata(d, 0x1);
  // Motion and input polling are switched on separately, and both before Connect. This channel is
  // Motion Jpeg, so the test delivers no analytics stream and what the host sees comes from the
  // polls.
  Plugin().SetMotionEnabled(1, d);
  Plugin().SetIOEnabled(1, d);
  Channel(d, 0, 8, "Motion Jpeg", 2);
  ASSERT_EQ(Plugin().Connect(d, 0), 0);
  EXPECT_TRUE(host.WaitForAlarm("add 0 Motion area 0 0 0", 8000));
  // The camera starts with motion off and input low, so both alarms are added with state 0.
  // Waiting for them before the switch makes the later state entries answer to the change.
  EXPECT_TRUE(host.WaitForAlarm("add 9 Physical connector 1 0 2", 8000));

  // One request changes both values. Its reply is not looked at; if it failed, the waits below
  // would run out.
  Fetch(kPolled.address, s_camsim->Port(kPolled.address), "/camsim/set?motion=on&input=high");
  EXPECT_TRUE(host.WaitForAlarm("state 0 1", 8000));
  EXPECT_TRUE(host.WaitForAlarm("state 9 1", 8000));
  // Polled motion is on or off and gives a flat 100, unlike the analytics stream, whose values are
  // graded and reach 101.
  EXPECT_TRUE(host.WaitForData({"<value>100</value>"}, 8000));

  Fetch(kPolled.address, s_camsim->Port(kPolled.address), "/camsim/set?motion=off&input=low");
  EXPECT_TRUE(host.WaitForAlarm("state 0 0", 8000));
  EXPECT_TRUE(host.WaitForAlarm("state 9 0", 8000));
  const auto start = Clock::now();
  // Disconnect is timed on its own, because it has to wait for the housekeeping thread to stop.
  EXPECT_EQ(Plugin().Disconnect(d, 0), 0);
  // The housekeeping thread stops within a tick, even in the middle of a poll.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
}

TEST_F(EvoCamsim, ShortMotionBetweenTwoPollsEndsWithTheAlarmOff) {
  // Its own camera, so that its schedule starts with the test: off for 3 s, then
  // on and off twice within a second (the camera writes only these changes), then
  // off for 12 s. The polls read the flips together; the alarm must show the
  // motion and then end off, as the camera is.
  const char* address = "127.0.72.20";
  // The flips lie between 3 s and 3 + 0.3 + 0.4 + 0.3 = 4 s, and the 12 s of quiet after them
  // outlast the 6 s wait for the off state. The process is local and ends before TearDown, so the
  // test disconnects the device itself while the camera still answers.
  CamsimProcess camsim({"--user", "admin", "--password", "secret", "--camera", std::string(address) + ":0",
                        "--model", "EVO-12N", "--motion", "off:3,on:0.3,off:0.4,on:0.3,off:12"});
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  auto& p = Plugin();
  void* d = p.createDevice_2(7, "admin", "secret", camsim.Port(address), address);
  ASSERT_NE(d, nullptr);
  // Created without Device(), so it has to be listed here for TearDown to quit it.
  devices.push_back(d);
  p.SetAlarmClbk(&HostLog::Alarm, &HostLog::AlarmState, nullptr, &host, d);
  WithMetadata(d, 0x1);
  p.SetMotionEnabled(1, d);
  Channel(d, 0, 8, "Motion Jpeg", 2);
  ASSERT_EQ(p.Connect(d, 0), 0);
  ASSERT_TRUE(host.WaitForAlarm("state 0 1", 10000));
  EXPECT_TRUE(host.WaitForAlarm("state 0 0", 6000));
  {
    // The log is read directly, so the lock is needed. The block releases it before WaitForData,
    // which takes the same mutex. Looking at the last entry matters because WaitForAlarm matches
    // anywhere in the log and would accept an off that was followed by another on.
    std::lock_guard<std::mutex> lock(host.mutex);
    EXPECT_EQ(host.alarms.back(), "state 0 0");
  }
  EXPECT_TRUE(host.WaitForData({"<value>100</value>"}, 1000));
  EXPECT_EQ(p.Disconnect(d, 0), 0);
}

TEST_F(EvoCamsim, HousekeepingOutlivesResetMotionConnections) {
  void* d = Device(1, kFlakyMotion.address);
  Plugin().SetMotionEnabled(1, d);
  Channel(d, 0, 6, "RTSP", 2);
  ASSERT_EQ(Plugin().Connect(d, 0), 0);
  // The first motion connection is reset after half a piece: the poll reads on it
  // until five polls in a row failed, then asks again on a new connection.
  EXPECT_TRUE(host.WaitForAlarm("add 0 Motion area 0 0 0", 5000));
  // This camera has motion on from its start, so no switch is needed. The longer limit leaves room
  // for the five failed polls and the new connection.
  EXPECT_TRUE(host.WaitForAlarm("state 0 1", 15000));
  EXPECT_EQ(Plugin().Disconnect(d, 0), 0);
}

TEST_F(EvoCamsim, ConnectAnswersCameraFaultsWithinItsTimeOuts) {
  struct Case {
    const char* address;
    const char* password;
    int result;
    int maxSeconds;
  };
  // The results group by cause: 11 when the login is refused, 7 when the camera closes or resets
  // the connection, 5 when nothing usable arrives, be it garbage or silence. An oversized answer
  // still connects.
  const Case cases[] = {
      {kMini.address, "wrong", 11, 3},
      {kDeny, "secret", 11, 3},
      {kClosed, "secret", 7, 3},
      {kReset, "secret", 7, 3},
      {kGarbage, "secret", 5, 3},
      {kOversize, "secret", 0, 3},  // the identity lines come first and fit
      {kSilent, "secret", 5, 12},   // the 8 s wait ends with nothing read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    void* d = Device(1, c.address, c.password);
    Channel(d, 0, 6, "RTSP", 2);
    provider.ClearCalls();
    // Started after the device is set up, so the limit applies to Connect alone.
    const auto start = Clock::now();
    EXPECT_EQ(Plugin().Connect(d, 0), c.result);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(c.maxSeconds));
    // A connect that fails must stop before the stream set-up: no provider module is created for
    // it, and exactly one for the row that succeeds.
    EXPECT_EQ(provider.CountCalls("CreateInstance"), c.result == 0 ? 1u : 0u);
  }
  char m[100], model[100], fw[100], mac[100], json[2048];
  // Index 5 is the oversize row, as each row appends one device and none is quit in the loop. A
  // row added before it shifts the index. The model name shows that the identity was really read
  // from the start of the long answer.
  Plugin().GetDeviceInformation(m, model, fw, mac, json, devices[5]);
  EXPECT_STREQ(model, "Evolution 180");
}

}  // namespace

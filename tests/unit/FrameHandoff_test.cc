// Frames and packets from the modules to the host's callbacks.
// The counting operator new below pairs with free(); GCC cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "framework/NetworkCamera.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/ScriptedProvider.h"

// Counts allocations made by the test's threads, to show that the frame path allocates nothing.
static std::atomic<long> g_allocations{0};
// Thread-local, so a thread is counted only while it has set its own flag. Work on other threads,
// such as the registering thread in the re-registration test, leaves the count alone.
static thread_local bool t_counting = false;
// Replaces the global operator new for the whole test program. Direct malloc calls are not
// counted. malloc(0) may return null, which would look like a failure here, so a zero size asks
// for one byte.
void* operator new(std::size_t n) {
  if (t_counting) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must go to free(), because the matching operator new takes its memory from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

extern "C" {
// Declared by hand with C linkage, so the linker cannot notice a wrong parameter list. The
// registrations pass ctxA before ctxB and the device last, while the callbacks receive ctxB first
// and ctxA last.
void SetVideoClbk(VideoClbk, void*, void*, void*);
void SetAudioClbk(AudioClbk, void*, void*, void*);
void SetDomeDataClbk(DomeDataClbk, void*, void*, void*);
void SetConfigChangedClbk(ConfigChangedClbk, void*, void*, void*);
void SetAuxClbk(AuxClbk, AuxStateClbk, void*, void*, void*);
void Quit(void*);
}

namespace {

struct Host {
  int frames = 0;
  FrameInfo lastInfo{};
  // Starts at -1 because 0 is a valid channel and a valid flags value, so an untouched field can
  // be told from a delivered zero.
  int lastChannel = -1, lastFlags = -1, lastLength = -1;
  int64_t lastTime = 0;
  AudioInfo lastAudio{};
  int audioWords[5] = {};
  int audioCalls = 0;
  int dome = 0;
  std::string config;
  // Index 0 holds ctxB and index 1 holds ctxA. OnAudio fills index 1 alone.
  void* ctxSeen[2] = {};
};

// Casts ctxB to Host, so a registration whose frames are to be delivered must pass a Host there.
// The record is copied because the checks run after the call has returned.
int OnVideo(void* ctxB, const uint8_t*, int length, int flags, int64_t time, FrameInfo* info, int channel, void* ctxA) {
  auto* h = static_cast<Host*>(ctxB);
  h->frames++;
  h->lastInfo = *info;
  h->lastChannel = channel;
  h->lastFlags = flags;
  h->lastTime = time;
  h->lastLength = length;
  h->ctxSeen[0] = ctxB;
  h->ctxSeen[1] = ctxA;
  return 0;
}
int OnAudio(void* ctxB, int w1, int w2, int w3, int w4, int w5, AudioInfo* info, void* ctxA) {
  auto* h = static_cast<Host*>(ctxB);
  h->audioCalls++;
  h->lastAudio = *info;
  // Keeps the five words in argument order, so a test can detect swapped ones.
  const int w[5] = {w1, w2, w3, w4, w5};
  std::memcpy(h->audioWords, w, sizeof w);
  h->ctxSeen[1] = ctxA;
  return 0;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dev = new CNetworkCamera(1, "u", "p", 80, "127.0.0.1");
    SetVideoClbk(&OnVideo, &ctxA, &host, dev);
  }
  // Also runs after the test that has already called dev->Quit(), so ending a device twice must
  // work. The fixture does not delete the device itself.
  void TearDown() override { Quit(dev); }
  CNetworkCamera* dev = nullptr;
  Host host;
  int ctxA = 0;
  const uint8_t frame[8] = {0xff, 0xd8, 0xff, 0xe0, 0, 0, 0, 0};
};

TEST_F(FrameTest, WebFrameTakesTheChannelSettings) {
  dev->SetCodec(CODEC_AUTO, 1);
  dev->SetResolution("640x480", 1);
  // The third argument is the channel and the last is the module's codec. The return value is 1
  // for a taken frame and 0 for a dropped one.
  EXPECT_EQ(CNetworkCamera::OnWebFrame(frame, 8, 1, 0, dev, CODEC_JPEG), 1);
  ASSERT_EQ(host.frames, 1);
  EXPECT_EQ(host.lastInfo.codec, CODEC_JPEG);  // auto channel: the module's codec
  EXPECT_EQ(host.lastInfo.width, 640);
  EXPECT_EQ(host.lastInfo.height, 480);
  EXPECT_EQ(host.lastChannel, 1);
  EXPECT_EQ(host.lastFlags, 0);
  // OnWebFrame gets no time from its caller, so the delivery path has to supply one.
  EXPECT_GT(host.lastTime, 0);
  EXPECT_EQ(host.ctxSeen[0], &host);
  EXPECT_EQ(host.ctxSeen[1], &ctxA);
  // A codec set on the channel wins over the one the module passes.
  dev->SetCodec(CODEC_H264, 1);
  CNetworkCamera::OnWebFrame(frame, 8, 1, 0, dev, CODEC_JPEG);
  EXPECT_EQ(host.lastInfo.codec, CODEC_H264);
}

TEST_F(FrameTest, WebFrameDropsAfterQuitAndOnBadChannels) {
  // Channel 4 is refused; the tests deliver on 0 to 3.
  EXPECT_EQ(CNetworkCamera::OnWebFrame(frame, 8, 4, 0, dev, 8), 0);
  dev->Quit();
  EXPECT_EQ(CNetworkCamera::OnWebFrame(frame, 8, 0, 0, dev, 8), 0);
  EXPECT_EQ(host.frames, 0);
}

TEST_F(FrameTest, WebFrameWithoutCallbackIsTaken) {
  // Registering a null function removes the callback. The frame still counts as taken, unlike one
  // that arrives after Quit.
  SetVideoClbk(nullptr, nullptr, nullptr, dev);
  EXPECT_EQ(CNetworkCamera::OnWebFrame(frame, 8, 0, 0, dev, 8), 1);
}

TEST_F(FrameTest, MetadataChunkGoesToTheSinkThenToTheHost) {
  struct Sink : CNetworkCamera {
    using CNetworkCamera::CNetworkCamera;
    int calls = 0, part = -1;
    int64_t time = 0;
    // Rebuilds the 64-bit time from its halves, w3 low and w4 high. Going through uint32_t
    // prevents sign extension: a w3 of -1 must give 0xFFFFFFFF in the low half and not set the
    // upper 32 bits too.
    int OnMetaData(const uint8_t*, int, int w3, int w4, int, int p) override {
      ++calls;
      part = p;
      time = int64_t(uint64_t(uint32_t(w3)) | (uint64_t(uint32_t(w4)) << 32));
      return 0;
    }
  };
  auto* sink = new Sink(2, "", "", 80, nullptr);
  SetVideoClbk(&OnVideo, &ctxA, &host, sink);
  EXPECT_EQ(CNetworkCamera::OnWebFrame(frame, 8, 0, 1, sink, 8), 1);
  EXPECT_EQ(sink->calls, 1);
  EXPECT_EQ(sink->part, 0);
  EXPECT_GT(sink->time, 116444736000000000LL);  // now, low half first
  EXPECT_EQ(host.frames, 1);
  // This device is separate from the fixture's, so TearDown does not end it.
  Quit(sink);
}

TEST_F(FrameTest, ModuleRecordIsCompletedFromTheChannel) {
  dev->SetCodec(CODEC_AUTO, 2);
  dev->SetResolution("1920x1080", 2);
  // Only the width is preset. The zero height and aspect fields are to be filled from the
  // channel's 1920x1080.
  FrameInfo info{};
  info.keyFrame = 0;
  info.width = 1920;
  EXPECT_EQ(CNetworkCamera::OnProtocolVideo(frame, 8, 5, 1234, 0, &info, 2, dev), 1);
  // OnProtocolVideo takes no codec argument, so an auto channel stays CODEC_AUTO here, where
  // OnWebFrame would report the module's codec.
  EXPECT_EQ(info.codec, CODEC_AUTO);
  EXPECT_EQ(info.height, 1080);
  // A missing aspect takes the plain frame size, 1920 and 1080, and is not reduced to 16 and 9.
  EXPECT_EQ(info.aspectX, 1920);
  EXPECT_EQ(info.aspectY, 1080);
  EXPECT_EQ(info.keyFrame, 0);  // the module's 0 stays
  EXPECT_EQ(host.lastFlags, 5);
  EXPECT_EQ(host.lastTime, 1234);
  FrameInfo own{};
  own.width = 1920;
  own.height = 1080;
  own.aspectX = 16;
  own.aspectY = 9;
  CNetworkCamera::OnProtocolVideo(frame, 8, 0, 0, 0, &own, 2, dev);
  EXPECT_EQ(own.aspectX, 16);  // an aspect already there is kept
  // Unlike OnWebFrame, this entry point returns 1 even for a bad channel or a null device. That
  // nothing was delivered shows only in the frame count, which stays at 2.
  EXPECT_EQ(CNetworkCamera::OnProtocolVideo(frame, 8, 0, 0, 0, &own, 4, dev), 1);
  EXPECT_EQ(CNetworkCamera::OnProtocolVideo(frame, 8, 0, 0, 0, &own, 0, nullptr), 1);
  EXPECT_EQ(host.frames, 2);
}

TEST_F(FrameTest, AudioPacketsByType) {
  SetAudioClbk(&OnAudio, &ctxA, &host, dev);
  // Video registered other contexts: audio must use its own.
  int otherA = 0, otherB = 0;
  // OnVideo would treat otherB as a Host, so no video frame may be delivered in this test.
  SetVideoClbk(&OnVideo, &otherA, &otherB, dev);
  // One packet and the record fields expected from it. Where the payload is not decoded into a
  // field, the expected values are 0, 0, 100 and 0.
  struct Case {
    int type;
    std::vector<uint8_t> payload;
    int word1, word2, word3, byteCount;
  };
  // Copies the value in the machine's own byte order, so the result is little-endian only on a
  // little-endian host.
  auto le = [](int32_t v) {
    std::vector<uint8_t> b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  std::vector<uint8_t> eight(8);
  const int32_t pair[2] = {77, -5};
  std::memcpy(eight.data(), pair, 8);
  // For types 64 and 128 the expected word2 matches the value divided by 8000 and cut to 16 bits:
  // 16000 gives 2, 44100 gives 5, and -16000 gives -2, seen as 65534. Type 2 keeps the low 16
  // bits, 0x5678. Type 8 copies three bytes but none of a six-byte payload. Type 1 reads two words
  // from eight bytes and leaves the defaults for four.
  const Case cases[] = {
      {64, le(16000), 0, 2, 100, 0},
      {128, le(44100), 0, 5, 100, 0},
      {128, le(-16000), 0, 65534, 100, 0},
      {2, le(0x12345678), 0x5678, 0, 100, 0},
      {8, {1, 2, 3}, 0, 0, 100, 3},
      {8, {1, 2, 3, 4, 5, 6}, 0, 0, 100, 0},
      {1, eight, 0, 77, -5, 0},
      {1, le(9), 0, 0, 100, 0},
      {33, le(9), 0, 0, 100, 0},
  };
  for (const auto& c : cases) {
    host.audioCalls = 0;
    EXPECT_EQ(CNetworkCamera::OnProtocolAudio(1, 2, 3, 4, 5, c.type, 99, 0xAB, c.payload.data(),
                                              int(c.payload.size()), dev),
              1);
    // Stops the test on failure, since lastAudio would still hold the previous row's record.
    ASSERT_EQ(host.audioCalls, 1) << c.type;
    EXPECT_EQ(host.lastAudio.type, c.type);
    EXPECT_EQ(host.lastAudio.flag, 0xAB);
    EXPECT_EQ(host.lastAudio.value, 99);
    EXPECT_EQ(host.lastAudio.word1, c.word1) << c.type;
    EXPECT_EQ(host.lastAudio.word2, c.word2) << c.type;
    EXPECT_EQ(host.lastAudio.word3, c.word3) << c.type;
    EXPECT_EQ(host.lastAudio.byteCount, c.byteCount) << c.type;
    EXPECT_EQ(host.ctxSeen[1], &ctxA);
    EXPECT_EQ(host.audioWords[0], 1);
    EXPECT_EQ(host.audioWords[4], 5);
    if (c.byteCount > 0) {
      EXPECT_EQ(std::memcmp(host.lastAudio.bytes, c.payload.data(), size_t(c.byteCount)), 0);
    }
  }
  host.audioCalls = 0;
  CNetworkCamera::OnProtocolAudio(1, 2, 3, 4, 5, 0, 0, 0, nullptr, 0, dev);
  EXPECT_EQ(host.audioCalls, 0);  // type 0: no host call
}

TEST_F(FrameTest, DomeDataAndConfigTextReachTheHost) {
  // Lambdas without captures convert to plain function pointers, so the host must come in through
  // ctxB.
  auto onDome = [](void* b, int v, void*) -> int { static_cast<Host*>(b)->dome = v; return 0; };
  auto onConfig = [](void* b, const char* t, void*) -> int { static_cast<Host*>(b)->config = t; return 0; };
  SetDomeDataClbk(onDome, nullptr, &host, dev);
  SetConfigChangedClbk(onConfig, nullptr, &host, dev);
  EXPECT_EQ(CNetworkCamera::OnProtocolDomeData(17, dev), 1);
  EXPECT_EQ(CNetworkCamera::OnProtocolConfigChanged(dev, "cfg"), 1);
  // A null device is accepted and ignored: the text checked below is still "cfg".
  EXPECT_EQ(CNetworkCamera::OnProtocolConfigChanged(nullptr, "x"), 1);
  EXPECT_EQ(host.dome, 17);
  EXPECT_EQ(host.config, "cfg");
}

TEST_F(FrameTest, ProtocolAlarmAndAuxEvents) {
  EXPECT_EQ(CNetworkCamera::OnProtocolAlarm(5, 1, "door", 1, 2, dev), 1);
  CVQ_PluginAlarms::VQAlarmsInfo info;
  ASSERT_TRUE(dev->GetAlarm(5, info));
  EXPECT_EQ(info.name, "door");
  // A second argument of 0 removes the alarm. The id alone selects it, as the different name
  // shows.
  EXPECT_EQ(CNetworkCamera::OnProtocolAlarm(5, 0, "whatever", 0, 0, dev), 1);
  EXPECT_FALSE(dev->GetAlarm(5, info));
  struct Aux { std::vector<std::string> log; } aux;
  auto onAux = [](void* c2, int id, int present, const char* name, int state, void*) -> int {
    static_cast<Aux*>(c2)->log.push_back("aux " + std::to_string(id) + " " + std::to_string(present) + " " + name +
                                         " " + std::to_string(state));
    return 0;
  };
  // The state callback receives state before id; the log line prints the id first.
  auto onAuxState = [](void* c2, int state, int id, void*) -> int {
    static_cast<Aux*>(c2)->log.push_back("state " + std::to_string(id) + " " + std::to_string(state));
    return 0;
  };
  SetAuxClbk(onAux, onAuxState, nullptr, &aux, dev);
  CNetworkCamera::OnProtocolAux(3, 1, "in", 1, dev);
  CNetworkCamera::OnProtocolAux(3, 1, "in", 0, dev);     // refresh only
  CNetworkCamera::OnProtocolAux(3, 1, "renamed", 0, dev);
  // Takes the state first and the id second, the reverse of OnProtocolAux.
  CNetworkCamera::OnProtocolAuxState(1, 3, dev);
  CNetworkCamera::OnProtocolAuxState(1, 3, dev);         // reported every time
  CNetworkCamera::OnProtocolAuxState(1, 8, dev);         // unknown id
  // Removal reports the stored name, "renamed". The second removal finds no entry and adds nothing
  // to the log.
  CNetworkCamera::OnProtocolAux(3, 0, "", 0, dev);
  CNetworkCamera::OnProtocolAux(3, 0, "", 0, dev);
  const std::vector<std::string> expected = {"aux 3 1 in 1", "aux 3 1 renamed 0", "state 3 1", "state 3 1",
                                             "aux 3 0 renamed 0"};
  EXPECT_EQ(aux.log, expected);
  // Expiry: lowest stale id first, fresh entries kept.
  CNetworkCamera::OnProtocolAux(1, 1, "a", 0, dev);
  CNetworkCamera::OnProtocolAux(2, 1, "b", 0, dev);
  aux.log.clear();
  // With 0 neither entry is stale and with INT64_MAX both are, so the test needs no waiting.
  // Expiry is reported like a removal, with present 0.
  dev->ExpireAuxInputs(0);
  EXPECT_TRUE(aux.log.empty());
  dev->ExpireAuxInputs(INT64_MAX);
  EXPECT_EQ(aux.log, (std::vector<std::string>{"aux 1 0 a 0", "aux 2 0 b 0"}));
}

TEST_F(FrameTest, DeliveriesAllocateNothing) {
  dev->SetCodec(CODEC_JPEG, 0);
  SetAudioClbk(&OnAudio, &ctxA, &host, dev);
  FrameInfo info{};
  const int32_t rate = 16000;
  g_allocations = 0;
  t_counting = true;
  for (int i = 0; i < 1000; ++i) {
    CNetworkCamera::OnWebFrame(frame, 8, 0, 0, dev, CODEC_JPEG);
    // OnProtocolVideo writes into the record, so it is reset each round; otherwise later rounds
    // would start from completed values.
    info = FrameInfo{};
    info.keyFrame = -1;
    CNetworkCamera::OnProtocolVideo(frame, 8, 0, i, 0, &info, 0, dev);
    CNetworkCamera::OnProtocolAudio(0, 0, 0, 0, 0, 64, 0, 0, &rate, 4, dev);
  }
  // Switched off before the checks so that allocations by the test framework are not counted.
  t_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  // Two video deliveries per round, 1000 rounds.
  EXPECT_EQ(host.frames, 2000);
}

// Frames on several module threads while the host changes settings and callbacks.
TEST_F(FrameTest, ConcurrentDeliveryWhileHostReconfigures) {
  std::atomic<bool> stop{false};
  std::atomic<long> seen{0};
  // Two registrations that must never be mixed: each function checks that it
  // receives its own context words.
  std::atomic<long> other{0};
  // Static because the callback has to be a lambda without captures, which cannot reach local
  // variables.
  static std::atomic<long> mismatches{0};
  auto checked = [](void* b, const uint8_t*, int, int, int64_t, FrameInfo*, int, void* a) -> int {
    auto* counter = static_cast<std::atomic<long>*>(b);
    if (a != b) ++mismatches;  // both words were registered equal
    ++*counter;
    return 0;
  };
  // The counters are locals that the callbacks write to, so the module threads must be joined
  // before the test returns.
  SetVideoClbk(checked, &other, &other, dev);
  std::vector<std::thread> modules;
  for (int ch = 0; ch < 4; ++ch)
    modules.emplace_back([&, ch] {
      while (!stop) {
        CNetworkCamera::OnWebFrame(frame, 8, unsigned(ch), 0, dev, CODEC_JPEG);
        FrameInfo info{};
        info.keyFrame = -1;
        CNetworkCamera::OnProtocolVideo(frame, 8, 0, 0, 0, &info, ch, dev);
      }
    });
  // At least 2000 changes, and on until the module threads delivered a few hundred frames.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // With 150 frames seen at i = 2000 the loop goes on, until 400 are reached or ten seconds have
  // passed, so a slow machine cannot hang it.
  for (int i = 0; i < 2000 || (seen.load() + other.load() < 400 && std::chrono::steady_clock::now() < giveUp);
       ++i) {
    // i % 4 has the same parity as i, so channels 1 and 3 get CODEC_JPEG and 640x480, and channels
    // 0 and 2 get CODEC_AUTO and Full.
    dev->SetCodec(i % 2 ? CODEC_JPEG : CODEC_AUTO, unsigned(i % 4));
    dev->SetResolution(i % 2 ? "640x480" : "Full", unsigned(i % 4));
    std::atomic<long>* target = i % 2 ? &seen : &other;
    SetVideoClbk(checked, target, target, dev);
  }
  stop = true;
  for (auto& t : modules) t.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_GT(seen.load() + other.load(), 0);
}

using testsupport::ResidentBytes;

// A host that registers anew on every configuration change: a million
// re-registrations while two module threads deliver frames. Replaced
// registrations must not pile up, a frame must never pair one registration's
// function or ctxA with another's ctxB, and the frame path still allocates nothing.
TEST_F(FrameTest, MillionReRegistrationsWhileFramesFlowKeepMemoryFlat) {
  // The two addresses of one pair differ by exactly one. Mixing pairs[3].a with pairs[4].b gives
  // 3, so the callback detects a mixed registration from its two words alone.
  struct Pair {
    char a;
    char b;
  };
  static Pair pairs[64];
  static std::atomic<long> mismatches{0};
  static std::atomic<long> frames{0};
  auto paired = [](void* b, const uint8_t*, int, int, int64_t, FrameInfo*, int, void* a) -> int {
    if (static_cast<char*>(b) - static_cast<char*>(a) != 1) ++mismatches;
    ++frames;
    return 0;
  };
  // Steps through 64 pairs, so two registrations in a row have different contexts.
  auto reregister = [&](int i) { SetVideoClbk(paired, &pairs[i % 64].a, &pairs[i % 64].b, dev); };
  for (int i = 0; i < 10000; ++i) reregister(i);  // anything a first registration sets up

  std::atomic<bool> stop{false};
  g_allocations = 0;
  std::vector<std::thread> modules;
  for (unsigned ch : {0u, 1u})
    modules.emplace_back([&, ch] {
      // Set inside the thread because the flag is thread-local; setting it in the test's own
      // thread would count the wrong allocations.
      t_counting = true;
      while (!stop) CNetworkCamera::OnWebFrame(frame, 8, ch, 0, dev, CODEC_JPEG);
      t_counting = false;
    });
  const long residentBefore = ResidentBytes();
  for (int i = 0; i < 1000000; ++i) reregister(i);
  // Read while frames still flow. The 8 MiB limit is about 8 bytes per registration over a
  // million, less than the 24 bytes that a function and two context pointers take on a 64-bit
  // machine.
  const long residentAfter = ResidentBytes();
  stop = true;
  for (auto& t : modules) t.join();

  // Kept replaced registrations would add tens of MiB here; the slack covers the
  // sanitizers' own bookkeeping (bench/Reregistration_bench has the real figure).
  EXPECT_LT(residentAfter - residentBefore, 8L << 20) << "before " << residentBefore << ", after " << residentAfter;
  EXPECT_GT(frames.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
  // Covers the module threads only; the registering thread does not count its allocations.
  EXPECT_EQ(g_allocations.load(), 0);
}

}  // namespace

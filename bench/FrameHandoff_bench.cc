// Cost of the frame hand-off on a module's streaming thread: one camera-size
// H.264 key frame (150 KiB: parameter sets, an IDR slice, filler to the size)
// from the module's call through the key-frame test to the host's video
// callback, on both paths a module takes: the video callback registered on
// every module (the module's own frame record, left undecided) and the frame
// function of "Web based" modules. Each is measured against a straight hand-off
// of the same frame to the same host callback (a record filled with the known
// answer, one call), in batches that alternate with it so that both see the
// same machine state. Every global operator new of this program is counted.
//
// Prints, per path, the median ns per frame of each side, their ratio (ours /
// straight: the hand-off's own cost) and the allocations per frame. Goal: no
// allocation. Exits 1 when a hand-off allocated, or when the host did not get
// every frame as the 1920x1080 key frame it is.
//
//   build/release/bin/FrameHandoff_bench [rounds]   (default 2000 batches of 256 frames per path)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/AllocationCounter.h"
#include "framework/NetworkCamera.h"
#include "grandeye/GeyeEvoMiniCam.h"

extern "C" {
int SetCodec(int, unsigned, void*);
void SetVideoClbk(VideoClbk, void*, void*, void*);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kFrameBytes = 150 * 1024;
constexpr int kBatch = 256;  // frames per timed sample: the clock's own cost spread thin
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int64_t kTime = 133000000000000000;  // the module's time stamp, 100-ns ticks since 1601

void Fail(const std::string& what) {
  std::fprintf(stderr, "FrameHandoff_bench: %s\n", what.c_str());
  std::exit(1);
}

// The committed 1080p key frame (parameter sets, SEI, IDR slice as the encoder
// wrote them) followed by one filler-data unit up to the size of a camera's key
// frame. Filler may follow the picture's slices, so the access unit stays valid.
std::vector<uint8_t> CameraKeyFrame() {
  const std::string path = FRAME_FIXTURE_DIR "/h264-1920x1080-high.h264";
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> frame((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (frame.size() < 64 || frame.size() + 6 > kFrameBytes) Fail("cannot read the key frame " + path);
  const uint8_t filler[5] = {0, 0, 0, 1, 0x0C};  // start code, nal_unit_type 12
  frame.insert(frame.end(), filler, filler + 5);
  frame.resize(kFrameBytes - 1, 0xFF);  // ff_byte
  frame.push_back(0x80);                // rbsp_trailing_bits
  return frame;
}

// What the host sees; a frame counts as right when it arrives whole and
// described as the 1920x1080 H.264 key frame it is.
struct HostView {
  long frames = 0;
  long right = 0;
};

int OnVideo(void* ctxB, const uint8_t* data, int length, int, int64_t, FrameInfo* info, int channel, void* ctxA) {
  auto* view = static_cast<HostView*>(ctxA);
  ++view->frames;
  if (ctxB == view && channel == 0 && data != nullptr && length == int(kFrameBytes) && info->keyFrame == 1 &&
      info->codec == CODEC_H264 && info->width == kWidth && info->height == kHeight)
    ++view->right;
  return 0;
}

// The least a hand-off can do: describe the frame and call the host's function.
// The function is read as the driver reads its registration, so the call cannot
// be folded into the loop.
std::atomic<VideoClbk> g_straightFn{nullptr};
HostView* g_straightView = nullptr;

__attribute__((noinline)) void StraightHandoff(const uint8_t* data, int length) {
  FrameInfo info{};
  info.keyFrame = 1;
  info.codec = CODEC_H264;
  info.width = kWidth;
  info.height = kHeight;
  g_straightFn.load(std::memory_order_acquire)(g_straightView, data, length, 0, kTime, &info, 0, g_straightView);
}

// The module's call: its own record, the key-frame question left open.
void ModuleVideo(CNetworkCamera* dev, const uint8_t* data, int length) {
  FrameInfo info{};
  info.keyFrame = -1;
  CNetworkCamera::OnProtocolVideo(data, length, 0, kTime, 0, &info, 0, dev);
}

void WebFrame(CNetworkCamera* dev, const uint8_t* data, int length) {
  CNetworkCamera::OnWebFrame(data, length, 0, 0, dev, CODEC_H264);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  {
    // The counter must see heap use, or a zero below would prove nothing.
    const uint64_t probe = bench::Allocations();
    auto* heap = new std::string(100, 'x');
    const bool seen = bench::Allocations() != probe && heap->size() == 100;
    delete heap;
    if (!seen) Fail("the allocation counter is not active");
  }
  const std::vector<uint8_t> frame = CameraKeyFrame();
  const uint8_t* data = frame.data();
  const int length = static_cast<int>(frame.size());

  CGeyeEvoMiniCam dev(1, "u", "p", 80, "127.0.0.1");
  SetCodec(CODEC_H264, 0, &dev);
  HostView ours;
  HostView straight;
  SetVideoClbk(&OnVideo, &ours, &ours, &dev);
  g_straightFn.store(&OnVideo, std::memory_order_release);
  g_straightView = &straight;

  struct Path {
    const char* name;
    void (*handoff)(CNetworkCamera*, const uint8_t*, int);
  };
  const Path paths[] = {{"module video callback", &ModuleVideo}, {"web frame function", &WebFrame}};

  bool good = true;
  std::printf("%-22s %8s %10s %14s %8s %13s\n", "path", "frames", "ours (ns)", "straight (ns)", "ratio",
              "allocs/frame");
  for (const Path& path : paths) {
    ours = HostView{};
    straight = HostView{};
    std::vector<double> oursNs;
    std::vector<double> straightNs;
    uint64_t allocations = 0;
    const int warmUp = std::min(rounds, 100);
    for (int i = 0; i < warmUp + rounds; ++i) {
      const uint64_t a0 = bench::Allocations(std::memory_order_relaxed);
      const auto t0 = Clock::now();
      for (int k = 0; k < kBatch; ++k) path.handoff(&dev, data, length);
      const auto t1 = Clock::now();
      const uint64_t a1 = bench::Allocations(std::memory_order_relaxed);

      const auto t2 = Clock::now();
      for (int k = 0; k < kBatch; ++k) StraightHandoff(data, length);
      const auto t3 = Clock::now();
      if (i < warmUp) continue;
      allocations += a1 - a0;
      oursNs.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count() / kBatch);
      straightNs.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count() / kBatch);
    }
    const long handed = long(warmUp + rounds) * kBatch;
    const double perFrame = double(allocations) / (double(rounds) * kBatch);
    const double a = Median(oursNs);
    const double b = Median(straightNs);
    std::printf("%-22s %8ld %10.1f %14.1f %8.1f %13.3f\n", path.name, long(rounds) * kBatch, a, b, a / b, perFrame);
    if (ours.frames != handed || ours.right != handed || straight.right != handed) {
      std::printf("%-22s GOAL MISSED: the host got %ld of the %ld frames handed over (warm-up included), %ld as "
                  "the key frame they are\n",
                  path.name, ours.frames, handed, ours.right);
      good = false;
    }
    if (allocations != 0) {
      std::printf("%-22s GOAL MISSED: %llu allocations in %ld frames\n", path.name,
                  static_cast<unsigned long long>(allocations), long(rounds) * kBatch);
      good = false;
    }
  }
  std::printf("%s\n", good ? "goals met" : "GOALS MISSED");
  return good ? 0 : 1;
}

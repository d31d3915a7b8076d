// Per-frame cost of the key-frame test on the committed fixtures (non-key H.264
// frames, H.264 key frames with their parameter sets, JPEG pictures), side by side
// with the same decision made by GStreamer's H.264 parser and by libjpeg-turbo's
// header reader. Both sides' answers (key-frame decision and size) are compared
// first; a fixture where they differ is timed but left out of the ratios, as the
// two would not be measuring the same work. Prints a table of the ratios (their
// median time / ours) at the end; each benchmark runs 5 times unless
// --benchmark_repetitions says otherwise.
//
//   build/release/bin/FrameAnalysis_bench [--benchmark_min_time=0.2]
#define GST_USE_UNSTABLE_API  // the H.264 parser API is marked unstable
#include <benchmark/benchmark.h>
#include <gst/codecparsers/gsth264parser.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "framework/FrameAnalysis.h"

namespace {

struct Fixture {
  std::string file, kind, lead;
  std::vector<uint8_t> data;
};

std::vector<Fixture> LoadFixtures() {
  std::vector<Fixture> out;
  std::ifstream manifest(FRAME_FIXTURE_DIR "/manifest.txt");
  std::string line;
  while (std::getline(manifest, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Fixture f;
    fields >> f.file >> f.kind >> f.lead;
    std::ifstream in(FRAME_FIXTURE_DIR "/" + f.file, std::ios::binary);
    f.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!f.data.empty()) out.push_back(std::move(f));
  }
  return out;
}

FrameInfo Fresh(int codec, int keyFrame = -1) {
  FrameInfo info{};
  info.keyFrame = keyFrame;
  info.codec = codec;
  return info;
}

// The same decision with GStreamer's parser: the first NAL unit must follow a
// start code at the frame's first byte and be an IDR slice or a parameter set;
// a key frame is then walked unit by unit to its first slice, parameter sets
// parsed on the way for the cropped size and the sample aspect ratio. With
// marked set the module has already called it a key frame: no first-unit check.
int GstKeyFrame(GstH264NalParser* parser, const uint8_t* data, int length, FrameInfo* info,
                bool marked = false) {
  GstH264NalUnit nalu;
  GstH264ParserResult r = gst_h264_parser_identify_nalu(parser, data, 0, length, &nalu);
  if (r != GST_H264_PARSER_OK && r != GST_H264_PARSER_NO_NAL_END) return marked ? 1 : -1;
  if (!marked) {
    if (nalu.sc_offset != 0) return -1;
    if (nalu.type != GST_H264_NAL_SLICE_IDR && nalu.type != GST_H264_NAL_SPS) return 0;
  }
  bool delimiterSeen = false;
  for (;;) {
    if (nalu.type == GST_H264_NAL_SPS) {
      GstH264SPS sps;
      if (gst_h264_parser_parse_sps(parser, &nalu, &sps) == GST_H264_PARSER_OK) {
        info->width = sps.frame_cropping_flag ? sps.crop_rect_width : sps.width;
        info->height = sps.frame_cropping_flag ? sps.crop_rect_height : sps.height;
        if (sps.vui_parameters_present_flag && sps.vui_parameters.aspect_ratio_info_present_flag) {
          info->aspectX = static_cast<uint16_t>(sps.vui_parameters.par_n);
          info->aspectY = static_cast<uint16_t>(sps.vui_parameters.par_d);
        }
        gst_h264_sps_clear(&sps);
        if (delimiterSeen) break;  // as ours: done at the set after a delimiter
      }
    } else if (nalu.type == GST_H264_NAL_SLICE || nalu.type == GST_H264_NAL_SLICE_IDR) {
      break;
    } else if (nalu.type == GST_H264_NAL_AU_DELIMITER) {
      delimiterSeen = true;
    }
    if (r == GST_H264_PARSER_NO_NAL_END) break;
    r = gst_h264_parser_identify_nalu(parser, data, nalu.offset + nalu.size, length, &nalu);
    if (r != GST_H264_PARSER_OK && r != GST_H264_PARSER_NO_NAL_END) break;
  }
  return 1;
}

void Ours(benchmark::State& state, const Fixture* f, int codec, int keyFrame) {
  for (auto _ : state) {
    FrameInfo info = Fresh(codec, keyFrame);
    benchmark::DoNotOptimize(KeyFrameTest(f->data.data(), static_cast<int>(f->data.size()), &info));
    benchmark::DoNotOptimize(info);
  }
}

void GStreamer(benchmark::State& state, const Fixture* f, bool marked) {
  GstH264NalParser* parser = gst_h264_nal_parser_new();
  for (auto _ : state) {
    FrameInfo info = Fresh(6, marked ? 1 : -1);
    benchmark::DoNotOptimize(
        GstKeyFrame(parser, f->data.data(), static_cast<int>(f->data.size()), &info, marked));
    benchmark::DoNotOptimize(info);
  }
  gst_h264_nal_parser_free(parser);
}

void TurboJpeg(benchmark::State& state, const Fixture* f) {
  tjhandle handle = tjInitDecompress();
  for (auto _ : state) {
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    benchmark::DoNotOptimize(tjDecompressHeader3(handle, f->data.data(),
                                                 static_cast<unsigned long>(f->data.size()), &width,
                                                 &height, &subsamp, &colorspace));
    benchmark::DoNotOptimize(width + height);
  }
  tjDestroy(handle);
}

// Collects each benchmark's median time per iteration (or, run without repetitions,
// its one time), for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        median_[name] = run.GetAdjustedRealTime();
      else if (run.run_type == Run::RT_Iteration)
        single_[name] = run.GetAdjustedRealTime();
    }
  }
  double Ns(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    auto it = single_.find(name);
    return it == single_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> median_;
  std::map<std::string, double> single_;
};

// JPEG: the size from libjpeg-turbo's header reader, or false when it finds none.
bool TurboJpegSize(const Fixture& f, int& width, int& height) {
  tjhandle handle = tjInitDecompress();
  int subsamp = 0, colorspace = 0;
  const bool ok = tjDecompressHeader3(handle, f.data.data(), static_cast<unsigned long>(f.data.size()), &width,
                                      &height, &subsamp, &colorspace) == 0;
  tjDestroy(handle);
  return ok;
}

// Key frames that start with a delimiter or SEI are key frames only when the
// delivering module says so; they are also timed that way.
bool Marked(const Fixture& f) { return f.kind == "h264-key" && f.lead != "sps"; }

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Fixture> fixtures = LoadFixtures();
  if (fixtures.empty()) {
    std::fprintf(stderr, "no fixtures in %s\n", FRAME_FIXTURE_DIR);
    return 1;
  }

  // Both sides must agree on what they measure: key-frame decision and size. Rows
  // where they do not are timed but left out of the ratios.
  std::set<std::string> disagreeing;  // row names ("file" or "marked/file")
  GstH264NalParser* parser = gst_h264_nal_parser_new();
  for (const Fixture& f : fixtures) {
    if (f.kind == "jpeg") {
      FrameInfo ours = Fresh(8);
      KeyFrameTest(f.data.data(), static_cast<int>(f.data.size()), &ours);
      int width = 0, height = 0;
      const bool found = TurboJpegSize(f, width, height);
      if (!found || ours.width != width || ours.height != height) {
        std::fprintf(stderr, "warning: %s: ours %dx%d, libjpeg-turbo %s%dx%d\n", f.file.c_str(), ours.width,
                     ours.height, found ? "" : "no size ", width, height);
        disagreeing.insert(f.file);
      }
      continue;
    }
    FrameInfo ours = Fresh(6), theirs = Fresh(6);
    const int a = KeyFrameTest(f.data.data(), static_cast<int>(f.data.size()), &ours);
    const int b = GstKeyFrame(parser, f.data.data(), static_cast<int>(f.data.size()), &theirs);
    if (a != b || ours.width != theirs.width || ours.height != theirs.height) {
      std::fprintf(stderr, "warning: %s: ours %d %dx%d, GStreamer %d %dx%d\n", f.file.c_str(), a,
                   ours.width, ours.height, b, theirs.width, theirs.height);
      disagreeing.insert(f.file);
    }
    if (Marked(f)) {
      ours = Fresh(6, 1);
      theirs = Fresh(6, 1);
      KeyFrameTest(f.data.data(), static_cast<int>(f.data.size()), &ours);
      GstKeyFrame(parser, f.data.data(), static_cast<int>(f.data.size()), &theirs, true);
      if (ours.width != theirs.width || ours.height != theirs.height) {
        std::fprintf(stderr, "warning: %s marked: ours %dx%d, GStreamer %dx%d\n", f.file.c_str(),
                     ours.width, ours.height, theirs.width, theirs.height);
        disagreeing.insert("marked/" + f.file);
      }
    }
  }
  gst_h264_nal_parser_free(parser);

  for (const Fixture& f : fixtures) {
    if (f.kind == "jpeg") {
      benchmark::RegisterBenchmark(("ours/" + f.file).c_str(), Ours, &f, 8, -1);
      benchmark::RegisterBenchmark(("libjpeg-turbo/" + f.file).c_str(), TurboJpeg, &f);
    } else {
      benchmark::RegisterBenchmark(("ours/" + f.file).c_str(), Ours, &f, 6, -1);
      benchmark::RegisterBenchmark(("gstreamer/" + f.file).c_str(), GStreamer, &f, false);
      if (Marked(f)) {
        benchmark::RegisterBenchmark(("ours/marked/" + f.file).c_str(), Ours, &f, 6, 1);
        benchmark::RegisterBenchmark(("gstreamer/marked/" + f.file).c_str(), GStreamer, &f, true);
      }
    }
  }
  // Medians of 5 runs unless the command line sets the repetitions.
  std::vector<char*> args(argv, argv + argc);
  bool repetitionsGiven = false;
  for (int i = 1; i < argc; ++i)
    repetitionsGiven = repetitionsGiven || std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  static char kRepetitions[] = "--benchmark_repetitions=5";
  if (!repetitionsGiven) args.push_back(kRepetitions);
  int argCount = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&argCount, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nmedian times per frame\n%-47s %10s %12s %10s  %s\n", "fixture", "ours ns", "reference ns", "ratio",
              "reference");
  bool allFaster = true;
  int compared = 0;
  auto row = [&](const std::string& name, const char* ref, const std::string& what) {
    const double ours = reporter.Ns("ours/" + name);
    const double theirs = reporter.Ns(std::string(ref) + "/" + name);
    if (ours <= 0 || theirs <= 0) return;  // filtered out
    if (disagreeing.count(name) != 0) {
      std::printf("%-47s %10.1f %12.1f %10s  %s (%s; answers differ, not compared)\n", name.c_str(), ours, theirs,
                  "-", ref, what.c_str());
      return;
    }
    const double ratio = theirs / ours;
    allFaster = allFaster && ratio > 1;
    ++compared;
    std::printf("%-47s %10.1f %12.1f %9.1fx  %s (%s)\n", name.c_str(), ours, theirs, ratio, ref,
                what.c_str());
  };
  for (const Fixture& f : fixtures) {
    const bool jpeg = f.kind == "jpeg";
    row(f.file, jpeg ? "libjpeg-turbo" : "gstreamer", f.kind + ", " + f.lead + " first");
    if (!jpeg && Marked(f)) row("marked/" + f.file, "gstreamer", "marked key by the module");
  }
  std::printf("%s (%d compared, %zu with differing answers left out)\n",
              allFaster ? "ours faster on every compared fixture" : "NOT faster on every compared fixture", compared,
              disagreeing.size());
  benchmark::Shutdown();
  return 0;
}

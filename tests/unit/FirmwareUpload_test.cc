// The upload thread over libcurl against camsim: the request on the wire, pause
// and resume, the camera's answers and faults, aborts, stalls and destruction.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "framework/NetworkCamera.h"
#include "grandeye/FirmwareUpgrade.h"
#include "tests/support/CamsimProcess.h"
#include "tests/support/FirmwareHost.h"

namespace {

using testsupport::CamsimProcess;
using testsupport::FirmwareBody;
using testsupport::FirmwareFile;
using testsupport::FirmwareHost;
using testsupport::FirmwarePackage;
using testsupport::SplitPackage;
using Clock = std::chrono::steady_clock;

constexpr char kAddress[] = "127.0.0.2";

// Counts the lines of text that contain needle.
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// One camera object and its upload record, with a host feeding a package.
struct Upload {
  Upload(uint16_t port, const char* password = "secret")
      : camera(7, "admin", password, port, kAddress) {}

  void Host(const std::vector<std::string>& chunks, int total, FirmwareHost::Answer answer, int laterMs = 20) {
    host = std::make_unique<FirmwareHost>(
        [this](const char* data, int length, int t, int last, int continuation) {
          return fwupload::FirmwareUpgrade(camera, *state, thread, data, length, t, last, continuation);
        },
        chunks, total, answer, laterMs);
    camera.SetFwUploadClbk(FirmwareHost::Callback, host->ContextA(), host.get());
  }

  CNetworkCamera camera;
  std::unique_ptr<FirmwareHost> host;
  std::unique_ptr<UploadState> state = std::make_unique<UploadState>();
  boost::thread thread;

  ~Upload() { state.reset(); }  // before the host and the camera
};

std::vector<std::string> CamsimArgs(std::vector<std::string> extra) {
  std::vector<std::string> args = {"--verbose", "--camera", std::string(kAddress) + ":0", "--user", "admin",
                                   "--password", "secret"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(FirmwareUpload, OneFileInOneChunkGoesOutAsSpecifiedThenReboots) {
  CamsimProcess camsim(CamsimArgs({}));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  Upload up(camsim.Port(kAddress));
  const std::string pkg = FirmwarePackage({{"fw.bin", "0123456789"}}, false);
  up.Host({pkg}, static_cast<int>(pkg.size()), FirmwareHost::Answer::kInside);
  ASSERT_EQ(up.host->Start(), 0);
  int status = -1;
  ASSERT_TRUE(up.host->WaitFinal(10000, status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(up.host->Statuses(), std::vector<int>{0});
  up.state.reset();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (camsim.Log().find("reboot requested") == std::string::npos && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string log = camsim.Log();
  std::cerr << log;
  EXPECT_NE(log.find("firmware upload 1 \"fw.bin\" 10 bytes: good"), std::string::npos) << log;
  EXPECT_NE(log.find("Content-Length: 319"), std::string::npos) << log;
}

}  // namespace
namespace {
struct ProbeCase { const char* name; std::vector<std::string> camsim; bool shortBody; long lowSpeed; };
TEST(FirmwareUploadProbe, Codes) {
  const ProbeCase cases[] = {
      {"close", {"--fault", "close@/alta"}, false, 200},
      {"reset", {"--fault", "reset@/alta"}, false, 200},
      {"garbage", {"--fault", "garbage@/alta"}, false, 200},
      {"deny", {"--fault", "deny@/alta"}, false, 200},
      {"slow", {"--fault", "slow@/alta", "--slow-ms", "1"}, false, 200},
      {"oversize", {"--fault", "oversize@/alta"}, false, 200},
      {"silence", {"--fault", "silence@/alta"}, false, 2},
      {"short", {"--upload-idle-ms", "700"}, true, 200},
      {"short-lowspeed", {"--upload-idle-ms", "60000"}, true, 2},
      {"nocontinue", {"--no-continue"}, false, 200},
  };
  for (const auto& c : cases) {
    CamsimProcess camsim(CamsimArgs(c.camsim));
    ASSERT_TRUE(camsim.Ready()) << camsim.Error();
    Upload up(camsim.Port(kAddress));
    up.state->tuning.lowSpeedTime = c.lowSpeed;
    std::string pkg = FirmwarePackage({{"fw.bin", "0123456789"}}, false);
    if (c.shortBody) pkg.resize(pkg.size() - 5);
    up.Host({pkg}, static_cast<int>(pkg.size()), FirmwareHost::Answer::kInside);
    const auto t0 = Clock::now();
    ASSERT_EQ(up.host->Start(), 0);
    int status = -1;
    const bool got = up.host->WaitFinal(20000, status);
    std::cerr << c.name << ": got=" << got << " status=" << status << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count() << " ms\n";
    up.state.reset();
    std::cerr << camsim.Log().substr(0, 3000) << "\n-----\n";
  }
}
}  // namespace

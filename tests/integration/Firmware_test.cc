// Firmware upgrade through the built plug-in, as the host drives it: dlopen, a
// device from the factory export, the firmware callback registered with
// SetFwUploadClbk, the package fed in chunks through FirmwareUpgrade, the device
// ended with Quit; camsim plays the camera and checks every upload byte for byte.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CamsimProcess.h"
#include "tests/support/FirmwareHost.h"
#include "tests/support/TestPaths.h"

namespace {

using testsupport::CamsimProcess;
using testsupport::ExpectFiles;
using testsupport::FirmwareBytes;
using testsupport::FirmwareFile;
using testsupport::FirmwareHost;
using testsupport::FirmwarePackage;
using testsupport::SplitPackage;
using Answer = FirmwareHost::Answer;
using Clock = std::chrono::steady_clock;

using CreateDeviceFn = void* (*)(int, const char*, const char*, uint16_t, const char*);
using FwUploadClbkFn = int (*)(void*, int, void*);
using SetFwUploadClbkFn = void (*)(FwUploadClbkFn, void*, void*, void*);
using FirmwareUpgradeFn = int (*)(const char*, int, int, int, int, void*);
using QuitFn = void (*)(void*);

constexpr char kAddress[] = "127.0.0.2";
constexpr int kWaitMs = 20000;

class Plugin {
 public:
  Plugin() {
    m_lib = dlopen(testsupport::LibPath("libcorvane.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_lib == nullptr) return;
    setFwUploadClbk = reinterpret_cast<SetFwUploadClbkFn>(dlsym(m_lib, "SetFwUploadClbk"));
    firmwareUpgrade = reinterpret_cast<FirmwareUpgradeFn>(dlsym(m_lib, "FirmwareUpgrade"));
    quit = reinterpret_cast<QuitFn>(dlsym(m_lib, "Quit"));
  }
  // Never unloaded: a detached upload thread may still be sending its reboot
  // request when the tests end.
  bool Loaded() const { return m_lib != nullptr && setFwUploadClbk && firmwareUpgrade && quit; }
  CreateDeviceFn Factory(int model) const {
    return reinterpret_cast<CreateDeviceFn>(dlsym(m_lib, ("createDevice_" + std::to_string(model)).c_str()));
  }

  SetFwUploadClbkFn setFwUploadClbk = nullptr;
  FirmwareUpgradeFn firmwareUpgrade = nullptr;
  QuitFn quit = nullptr;

 private:
  void* m_lib = nullptr;
};

Plugin& ThePlugin() {
  static Plugin plugin;
  return plugin;
}

// A device of one model with a host that feeds it a package.
class Device {
 public:
  Device(int model, uint16_t port) {
    Plugin& p = ThePlugin();
    const CreateDeviceFn create = p.Factory(model);
    if (create != nullptr) m_handle = create(1, "admin", "secret", port, kAddress);
  }
  ~Device() { Quit(); }

  void* Handle() const { return m_handle; }
  void Quit() {
    if (m_handle != nullptr) ThePlugin().quit(m_handle);
    m_handle = nullptr;
  }
  int Upgrade(const char* data, int length, int total, int last, int continuation) {
    return ThePlugin().firmwareUpgrade(data, length, total, last, continuation, m_handle);
  }
  FirmwareHost& Host(const std::vector<std::string>& chunks, int total, Answer answer) {
    host = std::make_unique<FirmwareHost>(
        [this](const char* d, int l, int t, int last, int c) { return Upgrade(d, l, t, last, c); }, chunks, total,
        answer);
    ThePlugin().setFwUploadClbk(FirmwareHost::Callback, host->ContextA(), host.get(), m_handle);
    return *host;
  }

  std::unique_ptr<FirmwareHost> host;  // outlives the device: Quit comes first

 private:
  void* m_handle = nullptr;
};

class FirmwareExports : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ThePlugin().Loaded()) << dlerror();
    if (ThePlugin().Factory(1) == nullptr || ThePlugin().Factory(2) == nullptr)
      GTEST_SKIP() << "the plug-in exports no Evolution-family factory (createDevice_1, createDevice_2) yet";
  }
};

// Both Evolution-family models take a package of two files and the end marker,
// fed in chunks from within the callback and from a host thread of its own.
TEST_F(FirmwareExports, EvolutionModelsUploadEveryFileThenReboot) {
  const FirmwareFile rootfs{"evo-rootfs.img", FirmwareBytes(200000, 11)};
  const FirmwareFile boot{"u-boot.bin", FirmwareBytes(1000, 12)};
  const std::string pkg = FirmwarePackage({rootfs, boot}, true);
  ExpectFiles expect;
  std::vector<std::string> args = {"--camera", std::string(kAddress) + ":0", "--user", "admin", "--password", "secret"};
  for (const auto& a : expect.Args({rootfs, boot})) args.push_back(a);
  CamsimProcess camsim(args);
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  int uploads = 0;
  int reboots = 0;
  for (int model : {1, 2}) {
    for (Answer answer : {Answer::kInside, Answer::kLater}) {
      SCOPED_TRACE("model " + std::to_string(model) + (answer == Answer::kLater ? ", answered later" : ""));
      Device dev(model, camsim.Port(kAddress));
      ASSERT_NE(dev.Handle(), nullptr);
      FirmwareHost& host = dev.Host(SplitPackage(pkg, {70000, 140000, pkg.size() - 500}),
                                    static_cast<int>(pkg.size()), answer);
      ASSERT_EQ(host.Start(), 0);
      int status = -1;
      ASSERT_TRUE(host.WaitFinal(kWaitMs, status));
      EXPECT_EQ(status, 0);
      EXPECT_EQ(host.Asks(), 3u);
      EXPECT_EQ(host.ContextErrors(), 0) << "ctxB first, ctxA last";
      uploads += 2;
      ++reboots;
      const std::string log = camsim.Log();
      EXPECT_NE(log.find("firmware upload " + std::to_string(uploads - 1) + " \"evo-rootfs.img\" 200000 bytes: good"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("firmware upload " + std::to_string(uploads) + " \"u-boot.bin\" 1000 bytes: good"),
                std::string::npos)
          << log;
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      auto count = [&] {
        int n = 0;
        const std::string l = camsim.Log();
        for (size_t at = l.find("reboot requested"); at != std::string::npos; at = l.find("reboot requested", at + 1))
          ++n;
        return n;
      };
      while (count() < reboots && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(count(), reboots);
    }
  }
  EXPECT_EQ(camsim.Log().find(": bad:"), std::string::npos) << camsim.Log();
}

TEST_F(FirmwareExports, UnreadableFirstHeaderStartsNothing) {
  Device dev(1, 9);
  ASSERT_NE(dev.Handle(), nullptr);
  const std::string pkg = "fw.bin\n10x\n0123456789";
  FirmwareHost& host = dev.Host({pkg}, static_cast<int>(pkg.size()), Answer::kInside);
  EXPECT_EQ(host.Start(), 202);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(host.Statuses().empty());
}

// An abort through the export while the upload waits for data, and Quit while it
// waits: both end the transfer at once; after Quit the host hears nothing more.
TEST_F(FirmwareExports, AbortAndQuitEndAWaitingUpload) {
  CamsimProcess camsim({"--camera", std::string(kAddress) + ":0", "--user", "admin", "--password", "secret"});
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  const std::string pkg = FirmwarePackage({{"fw.bin", FirmwareBytes(8000, 13)}}, false);
  for (bool quit : {false, true}) {
    SCOPED_TRACE(quit ? "Quit" : "abort");
    Device dev(1, camsim.Port(kAddress));
    ASSERT_NE(dev.Handle(), nullptr);
    FirmwareHost& host = dev.Host(SplitPackage(pkg, {3000}), static_cast<int>(pkg.size()), Answer::kLater);
    host.StopAfter(1);
    ASSERT_EQ(host.Start(), 0);
    ASSERT_TRUE(host.WaitAsks(1, kWaitMs));
    const auto t0 = Clock::now();
    if (quit) {
      dev.Quit();
      EXPECT_LT(Clock::now() - t0, std::chrono::seconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(host.Statuses(), std::vector<int>{0});
    } else {
      EXPECT_EQ(dev.Upgrade(nullptr, 0, 0, 1, 1), 0);
      int status = -1;
      ASSERT_TRUE(host.WaitFinal(kWaitMs, status));
      EXPECT_EQ(status, 42);  // CURLE_ABORTED_BY_CALLBACK
    }
  }
  EXPECT_TRUE(camsim.WaitForLog("firmware upload 2: bad: body ended"));
  EXPECT_EQ(camsim.Log().find("reboot"), std::string::npos);
}

// The "Halocam" model keeps the framework's answer.
TEST(FirmwareExportsHalocam, NotImplemented) {
  ASSERT_TRUE(ThePlugin().Loaded()) << dlerror();
  const CreateDeviceFn create = ThePlugin().Factory(0);
  ASSERT_NE(create, nullptr);
  void* dev = create(1, "admin", "secret", 80, kAddress);
  const std::string pkg = FirmwarePackage({{"fw.bin", "0123456789"}}, false);
  EXPECT_EQ(ThePlugin().firmwareUpgrade(pkg.data(), static_cast<int>(pkg.size()), static_cast<int>(pkg.size()), 1, 0,
                                        dev),
            2);
  ThePlugin().quit(dev);
}

}  // namespace

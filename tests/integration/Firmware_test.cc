// Firmware upgrade through the built plug-in, as the host drives it: dlopen, a
// device from the factory export, the firmware callback registered with
// SetFwUploadClbk, the package fed in chunks through FirmwareUpgrade, the device
// ended with Quit; camsim plays the camera and checks every upload byte for byte.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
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
    ASSERT_NE(ThePlugin().Factory(1), nullptr) << "the plug-in exports no createDevice_1";
    ASSERT_NE(ThePlugin().Factory(2), nullptr) << "the plug-in exports no createDevice_2";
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

// A host that answers each request for data at once, from within its callback,
// with an empty chunk: over two seconds it is asked about twice, not in a loop.
TEST_F(FirmwareExports, EmptyAnswersWithinTheCallbackAreNotAskedForInALoop) {
  CamsimProcess camsim({"--camera", std::string(kAddress) + ":0", "--user", "admin", "--password", "secret"});
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  const std::string pkg = FirmwarePackage({{"fw.bin", FirmwareBytes(8000, 15)}}, false);
  Device dev(1, camsim.Port(kAddress));
  ASSERT_NE(dev.Handle(), nullptr);
  std::vector<std::string> chunks(10000, "");
  chunks.front() = pkg.substr(0, 3000);
  FirmwareHost& host = dev.Host(chunks, static_cast<int>(pkg.size()), Answer::kInside);
  ASSERT_EQ(host.Start(), 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_GE(host.Asks(), 2u);
  EXPECT_LE(host.Asks(), 4u);
  EXPECT_EQ(dev.Upgrade(nullptr, 0, 0, 1, 1), 0);
  int status = -1;
  ASSERT_TRUE(host.WaitFinal(kWaitMs, status));
  EXPECT_EQ(status, 42);  // CURLE_ABORTED_BY_CALLBACK
}

// A host that ends the device from within its firmware callback, on the upload
// thread, while the upload asks for data or on its final report: Quit returns,
// the host hears nothing more, and the upload ends as it stands (after the final
// report the reboot request still goes out).
struct QuittingFirmwareHost {
  void* device = nullptr;
  size_t quitOnCall = 1;  // the callback that ends the device, counted from 1
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> statuses;
  bool quitReturned = false;

  static int Callback(void* ctxB, int status, void*) {
    auto* self = static_cast<QuittingFirmwareHost*>(ctxB);
    std::unique_lock<std::mutex> lock(self->mutex);
    self->statuses.push_back(status);
    if (self->statuses.size() != self->quitOnCall) return 0;
    lock.unlock();
    ThePlugin().quit(self->device);
    lock.lock();
    self->quitReturned = true;
    self->changed.notify_all();
    return 0;
  }
  bool WaitQuitReturned() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return quitReturned; });
  }
};

TEST_F(FirmwareExports, QuitFromTheFirmwareCallbackReturns) {
  CamsimProcess camsim({"--camera", std::string(kAddress) + ":0", "--user", "admin", "--password", "secret"});
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  const std::string pkg = FirmwarePackage({{"fw.bin", FirmwareBytes(8000, 14)}}, false);
  struct Case {
    const char* what;
    int firstLength;  // of the package; the rest never comes
    const char* camsimSays;
  };
  const Case cases[] = {
      {"on the request for data", 3000, "firmware upload 1: bad: body ended"},
      {"on the final report", static_cast<int>(pkg.size()), "reboot requested"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QuittingFirmwareHost host;
    host.device = ThePlugin().Factory(1)(1, "admin", "secret", camsim.Port(kAddress), kAddress);
    ASSERT_NE(host.device, nullptr);
    ThePlugin().setFwUploadClbk(QuittingFirmwareHost::Callback, nullptr, &host, host.device);
    const int last = c.firstLength == static_cast<int>(pkg.size()) ? 1 : 0;
    ASSERT_EQ(ThePlugin().firmwareUpgrade(pkg.data(), c.firstLength, static_cast<int>(pkg.size()), last, 0,
                                          host.device),
              0);
    ASSERT_TRUE(host.WaitQuitReturned()) << "Quit waits for the thread it runs on";
    EXPECT_TRUE(camsim.WaitForLog(c.camsimSays)) << camsim.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lock(host.mutex);
    EXPECT_EQ(host.statuses, std::vector<int>{0});
  }
}

// A camera address whose connection attempts hang: a listener whose accept queue
// is full drops further connection requests until it closes.
class HangingListener {
 public:
  HangingListener() {
    m_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, kAddress, &addr.sin_addr);
    socklen_t length = sizeof addr;
    if (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(m_listener, 0) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
      return;
    m_port = ntohs(addr.sin_port);
    for (int i = 0; i < 8; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      m_queued.push_back(fd);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 300) == 0) {
        m_full = true;
        return;
      }
    }
  }
  ~HangingListener() { Close(); }
  bool Full() const { return m_full; }
  uint16_t Port() const { return m_port; }
  // Refuses the attempts that hang (at their next retry).
  void Close() {
    for (int fd : m_queued) close(fd);
    m_queued.clear();
    if (m_listener >= 0) close(m_listener);
    m_listener = -1;
  }

 private:
  int m_listener = -1;
  uint16_t m_port = 0;
  bool m_full = false;
  std::vector<int> m_queued;
};

int RecordFinal(void* ctxB, int status, void*) {
  static_cast<std::atomic<int>*>(ctxB)->store(status);
  return 0;
}

// The host ends the device and unloads the plug-in right after the final report,
// while the reboot request is still connecting: the plug-in stays loaded until
// the upload thread has left it, then goes.
TEST_F(FirmwareExports, UnloadWhileTheRebootRequestIsConnecting) {
  HangingListener camera;
  ASSERT_TRUE(camera.Full()) << "could not fill the listener's queue";
  // A copy of the library is a load of its own, which dlclose really unloads.
  char dir[] = "/tmp/fwunload-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string copy = std::string(dir) + "/libcorvane.so";
  {
    std::ifstream in(testsupport::LibPath("libcorvane.so"), std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  const auto create = reinterpret_cast<CreateDeviceFn>(dlsym(lib, "createDevice_1"));
  const auto setClbk = reinterpret_cast<SetFwUploadClbkFn>(dlsym(lib, "SetFwUploadClbk"));
  const auto upgrade = reinterpret_cast<FirmwareUpgradeFn>(dlsym(lib, "FirmwareUpgrade"));
  const auto quit = reinterpret_cast<QuitFn>(dlsym(lib, "Quit"));
  ASSERT_TRUE(create && setClbk && upgrade && quit);

  void* dev = create(1, "admin", "secret", camera.Port(), kAddress);
  std::atomic<int> final{-1};
  setClbk(RecordFinal, nullptr, &final, dev);
  // A total that ends with the first header: nothing to post, status 0, then the
  // reboot request.
  const std::string header = "fw.bin\n10\n";
  ASSERT_EQ(upgrade(header.data(), static_cast<int>(header.size()), static_cast<int>(header.size()), 1, 0, dev), 0);
  const auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (final.load() == -1 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(final.load(), 0);
  quit(dev);
  dlclose(lib);

  void* pinned = dlopen(copy.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  EXPECT_NE(pinned, nullptr) << "unloaded while the upload thread still runs in it";
  if (pinned != nullptr) dlclose(pinned);
  camera.Close();  // the connection attempt fails at its next retry; the thread ends
  const auto gone = Clock::now() + std::chrono::seconds(20);
  void* again = nullptr;
  while (Clock::now() < gone) {
    again = dlopen(copy.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (again == nullptr) break;
    dlclose(again);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(again, nullptr) << "the library stays loaded after the thread ended";
  std::remove(copy.c_str());
  rmdir(dir);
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

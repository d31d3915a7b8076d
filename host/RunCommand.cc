// plugin-host run: one device of the plug-in against a camera (by default a
// camera simulator it starts itself), shown live until time is up or Ctrl-C.
#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/Commands.h"
#include "host/ConnectDiagnosis.h"
#include "host/DeviceSession.h"
#include "host/HostProvider.h"
#include "host/PluginLibrary.h"
#include "host/Reporter.h"
#include "host/SimulatorProcess.h"
#include "host/SnapshotFile.h"

namespace host {

namespace {

// The built-in simulator: one camera on a loopback address, on a port the
// system picks, with motion and input schedules quick enough to see both
// change within a few seconds.
constexpr char kDemoAddress[] = "127.0.0.2";
constexpr char kDemoUser[] = "demo";
constexpr char kDemoMotion[] = "off:2,on:2";
constexpr char kDemoInput[] = "low:3,high:3";
constexpr int kSimulatorStartMs = 10000;
constexpr unsigned kChannel = 0;
constexpr int kExitSnapshot = 4;  // the picture asked for was not written
// The host's own connect to a camera the plug-in could not connect to, to say why.
constexpr int kProbeTimeoutMs = 3000;

// A fresh password for the simulator started here: no built-in secret.
std::string FreshPassword() {
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may hand over fewer bytes than asked, so the loop goes on from got until all 8 are
    // there or a call yields nothing.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // No random source: the clock still makes every run's password its own.
    const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
    // Byte i takes bits 8*i to 8*i+7 of the clock count. XOR instead of assignment keeps whatever
    // random bytes did arrive before the source failed.
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] ^= static_cast<unsigned char>(t >> (8 * i));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char b : bytes) {
    // High half first, two digits a byte: 0xa7 becomes "a7", and the 8 bytes make a password of 16
    // characters.
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

std::string Fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

int RunDevice(const RunOptions& o, const std::atomic<int>& stopRequests, FILE* out, FILE* err) {
  const auto start = std::chrono::steady_clock::now();
  const auto now = [start] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  Reporter rep(out, o.json, err);
  std::string error;

  // A picture that could never be written fails the run before it starts.
  if (!o.snapshot.empty() && !CheckSnapshotWritable(o.snapshot, error)) {
    rep.Fail(now(), "error", "ERROR   snapshot: " + error, JsonObject().Add("text", "snapshot: " + error));
    return kExitSnapshot;
  }

  PluginLibrary lib;
  if (!lib.Open(o.plugin, error)) {
    rep.Fail(now(), "error", "ERROR   " + error, JsonObject().Add("text", error));
    return 3;
  }
  const RegistrationInfo reg = lib.Register();
  {
    std::string names;
    for (const ModelInfo& m : reg.models) names += (names.empty() ? "" : ", ") + m.name;
    JsonObject f;
    f.Add("plugin", lib.Path()).Add("engineVersion", reg.engineVersion).Add("registerResult", reg.result);
    f.Add("models", names).Add("vendor", reg.models[0].vendor);
    rep.Say(now(), "loaded",
            "plug-in " + lib.Path() + ": engine version " + std::to_string(reg.engineVersion) + ", models " + names +
                " by " + reg.models[0].vendor + (reg.result == 0 ? " (registerPlugin answered 0!)" : ""),
            std::move(f));
  }
  if (lib.Api().createDevice[o.modelIndex] == nullptr) {
    error = "the plug-in has no factory export createDevice_" + std::to_string(o.modelIndex) + " for the " +
            o.modelName + " model";
    rep.Fail(now(), "error", "ERROR   " + error, JsonObject().Add("text", error));
    return 3;
  }
  if (lib.Api().SetProtInt == nullptr || lib.Api().Connect == nullptr || lib.Api().Quit == nullptr) {
    error = "the plug-in lacks SetProtInt, Connect or Quit";
    rep.Fail(now(), "error", "ERROR   " + error, JsonObject().Add("text", error));
    return 3;
  }

  // The camera: the one given, or a simulator started here.
  SimulatorProcess sim;
  std::string address = o.address, user = o.user, password = o.password;
  uint16_t port = o.port;
  if (address.empty()) {
    user = kDemoUser;
    password = FreshPassword();
    const std::vector<std::string> args = {"--no-port80", "--camera",   std::string(kDemoAddress) + ":0",
                                           "--user",      user,         "--password",
                                           password,      "--motion",   kDemoMotion,
                                           "--input",     kDemoInput};
    if (!sim.Start(o.camsim, args, kSimulatorStartMs, error)) {
      rep.Fail(now(), "error", "ERROR   " + error, JsonObject().Add("text", error));
      return 3;
    }
    address = sim.Address();
    port = sim.Port();
    JsonObject f;
    f.Add("address", address).Add("port", static_cast<int>(port)).Add("pid", static_cast<int64_t>(sim.Pid()));
    f.Add("motion", kDemoMotion).Add("input", kDemoInput);
    rep.Say(now(), "camsim",
            "camsim  camera simulator on " + address + ":" + std::to_string(port) + " (pid " +
                std::to_string(sim.Pid()) + "), motion " + kDemoMotion + ", input " + kDemoInput,
            std::move(f));
  }

  EventQueue queue;
  HostProvider provider([&queue, now](const std::string& text) {
    Event e;
    e.kind = EventKind::kNotice;
    e.t = now();
    e.text = text;
    queue.Push(std::move(e));
  });
  lib.Api().SetProtInt(provider.Context(), &HostProvider::Get, &HostProvider::Release);

  int exitCode = 0;
  std::string outcome;
  std::string snapshotFailure;  // why the picture was not written
  bool connected = false;
  bool connectedLate = false;  // Connect succeeded only after the stop
  double connectedAt = 0;
  double stoppedAt = -1;  // when the run was asked to end
  // The camera's link as the plug-in tells it (IsCamConnected): how often it
  // went down while the run went on, and whether it was down at the stop.
  const bool canTellLink = lib.Api().IsCamConnected != nullptr;
  bool linkUp = true;
  int losses = 0;
  double lostAt = -1;  // the last time it went down
  {
    DeviceSession dev(lib, queue, start, !o.snapshot.empty());
    if (!dev.Create(o.modelIndex, 1, user, password, port, address, error)) {
      rep.Fail(now(), "error", "ERROR   " + error, JsonObject().Add("text", error));
      lib.Api().SetProtInt(nullptr, nullptr, nullptr);
      return 3;
    }
    dev.RegisterCallbacks(DeviceSession::kMotionMetadata);
    dev.ConfigureMjpegChannel(kChannel, port);
    dev.EnableAlarms();
    dev.UpdateData();
    {
      JsonObject f;
      f.Add("model", o.modelName).Add("address", address).Add("port", static_cast<int>(port));
      f.Add("channel", static_cast<int>(kChannel)).Add("transport", "Motion Jpeg");
      rep.Say(now(), "connecting",
              "connect " + o.modelName + " at " + address + ":" + std::to_string(port) + ", channel " +
                  std::to_string(kChannel) + ": MJPEG over HTTP, motion and inputs enabled",
              std::move(f));
    }

    // Connect blocks while the plug-in identifies the camera; it runs on a
    // thread of its own so that Ctrl-C is seen and the output keeps flowing.
    std::atomic<bool> connectDone{false};
    std::atomic<int> connectResult{-1};
    const double connectStart = now();
    std::thread connector([&] {
      connectResult.store(dev.Connect(kChannel));
      connectDone.store(true);
      queue.Wake();
    });

    bool failed = false, stopping = false;
    double nextSecond = 0;
    std::vector<Event> batch;
    for (;;) {
      queue.Take(batch, 100);
      for (const Event& e : batch) rep.Show(e);
      const double t = now();
      if (!connected && !failed && !stopping && connectDone.load()) {
        const int r = connectResult.load();
        if (r == 0 || r == 20) {
          connected = true;
          connectedAt = t;
          nextSecond = t + 1;
          const DeviceIdentity id = dev.Identity();
          JsonObject f;
          f.Add("code", r).Add("message", lib.ErrorText(r)).Add("seconds", t - connectStart);
          f.Add("manufacturer", id.manufacturer).Add("model", id.model).Add("firmware", id.firmware);
          f.Add("mac", id.mac);
          // The camera's own texts, made safe for a terminal.
          const std::string maker = Reporter::Preview(id.manufacturer, 100), model = Reporter::Preview(id.model, 100);
          const std::string firmware = Reporter::Preview(id.firmware, 100), mac = Reporter::Preview(id.mac, 100);
          std::string plain = "connect answered " + lib.Describe(r) + " after " + Fixed(t - connectStart, 2) + " s";
          const std::string who = maker + (maker.empty() || model.empty() ? "" : " ") + model;
          if (!who.empty()) plain += ": " + who;
          if (!firmware.empty()) plain += ", firmware " + firmware;
          if (!mac.empty()) plain += ", MAC " + mac;
          rep.Say(t, "connected", plain, std::move(f));
        } else {
          failed = true;
          exitCode = 1;
          const std::string reason = DiagnoseConnectFailure(address, port, kProbeTimeoutMs);
          outcome = "connect failed: " + lib.Describe(r) + (reason.empty() ? "" : ": " + reason);
          JsonObject f;
          f.Add("code", r).Add("message", lib.ErrorText(r)).Add("seconds", t - connectStart);
          if (!reason.empty()) f.Add("reason", reason);
          rep.Fail(t, "connect_failed",
                   "ERROR   connect answered " + lib.Describe(r) + (reason.empty() ? "" : ": " + reason), std::move(f));
          break;
        }
      }
      if (connected && !stopping && canTellLink) {
        const bool up = dev.IsCamConnected() != 0;
        if (linkUp && !up) {
          ++losses;
          lostAt = t;
        }
        linkUp = up;
      }
      if (connected && t >= nextSecond) {
        rep.Second(t);
        nextSecond += 1;
        if (nextSecond < t) nextSecond = t + 1;
      }
      const bool timeUp = o.seconds > 0 && t >= o.seconds;
      if (!stopping && (stopRequests.load() > 0 || timeUp || !rep.Healthy())) {
        stopping = true;
        stoppedAt = t;
        rep.StopAt(t);
        const std::string why = stopRequests.load() > 0 ? "interrupted" : timeUp ? "time is up" : "output closed";
        if (outcome.empty()) outcome = why;
        if (!connectDone.load()) {
          exitCode = 1;
          outcome = why + " while connecting";
          // No host module connects any more and their waits are cut short;
          // the plug-in's own requests to the camera end within their time-outs.
          provider.ShutDown();
          dev.SetToDisconnect(kChannel);
          rep.Say(t, "stopping", "stop    " + why + " while connecting: waiting for Connect to return",
                  JsonObject().Add("reason", why).Add("connecting", true));
        } else {
          rep.Say(t, "stopping", "stop    " + why, JsonObject().Add("reason", why).Add("connecting", false));
        }
      }
      if (stopping && connectDone.load()) break;
    }
    connector.join();
    if (stopping && !connected && !failed) {
      // Connect returned after the stop. Nothing after the stop is shown, its
      // result included; a device it connected is still disconnected.
      const int r = connectResult.load();
      connectedLate = r == 0 || r == 20;
    }

    if (connected || connectedLate) {
      const int r = dev.Disconnect(kChannel);
      if (r != 0)
        rep.Fail(now(), "disconnect", "disconnect answered " + lib.Describe(r),
                 JsonObject().Add("code", r).Add("message", lib.ErrorText(r)));
    }
    dev.Quit();
    queue.Take(batch, 0);
    for (const Event& e : batch) rep.Show(e);

    if (!o.snapshot.empty()) {
      std::vector<uint8_t> picture;
      std::string why;
      if (!dev.LastPicture(picture)) {
        snapshotFailure = "no picture arrived, " + o.snapshot + " not written";
      } else if (!WriteSnapshot(o.snapshot, picture, why)) {
        snapshotFailure = why;
      }
      JsonObject j;
      j.Add("file", o.snapshot).Add("written", snapshotFailure.empty());
      if (!snapshotFailure.empty()) {
        j.Add("reason", snapshotFailure);
        rep.Fail(now(), "snapshot", "ERROR   snapshot: " + snapshotFailure, std::move(j));
      } else {
        j.Add("bytes", static_cast<uint64_t>(picture.size()));
        rep.Say(now(), "snapshot",
                "snapshot: last picture written to " + o.snapshot + " (" + std::to_string(picture.size()) + " bytes)",
                std::move(j));
      }
    }
  }
  lib.Api().SetProtInt(nullptr, nullptr, nullptr);

  const HostProvider::Counts counts = provider.GetCounts();
  if (counts.tablesHeld != 0 || counts.instancesLive != 0) {
    rep.Fail(now(), "warning",
            "WARNING the plug-in left " + std::to_string(counts.instancesLive) + " module instances and " +
                std::to_string(counts.tablesHeld) + " module tables unreleased",
            JsonObject().Add("instancesLive", counts.instancesLive).Add("tablesHeld", counts.tablesHeld));
  }
  if (sim.Pid() > 0) sim.Stop();

  // Summary. Everything is counted from the connect to the stop, the time the
  // stream ran; what came during the disconnect after it is not.
  const RunTotals& T = rep.Totals();
  const double span = connected ? (stoppedAt >= connectedAt ? stoppedAt : now()) - connectedAt : 0;
  const bool lostAtEnd = losses > 0 && !linkUp;
  if (exitCode == 0 && T.frames == 0) {
    exitCode = 1;
    outcome = "nothing arrived: no video frame" + (connected ? " in " + Fixed(span, 1) + " s" : std::string());
  } else if (exitCode == 0 && lostAtEnd) {
    exitCode = 1;
    outcome = "camera lost " + Fixed(lostAt - connectedAt, 1) + " s after the connect and not back by the stop (" +
              outcome + ")";
  } else if (exitCode == 0 && !rep.Healthy()) {
    // Not all that arrived could be shown: no run a script may take as done.
    exitCode = 1;
    outcome = "output closed";
  } else if (exitCode == 0) {
    outcome = "ok (" + outcome + (losses > 0 ? "; camera lost " + std::to_string(losses) + "x, back each time" : "") + ")";
  }
  if (!snapshotFailure.empty()) {
    if (exitCode == 0) exitCode = kExitSnapshot;
    outcome += "; snapshot not written";
  }
  std::string sizes, sizesJson;
  for (const auto& [size, n] : T.sizes) {
    sizes += (sizes.empty() ? "" : ", ") + size;
    sizesJson += std::string(sizesJson.empty() ? "" : ",") + JsonQuote(size) + ":" + std::to_string(n);
  }
  std::string alarms, alarmsJson;
  for (const auto& [id, a] : T.alarms) {
    alarms += std::string(alarms.empty() ? "" : "; ") + std::to_string(id) + " \"" + Reporter::Preview(a.name, 80) +
              "\" on " +
              std::to_string(a.on) + "x, off " + std::to_string(a.off) + "x";
    JsonObject j;
    j.Add("id", id).Add("name", a.name).Add("type", a.type).Add("on", a.on).Add("off", a.off).Add("state", a.state);
    alarmsJson += (alarmsJson.empty() ? "" : ",") + j.Str();
  }
  const double fps = span > 0 ? static_cast<double>(T.frames) / span : 0;
  JsonObject s;
  s.Add("result", outcome).Add("exitCode", exitCode).Add("seconds", span).Add("frames", T.frames);
  s.Add("keyFrames", T.keyFrames).Add("fps", fps).AddRaw("sizes", "{" + sizesJson + "}");
  s.AddRaw("alarms", "[" + alarmsJson + "]").Add("configRecords", T.configRecords).Add("dataRecords", T.dataRecords);
  s.Add("moduleMessages", T.moduleMessages).Add("notices", T.notices).Add("contextMismatches", T.contextMismatches);
  s.Add("droppedEvents", queue.Dropped()).Add("modulesCreated", counts.instancesCreated);
  s.Add("cameraLost", losses).Add("lostAtEnd", lostAtEnd);
  std::string plain = "summary " + std::to_string(T.frames) + " frames (" + std::to_string(T.keyFrames) +
                      " key frames) in " + Fixed(span, 1) + " s, " + Fixed(fps, 1) + " frames/s" +
                      (sizes.empty() ? "" : ", size " + sizes) + "\n        alarms: " +
                      (alarms.empty() ? "none" : alarms) + "\n        metadata: " + std::to_string(T.configRecords) +
                      " c and " + std::to_string(T.dataRecords) + " k records; " +
                      std::to_string(T.moduleMessages) + " module messages";
  if (T.contextMismatches != 0)
    plain += "\n        ERROR: " + std::to_string(T.contextMismatches) + " callbacks with wrong context words";
  if (queue.Dropped() != 0) plain += "\n        " + std::to_string(queue.Dropped()) + " events not shown (queue full)";
  plain += "\n        result: " + outcome;
  rep.SayPlain("summary", plain, std::move(s));
  return exitCode;
}

}  // namespace host

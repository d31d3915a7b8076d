// Every host callback the plug-in makes, on each thread it makes it on, calls one
// of the exports a host calls from its callbacks, once, on each of the models,
// through the built plug-in's exports: host thread inside Connect and Disconnect,
// housekeeping thread, a protocol module's own thread, firmware upload thread.
// Each cell is a device on a camsim camera of its own; the cells run in parallel
// on a pool of threads. A cell checks that the call returns, that the device then
// works (a Connect answers 0, frames and motion states arrive) or, after a Quit,
// has ended (no host callback after Quit returned, its module released but not
// from inside the module's own call), and ends the device. A cell that does not
// end in time is named, with the step it is in, and fails the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/FrameInfo.h"
#include "framework/HostCallbacks.h"
#include "framework/MotionThread.h"
#include "framework/ProtocolProvider.h"
#include "grandeye/GeyeEvoCam.h"
#include "grandeye/GeyeEvoMiniCam.h"
#include "grandeye/GrandeyeCamera.h"
#include "sim/MetadataMessages.h"
#include "tests/support/CamsimProcess.h"
#include "tests/support/CorvaneLibrary.h"
#include "tests/support/FirmwareHost.h"
#include "tests/support/ScriptedProvider.h"

// Set by a sanitizer's runtime when one is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

using testsupport::CamsimProcess;
using testsupport::ScriptedModule;
using testsupport::ScriptedProvider;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Bounds for a loaded machine under a sanitizer, far above what a cell needs.
constexpr auto kCellWithin = seconds(60);      // a whole cell; past it the cell is hung
constexpr auto kCallbackWithin = seconds(20);  // the callback of a plug-in thread comes
constexpr auto kMotionWithin = seconds(10);    // a motion state change (every second) arrives
constexpr auto kReleaseWithin = seconds(10);   // a module is released after a Quit
// After a Quit the cell watches this long for host callbacks that should not come:
// longer than a motion change and a housekeeping tick.
constexpr auto kQuietAfterQuit = milliseconds(1500);
constexpr int kWorkers = 48;

// ---- The plug-in, loaded as the host loads it ----

using Corvane = testsupport::CorvaneLibrary;
Corvane& Plugin() { return testsupport::CorvanePlugin(); }

// ---- The matrix ----

// A "Halocam" streams MJPEG through the host's "Web based" module; the
// Evolution-family devices take one H.264 RTSP main stream. On a camera that
// names itself "EVO-05LXD" that stream has the PSIA URL form and carries the
// analytics metadata, the usual set-up of these cameras.
struct Model {
  const char* name;
  int factory;  // createDevice_N
  const char* identity;  // camsim --model
  int codec;
  const char* transport;
  int addInfo;
  size_t deviceSize;
};
enum ModelBits { kHalocam = 1, kEvoMini = 2, kEvolutionPsia = 4, kEvo12 = 8 };
const Model kModels[] = {
    {"Halocam", 0, "EVO-12N", 8, "Motion Jpeg", 1, sizeof(CGrandeyeCamera)},
    {"Evo-Mini", 1, "EVO-05LXD", 6, "RTSP", 2, sizeof(CGeyeEvoMiniCam)},
    {"Evolution EVO-05LXD", 2, "EVO-05LXD", 6, "RTSP", 2, sizeof(CGeyeEvoCam)},
    {"Evolution EVO-12N", 2, "EVO-12N", 6, "RTSP", 2, sizeof(CGeyeEvoCam)},
};
constexpr int kAllModels = kHalocam | kEvoMini | kEvolutionPsia | kEvo12;
constexpr int kEvolutionFamily = kEvoMini | kEvolutionPsia | kEvo12;

// Where the callback runs.
enum class Where {
  kInsideConnect,     // the host's own thread, inside its Connect
  kInsideDisconnect,  // the host's own thread, inside its Disconnect
  kHousekeeping,      // the device's housekeeping thread
  kModule,            // a protocol module's own thread
  kUpload,            // the firmware upload thread
};
enum class Kind { kVideo, kAudio, kAlarm, kAlarmState, kAux, kAuxState, kDome, kConfig, kMetaData, kFwUpload };

// Alarm and input ids of the rows: the motion alarm, the first physical input,
// the certificate alarm, and an alarm and an input a module announces.
constexpr int kMotionAlarm = 0;
constexpr int kInputAlarm = 9;
constexpr int kCertificateAlarm = 1008;
constexpr int kModuleId = 77;
constexpr int kAnyId = -1;

struct Row {
  const char* name;
  Where where;
  Kind kind;
  int id;      // alarm or input id the trigger waits for, or kAnyId
  int update;  // metadata: 0 configuration record, 1 data record, -1 either
  int models;  // ModelBits the callback fires on
};
const Row kRows[] = {
    {"MetaDataClbk configuration record inside Connect", Where::kInsideConnect, Kind::kMetaData, kAnyId, 0, kAllModels},
    {"MetaDataClbk configuration record inside Disconnect", Where::kInsideDisconnect, Kind::kMetaData, kAnyId, 0,
     kEvolutionFamily},
    {"housekeeping AlarmClbk of the motion alarm", Where::kHousekeeping, Kind::kAlarm, kMotionAlarm, -1, kAllModels},
    {"housekeeping AlarmStateClbk of the motion alarm", Where::kHousekeeping, Kind::kAlarmState, kMotionAlarm, -1,
     kAllModels},
    {"housekeeping AlarmClbk of an input", Where::kHousekeeping, Kind::kAlarm, kInputAlarm, -1, kEvolutionPsia | kEvo12},
    {"housekeeping AlarmStateClbk of an input", Where::kHousekeeping, Kind::kAlarmState, kInputAlarm, -1,
     kEvolutionPsia | kEvo12},
    {"housekeeping AlarmClbk of the certificate alarm", Where::kHousekeeping, Kind::kAlarm, kCertificateAlarm, -1,
     kAllModels},
    {"housekeeping MetaDataClbk motion level", Where::kHousekeeping, Kind::kMetaData, kAnyId, 1, kEvolutionFamily},
    {"module VideoClbk", Where::kModule, Kind::kVideo, kAnyId, -1, kAllModels},
    {"module AudioClbk", Where::kModule, Kind::kAudio, kAnyId, -1, kAllModels},
    {"module AlarmClbk", Where::kModule, Kind::kAlarm, kModuleId, -1, kAllModels},
    {"module AlarmStateClbk", Where::kModule, Kind::kAlarmState, kModuleId, -1, kAllModels},
    {"module AuxClbk", Where::kModule, Kind::kAux, kModuleId, -1, kAllModels},
    {"module AuxStateClbk", Where::kModule, Kind::kAuxState, kModuleId, -1, kAllModels},
    {"module DomeDataClbk", Where::kModule, Kind::kDome, kAnyId, -1, kAllModels},
    {"module ConfigChangedClbk", Where::kModule, Kind::kConfig, kAnyId, -1, kAllModels},
    {"module MetaDataClbk", Where::kModule, Kind::kMetaData, kAnyId, -1, kEvolutionFamily},
    {"upload FwUploadClbk", Where::kUpload, Kind::kFwUpload, kAnyId, -1, kEvolutionFamily},
};

enum class Call {
  kQuit, kDisconnect, kDeviceDisconnect, kConnect, kDisconnectConnect, kUpdateData, kSetClbk,
  kSetMotionEnabled, kSetIOEnabled, kGetDeviceInformation, kMove, kSetToDisconnect, kDeviceSetToDisconnect,
};
const struct {
  Call call;
  const char* name;
} kCalls[] = {
    {Call::kQuit, "Quit"},
    {Call::kDisconnect, "Disconnect"},
    {Call::kDeviceDisconnect, "DeviceDisconnect"},
    {Call::kConnect, "Connect"},
    {Call::kDisconnectConnect, "Disconnect+Connect"},
    {Call::kUpdateData, "UpdateData"},
    {Call::kSetClbk, "Set...Clbk"},
    {Call::kSetMotionEnabled, "SetMotionEnabled"},
    {Call::kSetIOEnabled, "SetIOEnabled"},
    {Call::kGetDeviceInformation, "GetDeviceInformation"},
    {Call::kMove, "Move"},
    {Call::kSetToDisconnect, "SetToDisconnect"},
    {Call::kDeviceSetToDisconnect, "DeviceSetToDisconnect"},
};

struct Cell {
  const Model* model;
  const Row* row;
  Call call;
  std::string address;  // the camera's, its own
  std::string name;
};

std::vector<Cell> Matrix() {
  std::vector<Cell> cells;
  int n = 0;
  for (const Row& row : kRows)
    for (int m = 0; m < 4; ++m) {
      if ((row.models & (1 << m)) == 0) continue;
      for (const auto& c : kCalls) {
        // 127.0.97.1 onwards, 250 to a block.
        const std::string address =
            "127.0." + std::to_string(97 + n / 250) + "." + std::to_string(1 + n % 250);
        ++n;
        cells.push_back({&kModels[m], &row, c.call, address,
                         std::string(kModels[m].name) + " / " + row.name + " / " + c.name});
      }
    }
  return cells;
}

// ---- The host side of one cell ----

struct Host;
// The cell's own thread (the host's) knows its host; a module's delivering thread
// is marked while it delivers. Any other thread is one of the plug-in's.
thread_local const Host* t_hostOf = nullptr;
thread_local bool t_onModuleThread = false;

struct Host {
  const Cell* cell = nullptr;
  void* device = nullptr;
  std::atomic<bool> armed{false};
  std::atomic<bool> fired{false};
  std::atomic<bool> callDone{false};  // the call made from the callback has returned
  std::atomic<int> result{-100};
  std::atomic<int> secondResult{-100};  // Connect of Disconnect+Connect
  std::atomic<bool> quitReturned{false};
  std::atomic<int> lateCalls{0};
  std::atomic<const char*> lateKind{nullptr};
  std::atomic<int> frames{0};
  std::atomic<int> motionStates{0};  // of the motion poll
  std::atomic<bool> fireEnded{false};  // Fire's last access to this object is done
  std::vector<void*> blocks;  // written by the firing thread before fireEnded

  bool ThreadMatches() const {
    switch (cell->row->where) {
      case Where::kInsideConnect:
      case Where::kInsideDisconnect: return t_hostOf == this;
      case Where::kModule: return t_onModuleThread;
      case Where::kHousekeeping:
      case Where::kUpload: return t_hostOf != this && !t_onModuleThread;
    }
    return false;
  }

  // Every callback comes here first.
  void Seen(const char* kind) {
    if (quitReturned.load()) {
      ++lateCalls;
      lateKind = kind;
    }
  }

  void Trigger(Kind kind, int id, int update) {
    const Row& row = *cell->row;
    if (kind != row.kind || !armed.load() || !ThreadMatches()) return;
    if (row.id != kAnyId && id != row.id) return;
    if (row.update != -1 && update != row.update) return;
    if (fired.exchange(true)) return;
    MakeCall();
    fireEnded.store(true, std::memory_order_release);
  }

  void MakeCall();

  static int Video(void* ctxB, const uint8_t*, int, int, int64_t, FrameInfo*, int, void*) {
    auto* h = static_cast<Host*>(ctxB);
    h->Seen("VideoClbk");
    ++h->frames;
    h->Trigger(Kind::kVideo, kAnyId, -1);
    return 0;
  }
  static int Audio(void* ctxB, int, int, int, int, int, AudioInfo*, void*) {
    auto* h = static_cast<Host*>(ctxB);
    h->Seen("AudioClbk");
    h->Trigger(Kind::kAudio, kAnyId, -1);
    return 0;
  }
  static int Alarm(void* ctx2, int id, int, const char*, int, int, void*) {
    auto* h = static_cast<Host*>(ctx2);
    h->Seen("AlarmClbk");
    h->Trigger(Kind::kAlarm, id, -1);
    return 0;
  }
  static int AlarmState(void* ctx2, int, int id, int, int, int, const char*, void*) {
    auto* h = static_cast<Host*>(ctx2);
    h->Seen("AlarmStateClbk");
    if (id == kMotionAlarm && !t_onModuleThread && t_hostOf != h) ++h->motionStates;
    h->Trigger(Kind::kAlarmState, id, -1);
    return 0;
  }
  static int Aux(void* ctx2, int id, int, const char*, int, void*) {
    auto* h = static_cast<Host*>(ctx2);
    h->Seen("AuxClbk");
    h->Trigger(Kind::kAux, id, -1);
    return 0;
  }
  static int AuxState(void* ctx2, int, int id, void*) {
    auto* h = static_cast<Host*>(ctx2);
    h->Seen("AuxStateClbk");
    h->Trigger(Kind::kAuxState, id, -1);
    return 0;
  }
  static int Dome(void* ctxB, int, void*) {
    auto* h = static_cast<Host*>(ctxB);
    h->Seen("DomeDataClbk");
    h->Trigger(Kind::kDome, kAnyId, -1);
    return 0;
  }
  static int Config(void* ctxB, const char*, void*) {
    auto* h = static_cast<Host*>(ctxB);
    h->Seen("ConfigChangedClbk");
    h->Trigger(Kind::kConfig, kAnyId, -1);
    return 0;
  }
  static int MetaData(void* ctxB, const char*, int, int64_t, int, int update, void*) {
    auto* h = static_cast<Host*>(ctxB);
    h->Seen("MetaDataClbk");
    h->Trigger(Kind::kMetaData, kAnyId, update);
    return 0;
  }
  static int FwUpload(void* ctxB, int, void*) {
    auto* h = static_cast<Host*>(ctxB);
    h->Seen("FwUploadClbk");
    h->Trigger(Kind::kFwUpload, kAnyId, -1);
    return 0;
  }

  // Every host registration of the device, all going to this host.
  void Register() {
    auto& p = Plugin();
    p.SetVideoClbk(&Video, nullptr, this, device);
    p.SetAudioClbk(&Audio, nullptr, this, device);
    p.SetAlarmClbk(&Alarm, &AlarmState, nullptr, this, device);
    p.SetAuxClbk(&Aux, &AuxState, nullptr, this, device);
    p.SetMetaDataClbk(&MetaData, nullptr, this, device);
    p.SetDomeDataClbk(&Dome, nullptr, this, device);
    p.SetConfigChangedClbk(&Config, nullptr, this, device);
    p.SetFwUploadClbk(&FwUpload, nullptr, this, device);
  }
};

void Host::MakeCall() {
  auto& p = Plugin();
  char manufacturer[100], model[100], firmware[100], mac[100], json[2048];
  switch (cell->call) {
    case Call::kQuit:
      p.Quit(device);
      quitReturned = true;
      // Blocks of the sizes of the device and of its housekeeping thread's
      // object, zeroed: either one freed by the Quit and still used by the
      // plug-in reads a null table of functions or a null device from here, and
      // crashes, even without a sanitizer.
      for (const size_t size : {cell->model->deviceSize, sizeof(CVQMotionThread)})
        for (int i = 0; i < 64; ++i) blocks.push_back(std::calloc(1, size));
      break;
    case Call::kDisconnect: result = p.Disconnect(device, 0); break;
    case Call::kDeviceDisconnect: result = p.DeviceDisconnect(device); break;
    case Call::kConnect: result = p.Connect(device, 0); break;
    case Call::kDisconnectConnect:
      result = p.Disconnect(device, 0);
      secondResult = p.Connect(device, 0);
      break;
    case Call::kUpdateData: result = p.UpdateData(device); break;
    case Call::kSetClbk: Register(); break;
    case Call::kSetMotionEnabled: result = p.SetMotionEnabled(1, device); break;
    case Call::kSetIOEnabled: p.SetIOEnabled(1, device); break;
    case Call::kGetDeviceInformation:
      result = p.GetDeviceInformation(manufacturer, model, firmware, mac, json, device);
      break;
    case Call::kMove: result = p.Move(3, 50, device); break;  // pan right
    case Call::kSetToDisconnect: result = p.SetToDisconnect(device, 0); break;
    case Call::kDeviceSetToDisconnect: result = p.DeviceSetToDisconnect(device); break;
  }
  callDone = true;
}

// ---- One cell ----

// The step a cell is in, for the report of a hung or crashed cell.
struct Progress {
  // Atomic, so that a crash report can read them without the lock.
  std::atomic<const char*> step{"waiting for a worker"};
  std::atomic<bool> startedYet{false};
  std::atomic<bool> done{false};
  std::mutex mutex;
  Clock::time_point started{};  // under the lock
  std::vector<std::string> faults;  // under the lock
};

bool WaitFor(const std::atomic<bool>& flag, Clock::duration within) {
  const auto end = Clock::now() + within;
  while (!flag.load()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

bool Matches(const std::string& url, const std::string& address) {
  const std::string at = "//" + address;
  const size_t pos = url.find(at);
  if (pos == std::string::npos) return false;
  const char next = url.size() > pos + at.size() ? url[pos + at.size()] : '\0';
  return next == '/' || next == ':' || next == '\0';
}

// The newest module of channel 0 of the cell's device that is not destroyed.
std::shared_ptr<ScriptedModule> LiveModule(const ScriptedProvider& provider, const std::string& address) {
  const auto modules = provider.Modules();
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) {
    const ScriptedModule& m = **it;
    if (m.channel != 0 || !Matches(m.url, address)) continue;
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.destroyed) return *it;
  }
  return nullptr;
}

// Every module the cell's device ever had.
std::vector<std::shared_ptr<ScriptedModule>> ModulesOf(const ScriptedProvider& provider,
                                                       const std::string& address) {
  std::vector<std::shared_ptr<ScriptedModule>> out;
  for (const auto& m : provider.Modules())
    if (Matches(m->url, address)) out.push_back(m);
  return out;
}

bool AllReleased(const std::vector<std::shared_ptr<ScriptedModule>>& modules) {
  for (const auto& m : modules) {
    std::lock_guard<std::mutex> lock(m->mutex);
    if (!m->destroyed) return false;
  }
  return true;
}

const uint8_t kFrame[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff};  // the start of an IDR slice
const std::string& MetadataChunk() {
  static const std::string text = camsim::MetadataMessage(0.4, {{0.1, 0.2, 0.3, 0.4}});
  return text;
}

// One delivery of the row's kind (a frame for a video row), as a module makes it.
void Deliver(const ScriptedModule& m, const Model& model, Kind kind) {
  switch (kind) {
    case Kind::kVideo:
      if (model.factory == 0) {
        m.DeliverWebFrame(kFrame, sizeof kFrame, 0, 8);
      } else {
        FrameInfo info{};
        info.keyFrame = -1;
        m.DeliverVideo(kFrame, sizeof kFrame, 0, 0, &info);
      }
      break;
    case Kind::kAudio: {
      const uint8_t level[4] = {0x10, 0x00, 0, 0};
      m.DeliverAudio(0, 0, 0, 0, 0, 2, 1, 0, level, sizeof level);
      break;
    }
    case Kind::kAlarm: m.RaiseAlarm(kModuleId, 1, "Door", 0, 1); break;
    case Kind::kAlarmState: m.RaiseAlarmState(1, kModuleId, 0, 0, ""); break;
    case Kind::kAux: m.RaiseAux(kModuleId, 1, "Relay", 0); break;
    case Kind::kAuxState: m.RaiseAuxState(1, kModuleId); break;
    case Kind::kDome: m.RaiseDomeData(5); break;
    case Kind::kConfig: m.RaiseConfigChanged("<config/>"); break;
    case Kind::kMetaData: {
      const std::string& text = MetadataChunk();
      m.DeliverMetaData(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()), 0, 0, 0, 3);
      break;
    }
    case Kind::kFwUpload: break;
  }
}

bool DeliverFromModule(ScriptedModule& m, const Model& model, Kind kind) {
  return m.DeliverOnModuleThread([&] {
    t_onModuleThread = true;
    Deliver(m, model, kind);
    t_onModuleThread = false;
  });
}

// REENTRANCE_MATRIX_ONLY, when set, runs only the cells whose names hold it
// (when debugging).
bool Selected(const Cell& c) {
  const char* only = std::getenv("REENTRANCE_MATRIX_ONLY");
  return only == nullptr || c.name.find(only) != std::string::npos;
}

class ReentranceMatrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!Plugin().missing.empty()) return;
    s_cells = new std::vector<Cell>(Matrix());
    // Motion and the first input change every second, so each poll reports.
    std::vector<std::string> args = {"--no-port80", "--max-connections", "4000", "--user", "admin",
                                     "--password", "secret", "--motion", "on:1,off:1", "--input",
                                     "high:1,low:1"};
    for (const Cell& c : *s_cells)
      if (Selected(c)) args.insert(args.end(), {"--camera", c.address + ":0", "--model", c.model->identity});
    s_camsim = new CamsimProcess(args, 30000);
    s_provider = new ScriptedProvider;
    // A module's release waits for its own thread, as a real host's may.
    s_provider->SetReleaseWaitsForDeliveries(true);
    s_provider->Install(Plugin().SetProtInt);
  }
  static void TearDownTestSuite() {
    // The provider stays: a module thread of a hung cell may still use it.
    delete s_camsim;
    s_camsim = nullptr;
  }

  static std::vector<Cell>* s_cells;
  static CamsimProcess* s_camsim;
  static ScriptedProvider* s_provider;
};
std::vector<Cell>* ReentranceMatrix::s_cells = nullptr;
CamsimProcess* ReentranceMatrix::s_camsim = nullptr;
ScriptedProvider* ReentranceMatrix::s_provider = nullptr;

void Step(Progress& progress, const char* step) { progress.step = step; }

// Runs one cell on the calling thread; returns what went wrong.
std::vector<std::string> RunCell(const Cell& c, Host& h, Progress& progress, const CamsimProcess& camsim,
                                 ScriptedProvider& provider) {
  std::vector<std::string> faults;
  auto& p = Plugin();
  const Model& model = *c.model;
  const Row& row = *c.row;
  const uint16_t port = camsim.Port(c.address);
  t_hostOf = &h;
  h.cell = &c;

  Step(progress, "setting up the device");
  void* d = p.createDevice[model.factory](7, "admin", "secret", port, c.address.c_str());
  if (d == nullptr) return {"no device"};
  h.device = d;
  h.Register();
  // Motion level and boxes in the metadata. Inside Disconnect the boxes alone:
  // the configuration changes (and a record goes out) only when the motion event
  // comes or goes, which the level would keep.
  p.SetCapabilities(0, row.where == Where::kInsideDisconnect ? 0x2 : 0x3, 0, d);
  p.SetCodec(model.codec, 0, d);
  p.SetProtocol(model.transport, 0, d);
  p.SetAddInfo(model.addInfo, 0, d);
  p.SetVideoPort(port, 0, d);
  p.SetMotionEnabled(1, d);
  p.SetIOEnabled(1, d);
  if (row.id == kCertificateAlarm) p.SetSecureConn(d, 1, "-----BEGIN CERTIFICATE-----");
  p.UpdateData(d);  // as a host does once the settings are made: Halocam makes its module here

  // The callbacks of Connect and of the housekeeping thread may come before
  // Connect returns.
  if (row.where == Where::kInsideConnect || row.where == Where::kHousekeeping) h.armed = true;
  Step(progress, "Connect");
  const int connected = p.Connect(d, 0);
  if (!h.quitReturned.load() && connected != 0)
    faults.push_back("Connect answered " + std::to_string(connected));

  switch (row.where) {
    case Where::kInsideConnect:
      break;
    case Where::kInsideDisconnect: {
      // Metadata from the stream switches the motion boxes on; the Disconnect
      // switches them off again, which changes the configuration.
      auto m = LiveModule(provider, c.address);
      if (m == nullptr) {
        p.Quit(d);
        return {"no module after Connect"};
      }
      Step(progress, "metadata from the module before the Disconnect");
      DeliverFromModule(*m, model, Kind::kMetaData);
      h.armed = true;
      Step(progress, "Disconnect");
      const int r = p.Disconnect(d, 0);
      if (!h.quitReturned.load() && r != 0) faults.push_back("the host's Disconnect answered " + std::to_string(r));
      if (!h.fired.load()) {
        faults.push_back("Disconnect made no configuration record");
        p.Quit(d);
        return faults;
      }
      break;
    }
    case Where::kHousekeeping:
      Step(progress, "waiting for the housekeeping callback");
      WaitFor(h.fired, kCallbackWithin);
      break;
    case Where::kModule: {
      if (h.quitReturned.load()) break;
      auto m = LiveModule(provider, c.address);
      if (m == nullptr) {
        p.Quit(d);
        return {"no module after Connect"};
      }
      Step(progress, "the module's announcement before the state");
      if (row.kind == Kind::kAlarmState) DeliverFromModule(*m, model, Kind::kAlarm);
      if (row.kind == Kind::kAuxState) DeliverFromModule(*m, model, Kind::kAux);
      h.armed = true;
      Step(progress, "the module's delivery");
      DeliverFromModule(*m, model, row.kind);
      break;
    }
    case Where::kUpload: {
      if (h.quitReturned.load()) break;
      static const std::string package =
          testsupport::FirmwarePackage({{"fw.bin", testsupport::FirmwareBytes(4000, 20)}}, false);
      h.armed = true;
      Step(progress, "FirmwareUpgrade");
      const int r = p.FirmwareUpgrade(package.data(), static_cast<int>(package.size()),
                                      static_cast<int>(package.size()), 1, 0, d);
      if (r != 0) faults.push_back("FirmwareUpgrade answered " + std::to_string(r));
      Step(progress, "waiting for the upload callback");
      WaitFor(h.fired, kCallbackWithin);
      break;
    }
  }

  if (!h.fired.load()) {
    faults.push_back("the callback never came");
    Step(progress, "Quit after a callback that never came");
    p.Quit(d);
    return faults;
  }
  // The callback of a plug-in thread is still inside the call: wait for it.
  Step(progress, "waiting for the call made in the callback to return");
  WaitFor(h.callDone, kCellWithin);
  if (c.call == Call::kConnect && h.result.load() != 0)
    faults.push_back("Connect from the callback answered " + std::to_string(h.result.load()));
  if (c.call == Call::kDisconnectConnect && h.secondResult.load() != 0)
    faults.push_back("Connect after the Disconnect from the callback answered " +
                     std::to_string(h.secondResult.load()));

  auto modules = ModulesOf(provider, c.address);
  if (c.call == Call::kQuit) {
    // The device has ended for the host: a module's thread that goes on
    // delivering until its module is released reaches nobody.
    Step(progress, "after the Quit from the callback");
    if (row.where == Where::kModule)
      if (auto m = LiveModule(provider, c.address)) DeliverFromModule(*m, model, Kind::kVideo);
    std::this_thread::sleep_for(kQuietAfterQuit);
    Step(progress, "waiting for the modules' release after the Quit");
    const auto end = Clock::now() + kReleaseWithin;
    while (!AllReleased(modules) && Clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
    if (!AllReleased(modules)) faults.push_back("a module was never released after the Quit");
  } else {
    // The device goes on working: a Connect answers, the stream's frames and the
    // motion poll's states reach the host.
    Step(progress, "Connect after the call");
    const int r = p.Connect(d, 0);
    if (r != 0) faults.push_back("Connect after the call answered " + std::to_string(r));
    auto m = LiveModule(provider, c.address);
    if (m == nullptr) {
      faults.push_back("no module after the Connect that followed the call");
    } else {
      Step(progress, "a frame after the call");
      const int before = h.frames.load();
      DeliverFromModule(*m, model, Kind::kVideo);
      if (h.frames.load() <= before) faults.push_back("a frame after the call did not reach the host");
    }
    Step(progress, "a motion state after the call");
    const int states = h.motionStates.load();
    const auto end = Clock::now() + kMotionWithin;
    while (h.motionStates.load() <= states && Clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
    if (h.motionStates.load() <= states) faults.push_back("no motion state reached the host after the call");

    Step(progress, "Quit");
    p.Quit(d);
    h.quitReturned = true;
    std::this_thread::sleep_for(milliseconds(300));
    modules = ModulesOf(provider, c.address);
    if (!AllReleased(modules)) faults.push_back("a module was not released by Quit");
  }
  if (h.lateCalls.load() != 0) {
    const char* kind = h.lateKind.load();
    faults.push_back(std::to_string(h.lateCalls.load()) + " host callbacks after Quit returned, the last " +
                     (kind != nullptr ? kind : "?"));
  }
  for (const auto& m : modules)
    if (m->destroyedInsideDelivery.load())
      faults.push_back("module " + std::to_string(m->serial) + " was released from inside its own delivery");
  return faults;
}

// The cells and their progress, for the report of a crash.
std::atomic<const std::vector<Cell>*> g_cells{nullptr};
std::atomic<const std::vector<std::unique_ptr<Progress>>*> g_progress{nullptr};

// A crash (or a sanitizer's report) ends the whole run: name the cells that
// were running, one of which made it. Reads without locks, as the process is
// going down anyway.
void ReportRunningCells() {
  const std::vector<Cell>* cells = g_cells.load();
  const std::vector<std::unique_ptr<Progress>>* progress = g_progress.load();
  if (cells == nullptr || progress == nullptr) return;
  auto say = [](const std::string& text) { (void)!write(2, text.data(), text.size()); };
  say("cells running when the run ended:\n");
  for (size_t i = 0; i < cells->size() && i < progress->size(); ++i) {
    const Progress& pr = *(*progress)[i];
    if (pr.startedYet.load() && !pr.done.load())
      say("  " + (*cells)[i].name + ": in \"" + pr.step.load() + "\"\n");
  }
}

void OnFatalSignal(int signal) {
  ReportRunningCells();
  raise(signal);  // the handler was reset: the default action follows
}

void ReportCrashes() {
  if (__sanitizer_set_death_callback != nullptr) {
    __sanitizer_set_death_callback(&ReportRunningCells);
    return;
  }
  struct sigaction action {};
  action.sa_handler = &OnFatalSignal;
  action.sa_flags = SA_RESETHAND;
  for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(s, &action, nullptr);
}

TEST_F(ReentranceMatrix, EveryCallbackCallsEveryExportOnce) {
  ASSERT_TRUE(Plugin().missing.empty()) << "plug-in: " << Plugin().missing;
  ASSERT_TRUE(s_camsim != nullptr && s_camsim->Ready()) << (s_camsim ? s_camsim->Error() : "");

  const std::vector<Cell>& cells = *s_cells;
  // Hosts and progress records outlive the test: a thread of a hung cell may
  // still use them when the run ends.
  static std::vector<std::unique_ptr<Host>> hosts;
  static std::vector<std::unique_ptr<Progress>> progress;
  std::vector<size_t> todo;
  for (size_t i = 0; i < cells.size(); ++i) {
    hosts.push_back(std::make_unique<Host>());
    progress.push_back(std::make_unique<Progress>());
    if (Selected(cells[i]))
      todo.push_back(i);
    else
      progress.back()->done = true;
  }

  g_cells = &cells;
  g_progress = &progress;
  ReportCrashes();

  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (size_t k = next++; k < todo.size(); k = next++) {
        const size_t i = todo[k];
        Progress& pr = *progress[i];
        {
          std::lock_guard<std::mutex> lock(pr.mutex);
          pr.started = Clock::now();
        }
        pr.startedYet = true;
        std::vector<std::string> f = RunCell(cells[i], *hosts[i], pr, *s_camsim, *s_provider);
        // The firing thread is done with the host before its blocks are freed.
        while (hosts[i]->fired.load() && !hosts[i]->fireEnded.load(std::memory_order_acquire))
          std::this_thread::sleep_for(milliseconds(1));
        for (void* b : hosts[i]->blocks) std::free(b);
        hosts[i]->blocks.clear();
        {
          std::lock_guard<std::mutex> lock(pr.mutex);
          pr.faults = std::move(f);
        }
        pr.step = "done";
        pr.done = true;
      }
    });
  }

  // A cell past its time is a hang in the plug-in: once every other cell has
  // ended, name the hung ones with their step and end the run, since their
  // threads cannot be taken back.
  for (;;) {
    size_t running = 0, hung = 0;
    std::string report;
    const auto now = Clock::now();
    for (size_t i = 0; i < cells.size(); ++i) {
      std::lock_guard<std::mutex> lock(progress[i]->mutex);
      if (progress[i]->done) continue;
      ++running;
      if (progress[i]->startedYet.load() && now - progress[i]->started > kCellWithin) {
        ++hung;
        report += "  " + cells[i].name + ": in \"" + progress[i]->step.load() + "\"\n";
      }
    }
    if (running == 0) break;
    if (hung > 0 && hung == running) {
      std::fprintf(stderr, "FATAL: %zu cells did not end within %lld s:\n%s", hung,
                   static_cast<long long>(std::chrono::duration_cast<seconds>(kCellWithin).count()),
                   report.c_str());
      // What the other cells found, before the run ends.
      for (size_t i = 0; i < cells.size(); ++i) {
        std::lock_guard<std::mutex> lock(progress[i]->mutex);
        for (const auto& f : progress[i]->faults) std::fprintf(stderr, "%s: %s\n", cells[i].name.c_str(), f.c_str());
      }
      std::fflush(stderr);
      std::_Exit(1);
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  for (auto& t : workers) t.join();
  // Past here a sanitizer's end of the run (its report of races at exit) is no
  // crash of a cell, and the records may be gone.
  g_cells = nullptr;
  g_progress = nullptr;

  for (size_t i = 0; i < cells.size(); ++i)
    for (const auto& f : progress[i]->faults) ADD_FAILURE() << cells[i].name << ": " << f;
  EXPECT_EQ(kill(s_camsim->Pid(), 0), 0) << "camsim ended";
}

}  // namespace

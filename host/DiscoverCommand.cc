// plugin-host discover: one search of the discovery plug-in, as a recording
// server runs it, with each device description shown as it arrives.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "discovery/DeviceDesc.h"
#include "host/Commands.h"
#include "host/DiscoveryLibrary.h"
#include "host/HttpClient.h"
#include "host/Reporter.h"

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// A search lasts a little over four seconds; one that is still running after
// this long is reported and left to itself.
constexpr int kSearchLimitMs = 15000;

// What the host reads from one record, copied during the callback (the record
// is valid only then).
struct Found {
  double t = 0;
  uint32_t interface = 0;  // host order
  std::string vendor, model, name, firmware, mac, address, discName;
  int webPort = 0, modelId = 0, subModelId = 0;
};

// A text field: up to its first zero byte, never past its width.
std::string Field(const char* p, size_t width) { return std::string(p, strnlen(p, width)); }

// Receives the plug-in's callbacks on its discovery thread and hands the
// records to the thread that shows them.
class FoundQueue {
 public:
  explicit FoundQueue(Clock::time_point start) : m_start(start) {}

  static int Callback(DeviceDesc* device, unsigned count, void* userData, unsigned interfaceAddress) {
    try {
      auto* self = static_cast<FoundQueue*>(userData);
      if (self == nullptr || device == nullptr || count == 0) return 0;
      Found f;
      f.t = std::chrono::duration<double>(Clock::now() - self->m_start).count();
      f.interface = ntohl(interfaceAddress);
      f.vendor = Field(device->vendor, sizeof device->vendor);
      f.model = Field(device->model, sizeof device->model);
      f.name = Field(device->cameraName, sizeof device->cameraName);
      f.firmware = Field(device->softwareVersion, sizeof device->softwareVersion);
      f.discName = Field(device->discName, sizeof device->discName);
      const InterfaceDesc& i = device->interfaces[0];
      f.mac = Field(i.macAddress, sizeof i.macAddress);
      f.address = Field(i.address, sizeof i.address);
      f.webPort = device->webPort;
      f.modelId = device->modelId;
      f.subModelId = device->subModelId;
      // Notified under the lock: once the showing thread has taken the lock
      // after the search's end, this call is done with the queue.
      std::lock_guard<std::mutex> lock(self->m_mutex);
      self->m_found.push_back(std::move(f));
      self->m_cv.notify_one();
    } catch (...) {
    }
    return 0;
  }

  // Waits up to ms for a record, then moves every queued one to out.
  void Take(std::vector<Found>& out, int ms) {
    out.clear();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_found.empty(); });
    out.assign(std::make_move_iterator(m_found.begin()), std::make_move_iterator(m_found.end()));
    m_found.clear();
  }

 private:
  Clock::time_point m_start;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<Found> m_found;
};

// The IPv4 addresses of the interfaces that are up and take multicast, in
// the system's order, each once.
std::vector<uint32_t> MulticastInterfaces() {
  std::vector<uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_MULTICAST) == 0) continue;
    const uint32_t v = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    bool seen = false;
    for (uint32_t o : out) seen = seen || o == v;
    if (!seen) out.push_back(v);
  }
  freeifaddrs(list);
  return out;
}

std::string Fixed(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

int RunDiscover(const DiscoverOptions& o, const std::atomic<int>& stopRequests, FILE* out, FILE* err) {
  const auto start = Clock::now();
  const auto now = [start] { return std::chrono::duration<double>(Clock::now() - start).count(); };
  Reporter rep(out, o.json, err);
  std::string error;

  DiscoveryLibrary lib;
  if (!lib.Open(o.plugin, error)) {
    rep.Fail(now(), "error", "ERROR   " + error, JsonObject().Add("text", error));
    return 3;
  }
  std::vector<uint32_t> interfaces = o.interfaces;
  if (interfaces.empty()) interfaces = MulticastInterfaces();
  std::string names, namesJson;
  for (uint32_t a : interfaces) {
    names += (names.empty() ? "" : ", ") + AddressText(a);
    namesJson += std::string(namesJson.empty() ? "" : ",") + JsonQuote(AddressText(a));
  }
  {
    const DiscoveryApi& api = lib.Api();
    uint8_t kind = 0, count = 0;
    if (api.registerPlugin != nullptr) api.registerPlugin(&kind, &count);
    const int engine = api.getEngineVersion != nullptr ? api.getEngineVersion() : 0;
    char display[64] = {};
    if (api.GetDiscName != nullptr) api.GetDiscName(display, sizeof display);
    const std::string shown = Reporter::Preview(Field(display, sizeof display), 60);
    JsonObject f;
    f.Add("plugin", lib.Path()).Add("engineVersion", engine).Add("pluginKind", static_cast<int>(kind));
    f.Add("name", Field(display, sizeof display));
    rep.Say(now(), "loaded",
            "plug-in " + lib.Path() + ": \"" + shown + "\", engine version " + std::to_string(engine) +
                ", plug-in kind " + std::to_string(kind),
            std::move(f));
  }
  if (interfaces.empty()) {
    error = "no IPv4 interface is up with multicast; name one with --interface ADDR";
    rep.Fail(now(), "error", "ERROR   " + error, JsonObject().Add("text", error));
    return 1;
  }
  rep.Say(now(), "searching", "search  on " + names + " (about four seconds)",
          JsonObject().AddRaw("interfaces", "[" + namesJson + "]"));

  // The queue outlives this function when the search does not end in time: a
  // late callback must still find it.
  auto* queue = new FoundQueue(start);
  const double searchStart = now();
  lib.Find(interfaces, &FoundQueue::Callback, queue);
  // The host lets go of the library at once; it stays loaded for exactly as
  // long as the search runs.
  lib.Release();

  // A camera may answer more than once (to the group and to the sender): every
  // answer is shown, and the summary counts devices by MAC and address.
  uint64_t answers = 0;
  std::set<std::string> devices;
  bool interrupted = false, ended = false;
  std::vector<Found> batch;
  const auto show = [&](const std::vector<Found>& found) {
    for (const Found& f : found) {
      if (interrupted) continue;
      ++answers;
      devices.insert(f.mac + " " + f.address);
      JsonObject j;
      j.Add("interface", AddressText(f.interface)).Add("vendor", f.vendor).Add("model", f.model);
      j.Add("name", f.name).Add("mac", f.mac).Add("address", f.address).Add("webPort", f.webPort);
      j.Add("firmware", f.firmware).Add("modelId", f.modelId).Add("subModelId", f.subModelId);
      j.Add("discoveredBy", f.discName);
      std::string plain = "device  \"" + Reporter::Preview(f.name, 100) + "\": " + Reporter::Preview(f.model, 100);
      if (!f.vendor.empty()) plain += " by " + Reporter::Preview(f.vendor, 100);
      if (!f.firmware.empty()) plain += ", firmware " + Reporter::Preview(f.firmware, 100);
      plain += ", MAC " + Reporter::Preview(f.mac, 100) + ", address " + Reporter::Preview(f.address, 200) +
               ", web port " + std::to_string(f.webPort) + " (answered on " + AddressText(f.interface) + ")";
      rep.Say(f.t, "device", plain, std::move(j));
    }
  };
  while (!ended) {
    queue->Take(batch, 100);
    show(batch);
    if (!lib.StillLoaded()) {
      ended = true;
      break;
    }
    const double t = now();
    if (!interrupted && (stopRequests.load() > 0 || !rep.Healthy())) {
      interrupted = true;
      const std::string why = stopRequests.load() > 0 ? "interrupted" : "output closed";
      rep.Say(t, "stopping", "stop    " + why + ": waiting for the search to end",
              JsonObject().Add("reason", why));
    }
    if (t - searchStart > kSearchLimitMs / 1000.0) break;
  }
  const double seconds = now() - searchStart;
  int exitCode = 0;
  std::string result;
  if (ended) {
    queue->Take(batch, 0);  // no callback comes after the library has gone
    show(batch);
    delete queue;
    result = answers > 0 ? "ok" : "nothing found";
    if (!rep.Healthy()) result += " (output closed)";
    else if (interrupted) result += " (interrupted)";
    // What was found could not be shown: a script must not take it as done.
    if (answers == 0 || !rep.Healthy()) exitCode = 1;
  } else {
    exitCode = 1;
    result = "the search still ran after " + Fixed(seconds, 1) + " s";
    rep.Fail(now(), "error", "ERROR   " + result, JsonObject().Add("text", result));
  }
  JsonObject s;
  const uint64_t distinct = devices.size();
  s.Add("result", result).Add("exitCode", exitCode).Add("devices", distinct).Add("answers", answers);
  s.Add("seconds", seconds).AddRaw("interfaces", "[" + namesJson + "]");
  rep.SayPlain("summary",
               "summary " + std::to_string(distinct) + (distinct == 1 ? " device (" : " devices (") +
                   std::to_string(answers) + (answers == 1 ? " answer)" : " answers)") + " in " + Fixed(seconds, 1) +
                   " s on " + names + "\n        result: " + result,
               std::move(s));
  return exitCode;
}

}  // namespace host

#pragma once
// The host's streaming-protocol provider: what SetProtInt hands to the plug-in.
// It has one module, "Web based" (MJPEG over HTTP, MjpegClient), and answers a
// null table for every other transport name, as a host without that module
// does. Each instance calls the frame function it was created with (or, without
// one, the video function registered on it) on the instance's own thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "framework/ProtocolProvider.h"
#include "host/MjpegClient.h"

namespace host {

inline constexpr char kWebBasedModule[] = "Web based";

struct WebInstance;

class HostProvider {
 public:
  // Texts for the person running the host: names asked for that this host does
  // not have, and module messages while no error-log function is registered.
  using NoticeFn = std::function<void(const std::string& text)>;

  // Modules are created through entry 0 of the table, which carries no context
  // word: they belong to the provider constructed last.
  explicit HostProvider(NoticeFn notice = {});
  ~HostProvider();  // ends instances the plug-in left alive
  HostProvider(const HostProvider&) = delete;
  HostProvider& operator=(const HostProvider&) = delete;

  // The three words SetProtInt takes.
  void* Context() { return this; }
  static ProtIntTable* Get(void* context, const char* name);
  static int Release(void* context, const char* name);

  // Time-outs and snapshot pace of the modules created from now on (only the
  // timing fields of the settings are read).
  void SetModuleTimings(const MjpegSettings& timings);

  // The host is going away: every instance's waits are cut short and no
  // instance connects from now on (Connect answers 3, "Not Connected").
  void ShutDown();
  bool ShuttingDown() const { return m_shuttingDown.load(); }

  struct Counts {
    int tablesHeld = 0;        // Get answers not yet released
    int instancesLive = 0;
    int instancesCreated = 0;
    int unknownNames = 0;      // Get calls for a module this host does not have
    uint64_t pictures = 0;     // pictures of instances already destroyed
  };
  Counts GetCounts() const;

  // Internal to the table's entries.
  WebInstance* Find(void* handle);
  void Notice(const std::string& text) const;
  WebInstance* Create(uint32_t address, const char* user, const char* password, const char* url, int port,
                      int snapshotMode, ProtFrameFunc frameFunc, int channel, void* context);
  void Destroy(WebInstance* inst);
  static HostProvider* Current();

 private:
  NoticeFn m_notice;
  mutable std::mutex m_mutex;
  std::set<WebInstance*> m_instances;
  MjpegSettings m_timings;
  Counts m_counts;
  std::atomic<bool> m_shuttingDown{false};
};

}  // namespace host

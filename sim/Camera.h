#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/Connection.h"
#include "sim/FrameSource.h"
#include "sim/Options.h"

namespace camsim {

// One simulated camera: its settings, its motion and input state over time, its
// fault rules and its pictures. Serve() answers one connection.
class Camera {
 public:
  explicit Camera(const CameraConfig& config);

  const CameraConfig& Config() const { return m_config; }
  // The camera's own port, known once it listens (the system's pick for port 0).
  void SetPort(uint16_t port) { m_port = port; }
  uint16_t Port() const { return m_port; }

  // Seconds since the camera started.
  double Now() const;
  int MotionAt(double t) const;
  double NextMotionChange(double t) const;
  int InputAt(double t) const;
  double NextInputChange(double t) const;

  void Serve(Connection& conn);

  // The answer text to a discovery probe.
  std::string DiscoveryAnswer() const;
  // "key=value" lines of the identity answer for the keys asked for (all when none).
  std::string IdentityBody(const std::vector<std::pair<std::string, std::string>>& asked) const;

 private:
  enum class Auth { Good, Missing, Wrong, Malformed };
  Auth CheckAuth(const Request& req, std::string& user) const;
  std::optional<FaultKind> TakeFault(const std::string& path);
  std::string MacWithColons() const;

  // One request being answered.
  struct Exchange {
    Connection& conn;
    const Request& req;
    Auth auth;
    size_t oversize = 0;  // pad the answer to this length; 0: no padding
  };

  // Answers by path. Fixed answers go through SendFixed, endless ones start with
  // SendStreamHead; both apply the oversize fault.
  void Route(Exchange& ex);
  bool SendFixed(Exchange& ex, int code, const std::string& reason, const std::string& contentType,
                 const std::string& body, const std::string& extraHeaders = "");
  bool SendStreamHead(Exchange& ex, const std::string& head, const std::string& firstPiece);
  void ServeMotion(Exchange& ex);
  void ServeInput(Exchange& ex);
  void ServeVideo(Exchange& ex, bool withMetadata);
  void ServeSnapshot(Exchange& ex);
  void ServeMetadata(Exchange& ex);
  void ServeSet(Exchange& ex);
  void ServeUpload(Exchange& ex);
  void ServeReboot(Exchange& ex);
  void ServeHalocamControl(Exchange& ex);
  void SendGarbage(Connection& conn);
  bool Allowed(Exchange& ex, bool anonymousOk);
  std::string MetadataNow(double t) const;
  std::string VideoPart(uint64_t index, double t, bool withMetadata);

  const CameraConfig m_config;
  const std::chrono::steady_clock::time_point m_start;
  uint16_t m_port = 0;
  FrameSource m_frames;
  std::atomic<int> m_motionOverride{-1};  // -1: follow the schedule
  std::atomic<int> m_inputOverride{-1};
  std::atomic<int> m_inputAnswered{-1};   // input state of the last input answer
  std::mutex m_faultMutex;
  std::vector<FaultRule> m_faults;        // counts go down as rules are used
  std::atomic<int> m_uploads{0};          // firmware uploads received
};

}  // namespace camsim

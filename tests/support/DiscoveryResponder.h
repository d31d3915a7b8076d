#pragma once
// The camera side of the discovery exchange, for tests and the camera simulator:
// listens for probes on 225.0.0.37:12345 and answers each with scripted texts,
// from chosen source addresses, to the answer group 225.0.0.38 or straight to the
// prober's interface address, on port 12346. No test framework inside.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class DiscoveryResponder {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Target { Group, Interface };

  struct Answer {
    std::string text;                 // the datagram, sent byte for byte
    std::string from = "127.0.0.50";  // source address (any address of 127/8 on lo)
    Target to = Target::Group;
    std::string onlyForProbeFrom;     // answer only the probe from this address ("" = every probe)
    int delayMs = 0;                  // after the probe arrived
  };

  struct Probe {
    std::string from;   // source address of the probe
    uint16_t port = 0;  // its source port
    std::string bytes;  // exactly what arrived
    Clock::time_point at;
  };

  explicit DiscoveryResponder(std::vector<Answer> script);
  ~DiscoveryResponder();  // stops
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // Binds the probe port on lo and starts answering; false with the reason.
  bool Start(std::string* error);
  void Stop();

  std::vector<Probe> Probes() const;
  int AnswersSent() const { return m_sent.load(); }
  // Waits up to `timeout` for at least `count` probes.
  bool WaitForProbes(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Pending {
    Clock::time_point due;
    const Answer* answer;
    std::string probeFrom;
  };
  void Run();
  void SendDue(std::vector<Pending>& pending);

  const std::vector<Answer> m_script;
  int m_probeSocket = -1;
  int m_sendSocket = -1;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_sent{0};
  mutable std::mutex m_mutex;
  std::vector<Probe> m_probes;
  std::thread m_thread;
};

// Sends one UDP datagram from `from` (any port) to `to`:`port`. The source needs
// no configured address: every address of 127/8 is local on lo.
bool SendUdpFrom(int socket, const std::string& from, const std::string& to, uint16_t port,
                 std::string_view bytes);

}  // namespace testsupport

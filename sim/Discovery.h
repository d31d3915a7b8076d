#pragma once
#include <memory>
#include <string>
#include <vector>

#include "sim/Camera.h"
#include "sim/Stopper.h"

namespace camsim {

// Answers the cameras' multicast discovery probe: a datagram starting with
// "Oncam Grandeye." sent to 225.0.0.37 port 12345. Every camera played with
// --discovery answers each probe with its answer text, sent from its own address
// to 225.0.0.38 port 12346 and/or to the prober's address at port 12346.
// Everything stays on the loopback interface: the group is joined there, the
// answers leave through it, and answers go only to loopback senders.
class DiscoveryAnswerer {
 public:
  DiscoveryAnswerer(std::vector<Camera*> cameras, Stopper& stopper);
  ~DiscoveryAnswerer();
  DiscoveryAnswerer(const DiscoveryAnswerer&) = delete;
  DiscoveryAnswerer& operator=(const DiscoveryAnswerer&) = delete;

  bool Open(std::string& error);
  void Run();  // until the stopper stops

 private:
  void Answer(const Camera& camera, uint32_t senderHostOrder);

  std::vector<Camera*> m_cameras;
  Stopper& m_stopper;
  int m_fd = -1;
};

}  // namespace camsim

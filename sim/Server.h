#pragma once
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/Camera.h"
#include "sim/Connection.h"
#include "sim/Options.h"
#include "sim/Stopper.h"

namespace camsim {

// Listens on every camera's addresses and serves each connection on a thread of
// its own, at most maxConnections at once; connections beyond that are closed
// at once. Run() returns after Stop() once every connection thread has ended.
class Server {
 public:
  Server(const Options& options, std::vector<std::unique_ptr<Camera>>& cameras, Stopper& stopper);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds every listener. Endpoints that listen are added to ready ("ADDR:PORT").
  bool Listen(std::vector<std::string>& ready, std::string& error);
  void Run();

 private:
  struct Listener {
    int fd;
    Camera* camera;
    std::string local;  // "ADDR:PORT"
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<SocketSlot> slot;
  };

  int OpenListener(const std::string& address, uint16_t port, uint16_t& bound, std::string& error);
  void Accept(const Listener& l);
  void Reap(bool all);

  const Options& m_options;
  std::vector<std::unique_ptr<Camera>>& m_cameras;
  Stopper& m_stopper;
  std::vector<Listener> m_listeners;
  std::list<Worker> m_workers;
};

}  // namespace camsim

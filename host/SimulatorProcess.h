#pragma once
// Runs the camera simulator (camsim, built beside plugin-host) as a child
// process: starts it, waits for its "camsim ready ADDR:PORT ..." line and ends
// it again. The child gets a process group of its own, so a Ctrl-C at the
// terminal reaches plugin-host alone and plugin-host decides when the camera
// goes away; and it is sent SIGTERM should plugin-host die first.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host {

class SimulatorProcess {
 public:
  SimulatorProcess() = default;
  ~SimulatorProcess() { Stop(); }
  SimulatorProcess(const SimulatorProcess&) = delete;
  SimulatorProcess& operator=(const SimulatorProcess&) = delete;

  // false with a reason (and what camsim wrote to its standard error) when it
  // does not start or announce itself within waitMs.
  bool Start(const std::string& program, const std::vector<std::string>& args, int waitMs, std::string& error);
  // SIGTERM, up to waitMs for the exit, then SIGKILL. Returns the exit status
  // as waitpid gives it, or -1 when nothing ran.
  int Stop(int waitMs = 3000);

  pid_t Pid() const { return m_pid; }
  // The first endpoint of the ready line.
  const std::string& Address() const { return m_address; }
  uint16_t Port() const { return m_port; }
  const std::string& ReadyLine() const { return m_readyLine; }
  // What camsim wrote to its standard error so far (bounded).
  std::string ErrorOutput() const;

 private:
  pid_t m_pid = -1;
  int m_stdout = -1;
  int m_stderrFile = -1;
  std::string m_address;
  uint16_t m_port = 0;
  std::string m_readyLine;
};

// The pid of the simulator running now, for the forced exit on a second
// Ctrl-C (read from the signal thread). -1 when none runs.
pid_t RunningSimulatorPid();

}  // namespace host

#pragma once
// Runs the built camera simulator (bin/camsim) as a child process for a test:
// starts it, waits for its "camsim ready ..." line and ends it on destruction.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class CamsimProcess {
 public:
  // args are camsim's arguments (without the program name), e.g.
  // {"--camera", "127.0.0.2:0", "--model", "EVO-12N"}. Waits up to waitMs for the
  // ready line; check Ready() and Error() afterwards. The words of the
  // environment variable CAMSIM_EXTRA_ARGS, when set, come before args.
  explicit CamsimProcess(const std::vector<std::string>& args, int waitMs = 10000);
  // SIGTERM, up to 5 s for a clean exit, then SIGKILL. When CAMSIM_EXTRA_ARGS
  // made the cameras strict, a request they refused fails the running test.
  ~CamsimProcess();
  CamsimProcess(const CamsimProcess&) = delete;
  CamsimProcess& operator=(const CamsimProcess&) = delete;

  bool Ready() const { return m_ready; }
  // Why it is not ready (with camsim's standard error), empty when ready.
  const std::string& Error() const { return m_error; }
  const std::string& ReadyLine() const { return m_readyLine; }
  // Endpoints of the ready line in order: each camera's own port, then its port 80.
  const std::vector<std::pair<std::string, uint16_t>>& Endpoints() const { return m_endpoints; }
  // The camera's own port on address (its first endpoint), 0 when not listed.
  uint16_t Port(const std::string& address) const;
  // Whether camsim also answers on port 80 of address.
  bool HasPort80(const std::string& address) const;
  // camsim's standard error so far (with --verbose: every request received).
  std::string Log() const;
  // Waits up to ms until the log holds needle.
  bool WaitForLog(const std::string& needle, int ms = 5000) const;
  pid_t Pid() const { return m_pid; }
  // Sends signal (SIGTERM by default) and waits up to waitMs. Returns the exit
  // status as waitpid gives it, or -1 when it did not end in time (then killed).
  int Stop(int signal = 15, int waitMs = 5000);

 private:
  pid_t m_pid = -1;
  int m_stdout = -1;
  std::string m_logPath;
  bool m_ready = false;
  bool m_strictFromEnvironment = false;
  std::string m_error;
  std::string m_readyLine;
  std::vector<std::pair<std::string, uint16_t>> m_endpoints;
};

// One GET of path to a camsim camera (its control path /camsim/set, say) with the
// given Basic credentials text; reads until camsim closes or waitMs pass without
// data. Returns the whole answer, header included (empty when nothing came).
std::string CamsimGet(const std::string& address, uint16_t port, const std::string& path,
                      const std::string& basicCredentials, int waitMs = 10000);

}  // namespace testsupport

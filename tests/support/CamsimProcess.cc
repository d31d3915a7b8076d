/*
 * Forks and execs the simulator with its standard output on a pipe and its standard error in a
 * temporary log file, then reads the pipe until the first full line tells whether it is ready and
 * which endpoints it serves. The log is a file rather than a second pipe, so it can be read at any
 * moment, even after the child has ended. Stopping signals the child, polls for its exit and reaps
 * it, and the stored pid is -1 whenever no child is left to reap. A separate helper makes one
 * plain HTTP request over its own socket.
 */
#include "tests/support/CamsimProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/TestPaths.h"

extern char** environ;

namespace testsupport {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

CamsimProcess::CamsimProcess(const std::vector<std::string>& args, int waitMs) {
  char logTemplate[] = "/tmp/camsim-log-XXXXXX";
  const int logFd = mkstemp(logTemplate);
  if (logFd < 0) {
    m_error = "cannot make a log file";
    return;
  }
  m_logPath = logTemplate;
  int out[2];
  // Both ends close on exec; the copy that dup2 puts on descriptor 1 does not carry the flag, so
  // only that one reaches camsim.
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(logFd);
    m_error = "cannot make a pipe";
    return;
  }
  const std::string program = BinPath("camsim");
  // Words of CAMSIM_EXTRA_ARGS go first, as defaults for every camera: a suite
  // can run once more against stricter cameras without a change of its own.
  std::vector<std::string> extra;
  if (const char* env = std::getenv("CAMSIM_EXTRA_ARGS")) {
    std::istringstream words(env);
    for (std::string w; words >> w;) extra.push_back(w);
  }
  // The pointers borrow from program, extra and args, which must stay unchanged until the fork.
  // The array is built here because allocating memory in the child is not async-signal-safe.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : extra) argv.push_back(const_cast<char*>(a.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Checked before the fork so the reason can be reported; a failed execve in the child shows up
  // here only as an early end of the pipe.
  if (access(program.c_str(), X_OK) != 0) {
    const int err = errno;
    close(out[0]);
    close(out[1]);
    close(logFd);
    m_error = "cannot start " + program + ": " + std::strerror(err);
    return;
  }
  const pid_t parent = getpid();
  m_pid = fork();
  if (m_pid == 0) {
    // Child: only async-signal-safe calls until exec. A test that crashes, or is
    // killed for its time-out, runs no destructor: the simulator is killed with
    // its parent instead of living on with the test's addresses and ports. (The
    // signal follows the forking thread; every test starts camsim from the thread
    // that owns it.) A parent already gone before the request is seen here.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // No signals blocked, whatever the test thread blocks.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(out[1], 1);
    dup2(logFd, 2);
    execve(program.c_str(), argv.data(), environ);
    _exit(127);
  }
  // Saved at once, since the close calls may overwrite errno.
  const int forkError = errno;
  // While the parent held a write end, read would never report end of file after the child's
  // death.
  close(out[1]);
  close(logFd);
  if (m_pid < 0) {
    m_pid = -1;
    close(out[0]);
    m_error = "cannot start " + program + ": " + std::strerror(forkError);
    return;
  }
  m_stdout = out[0];

  std::string text;
  const int64_t deadline = NowMs() + waitMs;
  // The line may arrive in pieces, so text grows until it holds a newline. Each pass recomputes
  // the time left, so interrupted polls do not extend the wait.
  while (text.find('\n') == std::string::npos) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      m_error = "no ready line within " + std::to_string(waitMs) + " ms";
      break;
    }
    pollfd p{m_stdout, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[1024];
    const ssize_t n = read(m_stdout, buf, sizeof buf);
    if (n <= 0) {
      m_error = "camsim ended before it was ready";
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  if (m_error.empty()) {
    m_readyLine = text.substr(0, text.find('\n'));
    std::istringstream words(m_readyLine);
    std::string w1, w2, ep;
    words >> w1 >> w2;
    if (w1 != "camsim" || w2 != "ready") {
      m_error = "unexpected first line: " + m_readyLine;
    } else {
      while (words >> ep) {
        const size_t colon = ep.rfind(':');
        if (colon == std::string::npos) continue;
        m_endpoints.emplace_back(ep.substr(0, colon),
                                 static_cast<uint16_t>(std::strtoul(ep.c_str() + colon + 1, nullptr, 10)));
      }
      m_ready = true;
    }
  }
  // A child that missed the deadline is still running here; the destructor's Stop ends it.
  if (!m_ready) m_error += "\n--- camsim stderr ---\n" + Log();
}

CamsimProcess::~CamsimProcess() {
  // Runs before the pipe is closed, so a child still printing while it shuts down gets no SIGPIPE.
  // After an earlier Stop it returns at once.
  Stop();
  if (m_stdout >= 0) close(m_stdout);
  if (!m_logPath.empty()) unlink(m_logPath.c_str());
}

uint16_t CamsimProcess::Port(const std::string& address) const {
  for (const auto& [a, p] : m_endpoints)
    if (a == address) return p;
  return 0;
}

bool CamsimProcess::HasPort80(const std::string& address) const {
  for (const auto& [a, p] : m_endpoints)
    if (a == address && p == 80) return true;
  return false;
}

std::string CamsimProcess::Log() const {
  std::ifstream f(m_logPath);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool CamsimProcess::WaitForLog(const std::string& needle, int ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The log is searched before the clock is checked, so even ms = 0 gets one look.
  while (Log().find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int CamsimProcess::Stop(int signal, int waitMs) {
  // Also protects kill, which takes 0 or -1 as a whole group of processes.
  if (m_pid <= 0) return -1;
  kill(m_pid, signal);
  const int64_t deadline = NowMs() + waitMs;
  int status = 0;
  for (;;) {
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    // The raw wait status is returned: 0 for exit code 0, but 15 for a child that SIGTERM killed.
    if (r == m_pid) {
      m_pid = -1;
      return status;
    }
    // There is no such child to wait for, so the pid is dropped and never signalled again.
    if (r < 0) {
      m_pid = -1;
      return -1;
    }
    if (NowMs() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(m_pid, SIGKILL);
  // Blocks until the killed child is reaped, leaving no zombie.
  waitpid(m_pid, &status, 0);
  m_pid = -1;
  return -1;
}

std::string CamsimGet(const std::string& address, uint16_t port, const std::string& path,
                      const std::string& basicCredentials, int waitMs) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  std::string answer;
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // The credentials go into the header as given; no encoding happens here.
    const std::string req = "GET " + path + " HTTP/1.0\r\nAuthorization: Basic " + basicCredentials + "\r\n\r\n";
    send(s, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[1024];
    pollfd p{s, POLLIN, 0};
    // waitMs limits each silence, not the whole exchange: it starts anew after every piece
    // received.
    while (poll(&p, 1, waitMs) == 1) {
      const ssize_t n = recv(s, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(s);
  return answer;
}

}  // namespace testsupport

/*
 * Starts the camera simulator as a child process, learns its endpoint from the first line it
 * prints, and ends it again. Start forks and then reads the child's standard output through a pipe
 * until that line is complete or the time is up; on failure it adds the child's error text and
 * cleans up through Stop. Stop may be called at any time, also twice, because each pid and
 * descriptor is reset to -1 once dealt with.
 */
#include "host/SimulatorProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/HttpClient.h"

namespace host {

namespace {

// Copy of the running child's pid for a thread that has no SimulatorProcess object at hand; it is
// atomic because that thread reads it while Start or Stop writes.
std::atomic<pid_t> g_running{-1};
constexpr size_t kMaxReadyLine = 4096;
constexpr size_t kMaxErrorText = 8192;

int MsSince(std::chrono::steady_clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

}  // namespace

pid_t RunningSimulatorPid() { return g_running.load(); }

std::string SimulatorProcess::ErrorOutput() const {
  if (m_stderrFile < 0) return {};
  std::string text(kMaxErrorText, '\0');
  // The child's standard error shares this descriptor's file offset. pread leaves the offset
  // alone, so reading never moves the place where the child writes next.
  const ssize_t n = pread(m_stderrFile, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<size_t>(n) : 0);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool SimulatorProcess::Start(const std::string& program, const std::vector<std::string>& args, int waitMs,
                             std::string& error) {
  Stop();
  if (access(program.c_str(), X_OK) != 0) {
    error = "cannot run the camera simulator " + program + ": " + std::strerror(errno);
    return false;
  }
  // camsim's standard error goes to an unlinked file, read back for messages.
  char tmpl[] = "/tmp/plugin-host-camsim-XXXXXX";
  // A failure here is tolerated: with -1 the child keeps the inherited standard error, and
  // ErrorOutput returns nothing.
  m_stderrFile = mkostemp(tmpl, O_CLOEXEC);
  if (m_stderrFile >= 0) unlink(tmpl);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // All strings are in place before pointers to them are taken, as growing the vector could move
  // them. It is done before the fork because the child may not allocate.
  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const int errFd = m_stderrFile;

  const pid_t pid = fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return false;
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl; a changed parent pid shows that
    // it died before.
    if (getppid() != parent) _exit(127);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives fork and exec. SIGTERM is blocked in the host, and without this
    // reset Stop's SIGTERM would stay pending in the child.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    dup2(out[1], 1);
    if (errFd >= 0) dup2(errFd, 2);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // With the host's copy of the write end closed, read reports the end of the pipe when the child
  // exits.
  close(out[1]);
  m_pid = pid;
  m_stdout = out[0];
  g_running.store(pid);

  const auto start = std::chrono::steady_clock::now();
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const int left = waitMs - MsSince(start);
    if (left <= 0) {
      error = "the camera simulator did not report ready within " + std::to_string(waitMs) + " ms";
      break;
    }
    pollfd p{m_stdout, POLLIN, 0};
    const int r = poll(&p, 1, left);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[512];
    const ssize_t n = read(m_stdout, buf, sizeof buf);
    if (n <= 0) {
      error = "the camera simulator ended before it was ready";
      break;
    }
    line.append(buf, static_cast<size_t>(n));
    if (line.size() > kMaxReadyLine) {
      error = "the camera simulator wrote no ready line";
      break;
    }
  }
  if (line.find('\n') != std::string::npos) {
    line.resize(line.find('\n'));
    m_readyLine = line;
    // "camsim ready 127.0.0.2:41234 [more endpoints]"
    static const char kPrefix[] = "camsim ready ";
    if (line.compare(0, sizeof kPrefix - 1, kPrefix) == 0) {
      std::string first = line.substr(sizeof kPrefix - 1);
      first = first.substr(0, first.find(' '));
      const size_t colon = first.rfind(':');
      uint32_t addr = 0;
      if (colon != std::string::npos && ParseIPv4Address(first.substr(0, colon), addr)) {
        const long port = std::strtol(first.c_str() + colon + 1, nullptr, 10);
        if (port > 0 && port <= 65535) {
          m_address = first.substr(0, colon);
          m_port = static_cast<uint16_t>(port);
          return true;
        }
      }
    }
    error = "unexpected line from the camera simulator: \"" + line.substr(0, 200) + "\"";
  }
  // Must come before Stop, which closes the file the text is read from.
  const std::string detail = ErrorOutput();
  if (!detail.empty()) error += "\ncamsim said: " + detail;
  Stop();
  return false;
}

int SimulatorProcess::Stop(int waitMs) {
  int status = -1;
  if (m_pid > 0) {
    kill(m_pid, SIGTERM);
    const auto start = std::chrono::steady_clock::now();
    bool ended = false;
    while (MsSince(start) < waitMs) {
      const pid_t r = waitpid(m_pid, &status, WNOHANG);
      // An error other than EINTR, such as no child left to wait for, also counts as ended.
      if (r == m_pid || (r < 0 && errno != EINTR)) {
        ended = true;
        break;
      }
      usleep(10000);
    }
    if (!ended) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    g_running.store(-1);
    m_pid = -1;
  }
  if (m_stdout >= 0) {
    close(m_stdout);
    m_stdout = -1;
  }
  if (m_stderrFile >= 0) {
    close(m_stderrFile);
    m_stderrFile = -1;
  }
  return status;
}

}  // namespace host

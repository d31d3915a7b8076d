/*
 * Runs a child process with its output and error streams on pipes and returns what it wrote, its
 * status and its run time. RunProgram does the work in one loop that reads both pipes and also
 * carries out the timed interrupt, action and limit; the RunHost forms only fill in the program or
 * the schedule. The collected lines can then go through Events, which parses them with JsonReader,
 * and OfKind picks events from that result.
 */
#include "tests/support/PluginHostRun.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "tests/support/TestPaths.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Recursive descent over one text, with m_p as the position shared by the methods. It keeps a
// reference, so the text must outlive the reader.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : m_t(text) {}
  bool Read(Json& out) {
    if (!Value(out)) return false;
    Space();
    return m_p == m_t.size();
  }

 private:
  void Space() {
    while (m_p < m_t.size() && (m_t[m_p] == ' ' || m_t[m_p] == '\t')) ++m_p;
  }
  bool Lit(const char* word) {
    const std::string w = word;
    if (m_t.compare(m_p, w.size(), w) != 0) return false;
    m_p += w.size();
    return true;
  }
  bool Str(std::string& out) {
    if (m_p >= m_t.size() || m_t[m_p] != '"') return false;
    ++m_p;
    while (m_p < m_t.size()) {
      // Unsigned, since a UTF-8 byte above 0x7F would be negative in a signed char and fail the
      // control character check.
      const unsigned char c = static_cast<unsigned char>(m_t[m_p++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // raw control characters are not allowed
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (m_p >= m_t.size()) return false;
      const char e = m_t[m_p++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (m_p + 4 > m_t.size()) return false;
          const unsigned long v = std::strtoul(m_t.substr(m_p, 4).c_str(), nullptr, 16);
          m_p += 4;
          out += static_cast<char>(v < 0x80 ? v : '?');
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  bool Value(Json& v) {
    Space();
    if (m_p >= m_t.size()) return false;
    const char c = m_t[m_p];
    if (c == '{') {
      v.type = Json::kObject;
      ++m_p;
      Space();
      if (m_p < m_t.size() && m_t[m_p] == '}') return ++m_p, true;
      for (;;) {
        Space();
        std::string key;
        if (!Str(key)) return false;
        Space();
        if (m_p >= m_t.size() || m_t[m_p++] != ':') return false;
        if (!Value(v.fields[key])) return false;
        Space();
        if (m_p >= m_t.size()) return false;
        if (m_t[m_p] == ',') {
          // After a comma a key must follow, so {"a":1,} fails in Str.
          ++m_p;
          continue;
        }
        return m_t[m_p++] == '}';
      }
    }
    if (c == '[') {
      v.type = Json::kArray;
      ++m_p;
      Space();
      if (m_p < m_t.size() && m_t[m_p] == ']') return ++m_p, true;
      for (;;) {
        v.items.emplace_back();
        if (!Value(v.items.back())) return false;
        Space();
        if (m_p >= m_t.size()) return false;
        if (m_t[m_p] == ',') {
          ++m_p;
          continue;
        }
        return m_t[m_p++] == ']';
      }
    }
    if (c == '"') {
      v.type = Json::kString;
      return Str(v.s);
    }
    if (Lit("true")) return v.type = Json::kBool, v.b = true, true;
    if (Lit("false")) return v.type = Json::kBool, true;
    if (Lit("null")) return true;
    char* end = nullptr;
    v.n = std::strtod(m_t.c_str() + m_p, &end);
    // Nothing consumed means no value starts here; this also rejects the bracket after a trailing
    // comma, as in [1,].
    if (end == m_t.c_str() + m_p) return false;
    v.type = Json::kNumber;
    m_p = static_cast<size_t>(end - m_t.c_str());
    return true;
  }
  const std::string& m_t;
  size_t m_p = 0;
};

}  // namespace

// A missing key gives a shared null value, so chained lookups such as e["a"]["b"].s need no
// checks.
const Json& Json::operator[](const std::string& key) const {
  static const Json none;
  auto it = fields.find(key);
  return it != fields.end() ? it->second : none;
}

bool ParseJson(const std::string& text, Json& out) { return JsonReader(text).Read(out); }

// A child ended by a signal gives -1, as does the initial status of -1 when the pipes could not be
// made.
int HostRun::ExitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

std::vector<Json> HostRun::Events() const {
  std::vector<Json> out;
  for (const auto& l : lines) {
    Json j;
    EXPECT_TRUE(ParseJson(l, j)) << "not JSON: " << l;
    out.push_back(j);
  }
  return out;
}

std::string HostRun::All() const {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s + err;
}

HostRun RunProgram(const std::string& program, const std::vector<std::string>& args, const RunSchedule& when) {
  HostRun r;
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of other children; a stray copy of a write end would
  // hold back end-of-file. dup2 clears the flag on 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0) return r;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return r;
  }
  std::vector<std::string> argvText = {program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Built before fork, as allocating in the child of a threaded process can deadlock. The pointers
  // lead into argvText, which must not change from here on.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // While the parent holds a write end, read never reports end-of-file.
  close(out[1]);
  close(err[1]);
  std::string text, errText;
  bool interrupted = false, acted = false, outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    const int elapsed = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    if (when.interruptAfterMs >= 0 && !interrupted && elapsed >= when.interruptAfterMs) {
      kill(pid, SIGINT);
      interrupted = true;
    }
    if (when.action && when.actionAfterMs >= 0 && !acted && elapsed >= when.actionAfterMs) {
      acted = true;
      when.action();
    }
    if (elapsed >= when.limitMs) {
      kill(pid, SIGKILL);
      ADD_FAILURE() << program << " did not end within " << when.limitMs << " ms";
      break;
    }
    pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
    // The 20 ms limit brings a silent child back to the schedule: an interrupt due at 100 ms goes
    // out by about 120 ms.
    if (poll(p, 2, 20) <= 0) continue;
    char buf[8192];
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts too; data still in the pipe is read first, and a later read returns 0.
      if (p[i].revents == 0) continue;
      const ssize_t n = read(i == 0 ? out[0] : err[0], buf, sizeof buf);
      if (n <= 0) (i == 0 ? outOpen : errOpen) = false;
      else (i == 0 ? text : errText).append(buf, static_cast<size_t>(n));
    }
  }
  close(out[0]);
  close(err[0]);
  waitpid(pid, &r.status, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.err = errText;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    // A final line feed adds no empty line, but blank lines inside stay: "a\n\nb\n" gives a, an
    // empty line and b.
    r.lines.push_back(text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return r;
}

HostRun RunHost(const std::vector<std::string>& args, const RunSchedule& when) {
  return RunProgram(BinPath("plugin-host"), args, when);
}

HostRun RunHost(const std::vector<std::string>& args, int limitMs, int interruptAfterMs) {
  RunSchedule when;
  when.limitMs = limitMs;
  when.interruptAfterMs = interruptAfterMs;
  return RunHost(args, when);
}

std::vector<Json> OfKind(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (e["event"].s == kind) out.push_back(e);
  return out;
}

}  // namespace testsupport

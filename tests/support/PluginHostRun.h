#pragma once
// Runs plugin-host (or another program) as a child process for a test and
// collects what it writes: standard output as lines, standard error as text,
// the exit status and how long it took. A small JSON reader checks that every
// line of --json output is valid JSON and gives its fields.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json& operator[](const std::string& key) const;
  bool Has(const std::string& key) const { return fields.count(key) != 0; }
  int Int() const { return static_cast<int>(n); }
};

// The whole text as one JSON value; false when it is not valid JSON (raw
// control characters in strings included).
bool ParseJson(const std::string& text, Json& out);

struct HostRun {
  int status = -1;  // as waitpid gives it
  double seconds = 0;
  std::vector<std::string> lines;  // standard output
  std::string err;                 // standard error
  int ExitCode() const;
  // Every line parsed as JSON; a line that is not valid JSON fails the test.
  std::vector<Json> Events() const;
  // Standard output and standard error, for failure messages.
  std::string All() const;
};

struct RunSchedule {
  int limitMs = 30000;        // killed (and the test failed) when it runs longer
  int interruptAfterMs = -1;  // SIGINT this long after the start; never when negative
  int actionAfterMs = -1;     // action runs once, this long after the start
  std::function<void()> action;
};

// Runs program with args (without the program name).
HostRun RunProgram(const std::string& program, const std::vector<std::string>& args, const RunSchedule& when);
// The built plugin-host.
HostRun RunHost(const std::vector<std::string>& args, int limitMs, int interruptAfterMs = -1);
HostRun RunHost(const std::vector<std::string>& args, const RunSchedule& when);

// The events whose "event" field is kind.
std::vector<Json> OfKind(const std::vector<Json>& events, const std::string& kind);

}  // namespace testsupport

#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/Schedule.h"

namespace camsim {

// What a camera does wrong instead of answering a request.
enum class FaultKind {
  Silence,   // reads the request, never answers, holds the connection
  Reset,     // sends the first half of its first write, then resets (RST)
  Slow,      // answers byte by byte with a pause after each byte
  Garbage,   // sends random bytes instead of an answer, then closes
  Oversize,  // pads the answer to the oversize length
  Close,     // closes right after the request without a byte
  Deny,      // answers 401 whatever the credentials
};

struct FaultRule {
  FaultKind kind;
  std::string pathPrefix;  // empty: every path
  long skip = 0;           // matching requests answered as usual before it applies
  long count = -1;         // requests it applies to; -1: all of them
};

// Input states of the input schedule ("unavailable" is a state of its own).
constexpr int kInputLow = 0;
constexpr int kInputHigh = 1;
constexpr int kInputUnavailable = 2;

enum class DiscoveryTo { Group, Sender, Both };

struct CameraConfig {
  std::string address = "127.0.0.2";
  uint16_t port = 80;  // 0: a free port the system picks
  int count = 1;       // this camera on count consecutive addresses
  std::string model = "EVO-05LXD";
  std::string name;  // empty: "camsim-<address>"
  std::string mac;   // twelve hexadecimal digits; empty: made from the address
  std::string firmware = "3.2.1-camsim";
  std::string user = "admin";
  std::string password = "admin";
  std::vector<std::pair<std::string, std::string>> params;  // extra or replaced identity keys
  bool identitySet = false;
  std::string identity;  // whole identity body when set
  int width = 640;
  int height = 480;
  int fps = 10;
  int quality = 75;
  Schedule motion;
  Schedule input;
  double motionRepeat = 0;  // seconds; 0: motion pieces only on change
  double motionEnd = 0;     // seconds a motion answer lasts; 0: endless
  double metadataFps = 2;
  bool videoMetadata = false;
  std::vector<FaultRule> faults;
  int slowMs = 20;
  size_t oversizeBytes = 4u << 20;
  size_t garbageBytes = 4096;
  bool discovery = false;
  bool discoveryAnswerSet = false;
  std::string discoveryAnswer;
  DiscoveryTo discoveryTo = DiscoveryTo::Both;
  // Firmware uploads (POST /alta/update.cgi).
  std::vector<std::pair<std::string, std::string>> firmwareExpect;  // file name, expected content
  int firmwareAnswer = 200;      // answer code to an upload that checks out
  bool firmwareContinue = true;  // answer "Expect: 100-continue" with "100 Continue"
  int uploadIdleMs = 30000;      // an upload body that stalls this long is refused
  // Closer to a real camera (all off by default).
  bool strict = false;           // CGI requests must have exactly the driver's form, else 400
  bool identityCrlf = false;     // identity lines end in CR LF instead of LF
  bool noContentLength = false;  // fixed answers without Content-Length; the connection stays open
  bool inputHold = false;        // the input long poll answers only on a change or at its time-out
};

struct Options {
  bool help = false;
  bool verbose = false;
  bool port80 = true;
  int maxConnections = 256;
  std::vector<CameraConfig> cameras;  // expanded: one entry per address
};

// Parses the command line. Returns false with a message in error.
bool ParseOptions(int argc, char** argv, Options& out, std::string& error);
const char* HelpText();

// "\n", "\r", "\t", "\\" and "\xHH" in option texts; "@path" reads the file.
bool DecodeText(const std::string& in, std::string& out, std::string& error);

}  // namespace camsim

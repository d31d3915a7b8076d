/*
 * Turns the command line into a list of camera configurations, one per loopback address, and holds
 * the help text. A single pass over the arguments writes camera options through one pointer, which
 * starts at a set of defaults and moves to the newest camera at each --camera. Values are checked
 * as they are read, and the first bad one ends the parse with a message in error. Cameras are
 * spread over their address ranges only after the last argument, because --count, --name and --mac
 * may follow the --camera they belong to.
 */
#include "sim/Options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace camsim {

namespace {

// Several words may stand for one state; the numbers are what the schedule works with. These
// tables are built during static initialization, so ParseOptions must not be called from the
// constructor of a global in another source file.
const std::vector<std::pair<std::string, int>> kMotionNames = {
    {"on", 1}, {"off", 0}, {"1", 1}, {"0", 0}};
// Takes the long words, the letters of the camera's own "state0:H" answers, digits and on/off.
// "unavailable" has no short form.
const std::vector<std::pair<std::string, int>> kInputNames = {
    {"high", kInputHigh}, {"low", kInputLow},   {"H", kInputHigh},
    {"L", kInputLow},     {"1", kInputHigh},    {"0", kInputLow},
    {"on", kInputHigh},   {"off", kInputLow},   {"unavailable", kInputUnavailable}};

// Bounds a single --count and also the total over all cameras, which Expand checks.
constexpr int kMaxCameras = 4096;

// Reads a whole decimal number from lo to hi; out is left alone on failure. As strtol does the
// reading, leading blanks and a sign are accepted, but anything after the digits is refused.
bool ParseLong(const std::string& text, long lo, long hi, long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
  // make a good number fail.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

bool ParseDouble(const std::string& text, double lo, double hi, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The range test is written as a negated "inside" so that "nan" is refused: it compares false
  // with both bounds, and "v < lo || v > hi" would let it through. Infinity and overflowing values
  // fail against hi, so errno is not needed.
  if (*end != '\0' || !(v >= lo && v <= hi)) return false;
  out = v;
  return true;
}

// Loopback addresses only: camsim never listens or sends anywhere else.
bool ParseLoopback(const std::string& text, uint32_t& hostOrder) {
  in_addr a{};
  // inet_pton takes only the full dotted form with four numbers; host names and short forms such
  // as "127.1" are refused.
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  hostOrder = ntohl(a.s_addr);
  return (hostOrder >> 24) == 127;
}

// The reverse of ParseLoopback: takes a host-order number and gives the dotted text.
std::string AddressText(uint32_t hostOrder) {
  in_addr a{};
  a.s_addr = htonl(hostOrder);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool IsHex12(const std::string& s) {
  if (s.size() != 12) return false;
  // The cast matters: isxdigit is undefined for negative values, which a plain char can hold for
  // bytes above 0x7F.
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Takes KIND[@PATH][+SKIP][*N] apart from the right, cutting each piece off kind until only the
// kind word is left. "slow@/video.cgi+2*3" gives count 3, then skip 2, then the prefix
// "/video.cgi", then "slow": two matching requests are answered as usual and the next three
// slowly. The order is fixed, so "slow*3+2" fails because "3+2" is not a number. On failure rule
// may be partly filled.
bool ParseFault(const std::string& text, FaultRule& rule, std::string& error) {
  std::string kind = text;
  rule.pathPrefix.clear();
  rule.skip = 0;
  rule.count = -1;
  // The last star is taken as the start of the count and, below, the last plus as the start of the
  // skip, even when they stand inside the path.
  const size_t star = kind.rfind('*');
  if (star != std::string::npos) {
    long n = 0;
    if (!ParseLong(kind.substr(star + 1), 1, 1000000000L, n)) {
      error = "bad count in fault \"" + text + "\"";
      return false;
    }
    rule.count = n;
    kind.resize(star);
  }
  const size_t plus = kind.rfind('+');
  if (plus != std::string::npos) {
    if (!ParseLong(kind.substr(plus + 1), 1, 1000000000L, rule.skip)) {
      error = "bad number of requests to skip in fault \"" + text + "\"";
      return false;
    }
    kind.resize(plus);
  }
  // The first "@" ends the kind, so a path may itself contain further "@" signs.
  const size_t at = kind.find('@');
  if (at != std::string::npos) {
    rule.pathPrefix = kind.substr(at + 1);
    kind.resize(at);
    if (rule.pathPrefix.empty() || rule.pathPrefix[0] != '/') {
      error = "fault path must start with \"/\" in \"" + text + "\"";
      return false;
    }
  }
  static const std::pair<const char*, FaultKind> kKinds[] = {
      {"silence", FaultKind::Silence}, {"reset", FaultKind::Reset}, {"slow", FaultKind::Slow},
      {"garbage", FaultKind::Garbage}, {"oversize", FaultKind::Oversize},
      {"close", FaultKind::Close},     {"deny", FaultKind::Deny}};
  for (const auto& [name, k] : kKinds)
    if (kind == name) {
      rule.kind = k;
      return true;
    }
  error = "unknown fault \"" + kind + "\"";
  return false;
}

// Expands a camera played on count addresses into one entry per address.
bool Expand(const CameraConfig& c, std::vector<CameraConfig>& out, std::string& error) {
  // The address is parsed again here because the configuration keeps it as text, and the
  // arithmetic below needs the number.
  uint32_t first = 0;
  if (!ParseLoopback(c.address, first)) {
    error = "camera address " + c.address + " is not a loopback address (127.0.0.0/8)";
    return false;
  }
  if (static_cast<uint64_t>(first) + static_cast<uint64_t>(c.count) - 1 > 0x7fffffffu) {
    error = "--count runs past 127.255.255.255";
    return false;
  }
  for (int i = 0; i < c.count; ++i) {
    // Tested inside the loop because out already holds the entries of earlier cameras. Two cameras
    // with --count 3000 each pass their own range check, but the second fails here once 4096
    // entries exist.
    if (out.size() >= kMaxCameras) {
      error = "more than " + std::to_string(kMaxCameras) + " cameras";
      return false;
    }
    // A full copy, including parameters, faults and the contents of expected firmware files, so a
    // large file with a large --count is held in memory once per address.
    CameraConfig one = c;
    // Each entry now stands for exactly one address; leaving the old count would make the expanded
    // list misleading to a reader of it.
    one.count = 1;
    const uint32_t addr = first + static_cast<uint32_t>(i);
    one.address = AddressText(addr);
    // Without a name each entry is called after its own address. A given name is numbered from 1
    // only when the camera covers several addresses: "gate" with a count of 3 gives gate-1, gate-2
    // and gate-3, while a count of 1 keeps "gate".
    if (c.name.empty())
      one.name = "camsim-" + one.address;
    else if (c.count > 1)
      one.name = c.name + "-" + std::to_string(i + 1);
    // A given MAC on a single address is kept exactly as typed, letter case included. In the other
    // cases it is computed and written in capitals.
    if (c.mac.empty() || c.count > 1) {
      // 02: a locally administered address; the low three bytes follow the address.
      uint64_t base = 0x02CA50000000ull;
      if (!c.mac.empty()) base = std::strtoull(c.mac.c_str(), nullptr, 16);
      const uint64_t mac = c.mac.empty() ? base | (addr & 0xffffff) : base + static_cast<uint64_t>(i);
      char buf[16];
      // The mask keeps the result at 48 bits, so counting past FFFFFFFFFFFF wraps to zero instead
      // of printing a thirteenth digit.
      std::snprintf(buf, sizeof buf, "%012llX", static_cast<unsigned long long>(mac & 0xffffffffffffull));
      one.mac = buf;
    }
    out.push_back(one);
  }
  return true;
}

}  // namespace

// Fills out from scratch, so in and out must be different strings. On failure out may hold the
// part decoded so far.
bool DecodeText(const std::string& in, std::string& out, std::string& error) {
  out.clear();
  // File contents are taken byte for byte, with no escapes decoded. A text that should itself
  // begin with "@" can be written with "\x40", since this test looks at the text before decoding.
  if (!in.empty() && in[0] == '@') {
    std::ifstream f(in.substr(1), std::ios::binary);
    if (!f) {
      error = "cannot read " + in.substr(1);
      return false;
    }
    std::ostringstream ss;
    // For an empty file this insertion sets the fail bit of ss, but str() still returns the empty
    // text, so an empty file is accepted.
    ss << f.rdbuf();
    out = ss.str();
    return true;
  }
  for (size_t i = 0; i < in.size(); ++i) {
    // A single backslash at the very end has nothing to escape and is kept as it is.
    if (in[i] != '\\' || i + 1 == in.size()) {
      out.push_back(in[i]);
      continue;
    }
    const char e = in[++i];
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      case 'x': {
        // i stands on the "x" here, so both digits must lie at i + 1 and i + 2. In "\x41" the size
        // is 4 and i is 1, which just fits.
        if (i + 2 >= in.size()) {
          error = "short \\x escape in \"" + in + "\"";
          return false;
        }
        const std::string hex = in.substr(i + 1, 2);
        if (hex.size() != 2 || !std::isxdigit(static_cast<unsigned char>(hex[0])) ||
            !std::isxdigit(static_cast<unsigned char>(hex[1]))) {
          error = "bad \\x escape in \"" + in + "\"";
          return false;
        }
        // "\x00" puts a real zero byte into out, so the result must be handled by its size and not
        // as a C string.
        out.push_back(static_cast<char>(std::strtol(hex.c_str(), nullptr, 16)));
        // Moves to the second digit; the loop's own increment then steps past it.
        i += 2;
        break;
      }
      default:
        error = std::string("unknown escape \\") + e + " in \"" + in + "\"";
        return false;
    }
  }
  return true;
}

// Returns true either with the cameras filled in or, for --help, with only out.help set, so a
// caller has to look at help first. After false, out may be partly filled and should not be used.
bool ParseOptions(int argc, char** argv, Options& out, std::string& error) {
  out = Options{};
  CameraConfig defaults;
  // The results of these two calls are not looked at, so the words in the built-in schedules must
  // stay among those in the name tables.
  Schedule::Parse("off:10,on:5", kMotionNames, defaults.motion, error);
  Schedule::Parse("low:20,high:10", kInputNames, defaults.input, error);
  std::vector<CameraConfig> cams;  // as given, before expansion
  bool haveCamera = false;
  // Camera options write through cur. Until the first --camera they change the defaults;
  // afterwards the defaults stay as they are.
  CameraConfig* cur = &defaults;

  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    std::string value;
    bool hasValue = false;
    const size_t eq = opt.find('=');
    // Allows "--option=value" for long options. Only the first "=" splits, so "--param=KEY=VALUE"
    // becomes "--param" with the value "KEY=VALUE".
    if (opt.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = opt.substr(eq + 1);
      opt.resize(eq);
      hasValue = true;
    }
    // Gets the value from behind the "=" or else from the next argument, and then moves i past it.
    // The next argument is taken whatever it looks like, so "--name --strict" names the camera
    // "--strict".
    auto need = [&](std::string& v) -> bool {
      if (hasValue) {
        v = value;
        return true;
      }
      if (i + 1 >= argc) {
        error = opt + " needs a value";
        return false;
      }
      v = argv[++i];
      return true;
    };
    // Refuses "--strict=no" and the like, which would otherwise switch the option on.
    auto flag = [&]() -> bool {
      if (hasValue) {
        error = opt + " takes no value";
        return false;
      }
      return true;
    };
    std::string v;
    long n = 0;
    // Ends the parse at once: later arguments are not checked and cameras stays empty.
    if (opt == "-h" || opt == "--help") {
      out.help = true;
      return true;
    } else if (opt == "-v" || opt == "--verbose") {
      if (!flag()) return false;
      out.verbose = true;
    } else if (opt == "--no-port80") {
      if (!flag()) return false;
      out.port80 = false;
    } else if (opt == "--max-connections") {
      if (!need(v)) return false;
      if (!ParseLong(v, 1, 100000, n)) {
        error = "bad --max-connections " + v;
        return false;
      }
      out.maxConnections = static_cast<int>(n);
    } else if (opt == "--camera") {
      if (!need(v)) return false;
      // Starts from the defaults given so far. Repeatable options append, so faults, parameters
      // and expected files from the defaults stand ahead of the camera's own.
      CameraConfig c = defaults;
      std::string addr = v;
      const size_t colon = v.find(':');
      if (colon != std::string::npos) {
        addr = v.substr(0, colon);
        if (!ParseLong(v.substr(colon + 1), 0, 65535, n)) {
          error = "bad port in --camera " + v;
          return false;
        }
        c.port = static_cast<uint16_t>(n);
      }
      // Only the check counts here; Expand works out the number again. Checking now lets the
      // message quote the argument as typed.
      uint32_t dummy = 0;
      if (!ParseLoopback(addr, dummy)) {
        error = "--camera " + v + ": only loopback addresses (127.0.0.0/8)";
        return false;
      }
      c.address = addr;
      cams.push_back(c);
      // Must follow each push_back directly, as growing the vector can move its elements and leave
      // the old pointer dangling.
      cur = &cams.back();
      haveCamera = true;
    } else if (opt == "--count") {
      if (!need(v)) return false;
      if (!ParseLong(v, 1, kMaxCameras, n)) {
        error = "bad --count " + v;
        return false;
      }
      cur->count = static_cast<int>(n);
    } else if (opt == "--model") {
      if (!need(v)) return false;
      cur->model = v;
    } else if (opt == "--name") {
      if (!need(v)) return false;
      cur->name = v;
    } else if (opt == "--mac") {
      if (!need(v)) return false;
      std::string hex;
      // Separators are dropped wherever they stand, so "02:CA:50:00:00:07" and "02-CA-50-00-00-07"
      // are both stored as 02CA50000007.
      for (char c : v)
        if (c != ':' && c != '-') hex.push_back(c);
      if (!IsHex12(hex)) {
        error = "bad --mac " + v + " (twelve hexadecimal digits)";
        return false;
      }
      cur->mac = hex;
    } else if (opt == "--firmware") {
      if (!need(v)) return false;
      cur->firmware = v;
    } else if (opt == "--user") {
      if (!need(v)) return false;
      cur->user = v;
    } else if (opt == "--password") {
      if (!need(v)) return false;
      cur->password = v;
    } else if (opt == "--param") {
      if (!need(v)) return false;
      const size_t e = v.find('=');
      // The key must not be empty, but the value may be: "KEY=" is accepted. Only the value goes
      // through DecodeText; the key is used as typed.
      if (e == std::string::npos || e == 0) {
        error = "--param wants KEY=VALUE, got " + v;
        return false;
      }
      std::string decoded;
      if (!DecodeText(v.substr(e + 1), decoded, error)) return false;
      cur->params.emplace_back(v.substr(0, e), decoded);
    } else if (opt == "--identity") {
      if (!need(v)) return false;
      if (!DecodeText(v, cur->identity, error)) return false;
      // A flag of its own, so that an identity set to an empty text differs from one not given.
      cur->identitySet = true;
    } else if (opt == "--size") {
      if (!need(v)) return false;
      const size_t x = v.find('x');
      long w = 0, h = 0;
      // The missing "x" is tested first, since x + 1 would wrap to 0 for npos and the whole text
      // would be read as the height.
      if (x == std::string::npos || !ParseLong(v.substr(0, x), 16, 7680, w) ||
          !ParseLong(v.substr(x + 1), 16, 4320, h)) {
        error = "bad --size " + v + " (WxH, 16x16 to 7680x4320)";
        return false;
      }
      cur->width = static_cast<int>(w);
      cur->height = static_cast<int>(h);
    } else if (opt == "--fps") {
      if (!need(v)) return false;
      if (!ParseLong(v, 1, 60, n)) {
        error = "bad --fps " + v + " (1 to 60)";
        return false;
      }
      cur->fps = static_cast<int>(n);
    } else if (opt == "--quality") {
      if (!need(v)) return false;
      if (!ParseLong(v, 1, 100, n)) {
        error = "bad --quality " + v + " (1 to 100)";
        return false;
      }
      cur->quality = static_cast<int>(n);
    } else if (opt == "--motion") {
      if (!need(v)) return false;
      if (!Schedule::Parse(v, kMotionNames, cur->motion, error)) return false;
    } else if (opt == "--input") {
      if (!need(v)) return false;
      if (!Schedule::Parse(v, kInputNames, cur->input, error)) return false;
    } else if (opt == "--motion-repeat") {
      if (!need(v)) return false;
      if (!ParseDouble(v, 0, 3600, cur->motionRepeat)) {
        error = "bad --motion-repeat " + v;
        return false;
      }
    } else if (opt == "--motion-end") {
      if (!need(v)) return false;
      if (!ParseDouble(v, 0, 3600, cur->motionEnd)) {
        error = "bad --motion-end " + v;
        return false;
      }
    } else if (opt == "--metadata-fps") {
      if (!need(v)) return false;
      // Zero is refused here, unlike for the two motion times above, where it has a meaning; the
      // slowest rate is one message in ten seconds.
      if (!ParseDouble(v, 0.1, 60, cur->metadataFps)) {
        error = "bad --metadata-fps " + v + " (0.1 to 60)";
        return false;
      }
    } else if (opt == "--video-metadata") {
      if (!flag()) return false;
      cur->videoMetadata = true;
    } else if (opt == "--fault") {
      if (!need(v)) return false;
      FaultRule rule{};
      if (!ParseFault(v, rule, error)) return false;
      cur->faults.push_back(rule);
    } else if (opt == "--slow-ms") {
      if (!need(v)) return false;
      if (!ParseLong(v, 0, 10000, n)) {
        error = "bad --slow-ms " + v;
        return false;
      }
      cur->slowMs = static_cast<int>(n);
    } else if (opt == "--oversize-bytes") {
      if (!need(v)) return false;
      // 256L << 20 is 268435456, which also fits where long has 32 bits.
      if (!ParseLong(v, 1, 256L << 20, n)) {
        error = "bad --oversize-bytes " + v + " (at most 256 MiB)";
        return false;
      }
      cur->oversizeBytes = static_cast<size_t>(n);
    } else if (opt == "--garbage-bytes") {
      if (!need(v)) return false;
      if (!ParseLong(v, 1, 64L << 20, n)) {
        error = "bad --garbage-bytes " + v;
        return false;
      }
      cur->garbageBytes = static_cast<size_t>(n);
    } else if (opt == "--discovery") {
      if (!flag()) return false;
      cur->discovery = true;
    } else if (opt == "--discovery-answer") {
      if (!need(v)) return false;
      if (!DecodeText(v, cur->discoveryAnswer, error)) return false;
      // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
      // header. The decoded text is measured, so "\x41" counts as one byte.
      if (cur->discoveryAnswer.size() > 65507) {
        error = "--discovery-answer longer than a UDP datagram";
        return false;
      }
      // Does not turn discovery on; that takes --discovery as well.
      cur->discoveryAnswerSet = true;
    } else if (opt == "--discovery-to") {
      if (!need(v)) return false;
      if (v == "group")
        cur->discoveryTo = DiscoveryTo::Group;
      else if (v == "sender")
        cur->discoveryTo = DiscoveryTo::Sender;
      else if (v == "both")
        cur->discoveryTo = DiscoveryTo::Both;
      else {
        error = "bad --discovery-to " + v + " (group, sender or both)";
        return false;
      }
    } else if (opt == "--firmware-expect") {
      if (!need(v)) return false;
      const size_t e = v.find('=');
      // Both sides are required. The split is at the first "=", so NAME cannot contain one while
      // FILE can.
      if (e == std::string::npos || e == 0 || e + 1 == v.size()) {
        error = "--firmware-expect wants NAME=FILE, got " + v;
        return false;
      }
      std::ifstream f(v.substr(e + 1), std::ios::binary);
      if (!f) {
        error = "--firmware-expect: cannot read " + v.substr(e + 1);
        return false;
      }
      std::ostringstream ss;
      ss << f.rdbuf();
      // The file is read once, at start, so a later change on disk does not alter what uploads are
      // compared with.
      cur->firmwareExpect.emplace_back(v.substr(0, e), ss.str());
    } else if (opt == "--firmware-answer") {
      if (!need(v)) return false;
      if (!ParseLong(v, 200, 599, n)) {
        error = "bad --firmware-answer " + v + " (200 to 599)";
        return false;
      }
      cur->firmwareAnswer = static_cast<int>(n);
    } else if (opt == "--no-continue") {
      if (!flag()) return false;
      cur->firmwareContinue = false;
    } else if (opt == "--upload-idle-ms") {
      if (!need(v)) return false;
      if (!ParseLong(v, 1, 600000, n)) {
        error = "bad --upload-idle-ms " + v;
        return false;
      }
      cur->uploadIdleMs = static_cast<int>(n);
    } else if (opt == "--strict") {
      if (!flag()) return false;
      cur->strict = true;
    } else if (opt == "--identity-crlf") {
      if (!flag()) return false;
      cur->identityCrlf = true;
    } else if (opt == "--no-content-length") {
      if (!flag()) return false;
      cur->noContentLength = true;
    } else if (opt == "--input-hold") {
      if (!flag()) return false;
      cur->inputHold = true;
    } else {
      error = "unknown option " + opt + " (see --help)";
      return false;
    }
  }
  if (!haveCamera) cams.push_back(defaults);
  for (const auto& c : cams)
    if (!Expand(c, out.cameras, error)) return false;
  return true;
}

// The text is a raw string literal: backslashes print as they stand, and a closing parenthesis
// directly followed by a double quote would end it early. The defaults in parentheses are typed by
// hand and have to be kept in step with CameraConfig and Options, such as 4194304 for 4u << 20.
// The returned pointer is to static storage and must not be freed.
const char* HelpText() {
  return R"(camsim: plays Evolution-family network cameras on loopback addresses.

Usage: camsim [options] [--camera ADDR[:PORT] [camera options]]...

Options before the first --camera are defaults for every camera; options after
a --camera apply to that camera. Without --camera one camera runs on 127.0.0.2:80.
Each camera also answers on port 80 of its address when it can bind it.
When everything listens, one line goes to standard output:
  camsim ready ADDR:PORT [ADDR:PORT]...
(each camera's own port first, then its port 80). Everything else goes to
standard error. SIGINT or SIGTERM ends camsim cleanly.

General:
  -h, --help               this text
  -v, --verbose            print every request received (request line and headers)
  --no-port80              do not answer on port 80 besides each camera's own port
  --max-connections N      connections served at once, all cameras (256)

Camera:
  --camera ADDR[:PORT]     a new camera on a loopback address; PORT 0 = any free port (80)
  --count N                play this camera on N consecutive addresses (1)
  --model TEXT             hardware model, the "hwmodel" value (EVO-05LXD)
  --name TEXT              camera name, "cameraname" (camsim-ADDR)
  --mac HEX12              MAC address, twelve hex digits, ":" allowed (02CA50 + address)
  --firmware TEXT          "softwareversion" value (3.2.1-camsim)
  --user TEXT              user name every request must carry ("" = no check) (admin)
  --password TEXT          password (admin)
  --param KEY=VALUE        extra or replaced /admin/getparam.cgi key (repeatable)
  --identity TEXT          whole body of every /admin/getparam.cgi answer
  --size WxH               picture size of the MJPEG stream (640x480)
  --fps N                  pictures per second, 1 to 60 (10)
  --quality N              JPEG quality, 1 to 100 (75)
  --motion SCHEDULE        motion states: on|off[:SECONDS],... repeating (off:10,on:5)
  --input SCHEDULE         input states: high|low|unavailable[:SECONDS],... (low:20,high:10)
  --motion-repeat SECONDS  repeat the motion state on open motion answers (0 = on change)
  --metadata-fps N         analytics messages per second on /camsim/metadata.cgi (2)
  --video-metadata         put an analytics message part after every picture of /video.cgi
  --motion-end SECONDS     close each motion answer after SECONDS (0 = endless)
  --fault KIND[@PATH][+SKIP][*N]  answer requests (whose path starts with PATH; after
                           the first SKIP of them, answered as usual; the next N of
                           them) wrongly; KIND: silence, reset, slow, garbage,
                           oversize, close, deny (repeatable; first match wins)
  --slow-ms N              pause after each byte of a slow answer (20)
  --oversize-bytes N       length of an oversized answer (4194304)
  --garbage-bytes N        length of a garbage answer (4096)
  --firmware-expect NAME=FILE  a firmware upload of "/tmp/NAME" must carry the bytes
                           of FILE (repeatable; when given, other names are refused)
  --firmware-answer CODE   answer to an upload that checks out, 200 to 599 (200)
  --no-continue            do not answer "Expect: 100-continue" with "100 Continue"
  --upload-idle-ms N       refuse an upload whose body stalls N ms (30000)
  --strict                 refuse (400) a request that is not one the driver makes:
                           its path and query as the driver fills them and, for the
                           driver's own CGI requests, GET, HTTP/1.0, CR LF and its
                           header lines in its order (/camsim/ is exempt)
  --identity-crlf          end the identity answer's lines in CR LF, not LF
  --no-content-length      send fixed answers without Content-Length and keep the
                           connection open afterwards until the client closes it
  --input-hold             the input long poll answers only when the state changes
                           or at the request's time-out, whatever it answered before
  --discovery              answer discovery probes (225.0.0.37:12345)
  --discovery-answer TEXT  discovery answer text (built from the camera when not given)
  --discovery-to WHERE     group (225.0.0.38:12346), sender (its address, port 12346)
                           or both (both)

Texts of --identity, --discovery-answer and --param values take the escapes
\n \r \t \\ \xHH; a text starting with "@" names a file to read.

Answers (paths without query):
  /admin/getparam.cgi                  requested keys as "key=value" lines
  /analytics/setanalyticsconfig.cgi    "OK" (no credentials needed)
  /admin/motionmetadata.cgi            "OK" (no credentials needed)
  /io/motiondata.cgi                   endless: "alarm=1" / "alarm=0" on each change
  /io/input.cgi?timeout=MS             long poll: "state0:H", "state0:L" or
                                       "IO data unavailable"
  /video.cgi, /mjpg/video.cgi          endless MJPEG (multipart/x-mixed-replace)
  /mjpg/snapshot.cgi                   one JPEG picture
  /camsim/metadata.cgi                 endless analytics messages (multipart)
  /alta/update.cgi                     firmware upload (multipart POST), checked byte
                                       for byte; one verdict line on standard error
  /admin/reboot.cgi                    "OK"; a "reboot requested" line on standard error
  /camsim/set?motion=on|off|auto&input=high|low|unavailable|auto
                                       overrides the schedules at run time
)";
}

}  // namespace camsim

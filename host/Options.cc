/*
 * Turns the argument lists of describe, run and discover into option structs, picks default paths
 * for the plug-ins and the simulator, and builds the usage texts. Each parser walks its list once,
 * using TakeValue for options that carry a value, and stops at the first bad argument with a text
 * in error; out then keeps whatever was set before it. A repeated option overwrites the earlier
 * value, except --interface, which collects them. ArgumentsAskForJson scans separately with its
 * own lists of options, which must match the parsers.
 */
#include "host/Options.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "host/HttpClient.h"

namespace host {

namespace {

// The folder of the running executable, without a trailing slash, or empty when the link cannot be
// read. /opt/x/bin/plugin-host gives /opt/x/bin.
std::string SelfFolder() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink writes no terminating zero, so the length it returned has to bound the string.
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// access follows symbolic links, so a link whose target is gone counts as absent.
bool Exists(const std::string& path) { return !path.empty() && access(path.c_str(), F_OK) == 0; }

// Order is priority: the first candidate that exists wins and comes back as an absolute path
// without links or "..". When none exists the first candidate is returned as it was written, so
// the caller still has a path to name; only an empty list gives an empty string.
std::string FirstExisting(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    if (!Exists(c)) continue;
    char resolved[PATH_MAX];
    return realpath(c.c_str(), resolved) != nullptr ? std::string(resolved) : c;
  }
  return candidates.empty() ? std::string() : candidates.front();
}

// "--name value" or "--name=value".
bool TakeValue(const std::vector<std::string>& args, size_t& i, const std::string& name, std::string& value,
               bool& matched, std::string& error) {
  // The return value and matched say different things. false means only that the option stood last
  // with no value after it; an argument that is some other option returns true with matched false,
  // and the caller goes on to try the next name.
  const std::string& a = args[i];
  matched = false;
  if (a == name) {
    matched = true;
    if (i + 1 >= args.size()) {
      error = name + " needs a value";
      return false;
    }
    // Moves the caller's index onto the value, so that its loop steps over it. Whatever stands
    // there is taken, even if it looks like an option: in "--user --json" the user is "--json".
    value = args[++i];
    return true;
  }
  // The character after the name must be '=', so "--portal=1" is not taken for --port. "--port="
  // matches with an empty value, which the caller has to judge.
  if (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == '=') {
    matched = true;
    value = a.substr(name.size() + 1);
    return true;
  }
  return true;
}

// A host name as the resolver takes it: labels of letters, digits and hyphens
// (none starting or ending with a hyphen) joined by dots, at most 253
// characters. The last label may not be all digits, so that a mistyped
// address such as "192.168.1" is refused rather than looked up.
bool IsHostName(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('.', start);
    if (end == std::string::npos) end = s.size();
    const size_t n = end - start;
    // The length test comes first because an empty label, as in "a..b" or after a trailing dot,
    // has no first or last character to look at.
    if (n == 0 || n > 63 || s[start] == '-' || s[end - 1] == '-') return false;
    bool digitsOnly = true;
    for (size_t i = start; i < end; ++i) {
      const char c = s[i];
      const bool digit = c >= '0' && c <= '9';
      if (!digit && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') return false;
      digitsOnly = digitsOnly && digit;
    }
    // Reached with the last label, so digitsOnly speaks for that label alone: "10.cam" passes,
    // "cam.10" does not.
    if (end == s.size()) return !digitsOnly;
    start = end + 1;
  }
}

// Longest run asked for with --seconds (about 115 days).
constexpr long kMaxSeconds = 10000000;

// A decimal number as a person writes it: digits with an optional fraction
// (".5" and "5." too), an optional sign and exponent. strtod alone would also
// take hexadecimal ("0x10"), "inf", "nan" and leading blanks.
bool ParseDecimal(const std::string& text, double& out) {
  // Checks the whole text against the grammar before strtod sees it. digits counts both sides of
  // the point together, which is why ".5" and "5." pass while "." and "+" fail.
  size_t i = 0, digits = 0;
  const auto digitRun = [&] {
    size_t n = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++n;
    return n;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  digits += digitRun();
  if (i < text.size() && text[i] == '.') {
    ++i;
    digits += digitRun();
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs digits of its own: "1e3" is 1000, "1e" is refused.
    if (digitRun() == 0) return false;
  }
  if (i != text.size()) return false;
  out = std::strtod(text.c_str(), nullptr);
  // The grammar also admits numbers too large for a double: "1e999" becomes infinity in strtod and
  // is refused here.
  return std::isfinite(out);
}

}  // namespace

// Paths next to the executable come before those in the build tree, so an installed copy prefers
// its own libraries. With neither folder known the paths stay empty; otherwise a path may name a
// file that does not exist, as FirstExisting explains.
ToolPaths DefaultToolPaths(const std::string& buildDir, const std::string& pluginSubdir) {
  ToolPaths p;
  const std::string self = SelfFolder();
  std::vector<std::string> libs, discs, sims;
  if (!self.empty()) {
    libs.push_back(self + "/../" + pluginSubdir + "/libcorvane.so");
    discs.push_back(self + "/../" + pluginSubdir + "/libtessaro.so");
    sims.push_back(self + "/camsim");
  }
  if (!buildDir.empty()) {
    libs.push_back(buildDir + "/lib/libcorvane.so");
    discs.push_back(buildDir + "/lib/libtessaro.so");
    sims.push_back(buildDir + "/bin/camsim");
  }
  p.plugin = FirstExisting(libs);
  p.discovery = FirstExisting(discs);
  p.camsim = FirstExisting(sims);
  return p;
}

bool ParseDescribeOptions(const std::vector<std::string>& args, DescribeOptions& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    bool matched = false;
    std::string v;
    if (!TakeValue(args, i, "--plugin", v, matched, error)) return false;
    if (matched) {
      out.plugin = v;
    } else if (args[i] == "--help" || args[i] == "-h") {
      // Parsing goes on after --help, so a bad argument later in the list still makes the call
      // fail.
      out.help = true;
    } else if (args[i] == "--json") {
      out.json = true;
    } else if (args[i] == "--no-xml") {
      out.xml = false;
    } else {
      error = "unknown argument \"" + args[i] + "\" for describe";
      return false;
    }
  }
  return true;
}

bool ParseRunOptions(const std::vector<std::string>& args, RunOptions& out, std::string& error) {
  // Remembers that --port was given, since the number stored in out cannot tell a default from the
  // same port typed by the user.
  bool portGiven = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool matched = false;
    std::string v;
    const std::string& a = args[i];
    if (a == "--json") {
      out.json = true;
      continue;
    }
    if (a == "--help" || a == "-h") {
      out.help = true;
      continue;
    }
    if (!TakeValue(args, i, "--model", v, matched, error)) return false;
    if (matched) {
      if (v == "Halocam") {
        out.modelIndex = 0;
      } else if (v == "Evo-Mini") {
        out.modelIndex = 1;
      } else if (v == "Evolution") {
        out.modelIndex = 2;
      } else {
        error = "--model takes Evolution, Evo-Mini or Halocam, not \"" + v + "\"";
        return false;
      }
      out.modelName = v;
      continue;
    }
    if (!TakeValue(args, i, "--address", v, matched, error)) return false;
    if (matched) {
      // The plug-in looks a host name up itself when it connects.
      uint32_t addr = 0;
      // The numeric form is tried first and stored as the text AddressText makes of it. Only what
      // fails there is judged as a host name, and that is kept as typed.
      if (ParseIPv4Address(v, addr)) {
        out.address = AddressText(addr);
      } else if (IsHostName(v)) {
        out.address = v;
      } else {
        error = "--address takes an IPv4 address or a host name, not \"" + v + "\"";
        return false;
      }
      continue;
    }
    if (!TakeValue(args, i, "--port", v, matched, error)) return false;
    if (matched) {
      char* end = nullptr;
      // strtol sets errno on overflow but never clears it, so a value left by an earlier call
      // would make a good port look bad.
      errno = 0;
      const long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || errno != 0 || p < 1 || p > 65535) {
        error = "--port takes 1 to 65535, not \"" + v + "\"";
        return false;
      }
      out.port = static_cast<uint16_t>(p);
      portGiven = true;
      continue;
    }
    if (!TakeValue(args, i, "--user", v, matched, error)) return false;
    if (matched) {
      out.user = v;
      continue;
    }
    if (!TakeValue(args, i, "--password", v, matched, error)) return false;
    if (matched) {
      out.password = v;
      continue;
    }
    if (!TakeValue(args, i, "--seconds", v, matched, error)) return false;
    if (matched) {
      double s = 0;
      // The limit itself is allowed: "1e7" passes and "1e8" is refused. Zero is refused too, as
      // running without an end is asked for by leaving the option out.
      if (!ParseDecimal(v, s) || s <= 0 || s > kMaxSeconds) {
        error = "--seconds takes a positive decimal number up to " + std::to_string(kMaxSeconds) + ", not \"" + v +
                "\"";
        return false;
      }
      out.seconds = s;
      continue;
    }
    if (!TakeValue(args, i, "--snapshot", v, matched, error)) return false;
    if (matched) {
      // TakeValue accepts "--snapshot=", so the empty name has to be caught here.
      if (v.empty()) {
        error = "--snapshot needs a file name";
        return false;
      }
      out.snapshot = v;
      continue;
    }
    if (!TakeValue(args, i, "--plugin", v, matched, error)) return false;
    if (matched) {
      out.plugin = v;
      continue;
    }
    if (!TakeValue(args, i, "--camsim", v, matched, error)) return false;
    if (matched) {
      out.camsim = v;
      continue;
    }
    error = "unknown argument \"" + a + "\" for run";
    return false;
  }
  // Tested after the loop because the options may come in any order: --port before --address is
  // fine. An empty user or password counts as not given, and --help skips the test.
  if (!out.help && out.address.empty() && (portGiven || !out.user.empty() || !out.password.empty())) {
    error = "--port, --user and --password go with --address (without it plugin-host starts its own simulator)";
    return false;
  }
  return true;
}

bool ParseDiscoverOptions(const std::vector<std::string>& args, DiscoverOptions& out, std::string& error) {
  for (size_t i = 0; i < args.size(); ++i) {
    bool matched = false;
    std::string v;
    if (args[i] == "--json") {
      out.json = true;
      continue;
    }
    if (args[i] == "--help" || args[i] == "-h") {
      out.help = true;
      continue;
    }
    if (!TakeValue(args, i, "--interface", v, matched, error)) return false;
    if (matched) {
      uint32_t addr = 0;
      if (!ParseIPv4Address(v, addr)) {
        error = "--interface takes the IPv4 address of a local interface, not \"" + v + "\"";
        return false;
      }
      // The search is sent from the address given: these can be no interface's.
      const char* notLocal = addr == 0xFFFFFFFFu                 ? "the broadcast address"
                             : (addr & 0xF0000000u) == 0xE0000000u ? "a multicast group address"
                                                                   : nullptr;
      if (notLocal != nullptr) {
        error = "--interface takes the IPv4 address of a local interface; " + v + " is " + notLocal;
        return false;
      }
      // Addresses are kept in host byte order and in the order given, duplicates included.
      out.interfaces.push_back(addr);
      continue;
    }
    if (!TakeValue(args, i, "--plugin", v, matched, error)) return false;
    if (matched) {
      out.plugin = v;
      continue;
    }
    error = "unknown argument \"" + args[i] + "\" for discover";
    return false;
  }
  return true;
}

// Tells whether --json is present as an option without validating anything else, so it also finds
// one that follows an argument the parser would stop at. In "run --password --json" it is the
// password and the answer is false; in "run --password=x --json" it is true.
bool ArgumentsAskForJson(const std::string& command, const std::vector<std::string>& args) {
  // The options that take the next argument as their value, by command.
  static const std::vector<std::string> kDescribe = {"--plugin"};
  // An option with a value that is added to ParseRunOptions must be added here too, or a value of
  // "--json" would be mistaken for the option.
  static const std::vector<std::string> kRun = {"--model",   "--address",  "--port",   "--user",  "--password",
                                                "--seconds", "--snapshot", "--plugin", "--camsim"};
  static const std::vector<std::string> kDiscover = {"--interface", "--plugin"};
  std::vector<std::string> valued = command == "describe" ? kDescribe : command == "discover" ? kDiscover : kRun;
  // An unknown command gets the options of run and discover together. --plugin is then listed
  // twice, which does no harm because the search stops at the first match.
  if (command != "describe" && command != "run" && command != "discover")
    valued.insert(valued.end(), kDiscover.begin(), kDiscover.end());
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json") return true;
    for (const std::string& v : valued)
      if (args[i] == v) {
        // Skips the option's value; the loop's own step then moves to the next argument. If the
        // option stood last, this simply ends the loop.
        ++i;
        break;
      }
  }
  return false;
}

namespace {

// The usage texts repeat option names, defaults and limits that the parsers hold in code, so a
// change to one has to be made in the other. Each command's text ends with a line break, which
// lets them be joined directly.
constexpr char kDescribeUsage[] = R"(  plugin-host describe [--json] [--no-xml] [--plugin PATH]
      Registers the camera-driver plug-in (libcorvane.so) and prints its
      registration results and each model's name, vendor and capability
      description. Exit status: 0 registered, 1 a description failed to load
      or the output could not be written, 2 bad arguments, 3 the plug-in could
      not be loaded.
)";

constexpr char kRunUsage[] = R"(  plugin-host run [--model Evolution|Evo-Mini|Halocam]
                  [--address A --port P --user U --password W]
                  [--seconds N] [--snapshot FILE] [--json] [--plugin PATH] [--camsim PATH]
      Creates a device (default model Evolution), sets up an MJPEG channel, enables
      motion and input alarms, connects and shows live what arrives: frames per
      second, picture size and key-frame flag, alarms and their states, metadata
      records. --address takes the camera's IPv4 address or host name; without
      it plugin-host starts the camera simulator on a loopback address itself.
      Ends with a summary after N seconds or on Ctrl-C; without --seconds it
      goes on until Ctrl-C (a second Ctrl-C ends it at once). --snapshot
      writes the last picture received.
      Exit status: 0 frames arrived, 1 nothing arrived, the camera failed or it
      was lost and not back by the end, or the output could not be written,
      2 bad arguments, 3 the plug-in or the simulator could not be started,
      4 the --snapshot file could not be written, 130 a second Ctrl-C.
)";

constexpr char kDiscoverUsage[] = R"(  plugin-host discover [--interface ADDR]... [--json] [--plugin PATH]
      Loads the discovery plug-in (libtessaro.so), runs one search (about four
      seconds) on the given interface addresses, by default every IPv4
      interface that is up and takes multicast, and prints each device as it
      answers: model, name, MAC, address, web port, firmware; then a summary.
      Exit status: 0 a device answered, 1 none did or the output could not be
      written, 2 bad arguments, 3 the plug-in could not be loaded, 130 a second
      Ctrl-C.
)";

// The raw string opens with a line break, which leaves an empty line between the commands and
// these remarks.
constexpr char kCommonUsage[] = R"(
Output is plain lines for a person; --json prints one JSON object per event.
Errors go to standard error (with --json they are JSON objects on the output).
)";

constexpr char kIntro[] = R"(plugin-host: loads the plug-ins as a recording server does and shows what a
camera sends through them.

Usage:
)";

}  // namespace

std::string UsageText() {
  // The first piece is made a std::string because two character arrays cannot be joined with +.
  return std::string(kIntro) + kDescribeUsage + kRunUsage + kDiscoverUsage +
         "  plugin-host --version\n" + kCommonUsage;
}

std::string CommandUsage(const std::string& command) {
  const char* text = command == "describe" ? kDescribeUsage
                     : command == "run"    ? kRunUsage
                     : command == "discover" ? kDiscoverUsage
                                             : nullptr;
  // A command without a text of its own gets the full usage.
  if (text == nullptr) return UsageText();
  return std::string("Usage:\n") + text + kCommonUsage;
}

}  // namespace host

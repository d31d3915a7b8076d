#pragma once
// Command line of plugin-host and where it finds the plug-ins and the camera
// simulator: beside itself (../lib/libcorvane.so, ../lib/libtessaro.so and
// camsim in its own folder, as installed) or, failing that, in the build folder
// it was built in.
#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct ToolPaths {
  std::string plugin;     // libcorvane.so
  std::string discovery;  // libtessaro.so
  std::string camsim;     // the camera simulator
};

// buildDir: the build folder compiled in (may be empty); pluginSubdir: the
// plug-ins' folder under the install prefix ("lib").
ToolPaths DefaultToolPaths(const std::string& buildDir, const std::string& pluginSubdir = "lib");

struct DescribeOptions {
  std::string plugin;
  bool json = false;
  bool xml = true;  // print each model's description text
  bool help = false;
};

struct RunOptions {
  std::string plugin;
  std::string camsim;
  std::string modelName = "Evolution";
  int modelIndex = 2;
  std::string address;  // empty: start the camera simulator on a loopback address
  uint16_t port = 80;
  std::string user;
  std::string password;
  double seconds = 0;   // 0: until Ctrl-C
  std::string snapshot; // file for the last picture received
  bool json = false;
  bool help = false;
};

struct DiscoverOptions {
  std::string plugin;               // libtessaro.so
  std::vector<uint32_t> interfaces;  // host order; empty: every IPv4 interface that is up and takes multicast
  bool json = false;
  bool help = false;
};

// The arguments after "describe", "run" or "discover". false with a message on
// a bad one.
bool ParseDescribeOptions(const std::vector<std::string>& args, DescribeOptions& out, std::string& error);
bool ParseRunOptions(const std::vector<std::string>& args, RunOptions& out, std::string& error);
bool ParseDiscoverOptions(const std::vector<std::string>& args, DiscoverOptions& out, std::string& error);

// Whether the arguments after command ask for --json output, judged without
// parsing them whole, so that even a bad argument is reported in the form
// asked for. A "--json" that is the value of an option ("--password --json")
// does not count.
bool ArgumentsAskForJson(const std::string& command, const std::vector<std::string>& args);

// Every command's usage, and one command's ("run", ...; all for another word).
std::string UsageText();
std::string CommandUsage(const std::string& command);

}  // namespace host

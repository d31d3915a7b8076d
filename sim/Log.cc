/*
 * Writes log blocks to standard error under one mutex and escapes received bytes for display. The
 * verbose flag is atomic, so threads test it without that mutex.
 */
#include "sim/Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace camsim {

namespace {
std::mutex g_logMutex;
std::atomic<bool> g_verbose{false};
}  // namespace

void LogText(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void SetVerbose(bool on) { g_verbose = on; }
bool Verbose() { return g_verbose; }

std::string Printable(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so c >> 4 stays within 0 to 15: a line feed gives "\x0A". Backslashes are doubled to
  // keep literal ones distinct from escapes.
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace camsim

/*
 * Finds the last "alarm=1" and the last "alarm=0" in a piece and compares their positions to
 * decide which states to report.
 */
#include "grandeye/MotionAnswer.h"

#include <cstring>

namespace {

constexpr char kOn[] = "alarm=1";
constexpr char kOff[] = "alarm=0";

// Start of the last occurrence of needle in text, or null.
const char* FindLast(const char* text, const char* needle) {
  const char* last = nullptr;
  for (const char* at = std::strstr(text, needle); at != nullptr; at = std::strstr(at + 1, needle)) last = at;
  return last;
}

}  // namespace

MotionStates ReadMotionStates(const char* text) {
  MotionStates m;
  if (text == nullptr) return m;
  const char* on = FindLast(text, kOn);
  const char* off = FindLast(text, kOff);
  if (on != nullptr) {
    m.states[m.count++] = 1;
    // "alarm=1 alarm=0" gives 1 then 0; "alarm=0 alarm=1" gives only 1, as the piece already ends
    // with motion.
    if (off != nullptr && off > on) m.states[m.count++] = 0;
  } else if (off != nullptr) {
    m.states[m.count++] = 0;
  }
  return m;
}

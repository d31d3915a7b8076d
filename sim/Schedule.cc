/*
 * Parses state schedules and answers which state holds at a time and when it next changes. Parse
 * builds the steps and the sum of their durations, the period; StateAt and NextChangeAfter fold a
 * time into that period and walk the steps.
 */
#include "sim/Schedule.h"

#include <cmath>
#include <cstdlib>

namespace camsim {

namespace {

bool StateByName(const std::string& word, const std::vector<std::pair<std::string, int>>& names, int& state) {
  for (const auto& [name, value] : names)
    if (name == word) {
      state = value;
      return true;
    }
  return false;
}

}  // namespace

bool Schedule::Parse(const std::string& text, const std::vector<std::pair<std::string, int>>& names,
                     Schedule& out, std::string& error) {
  Schedule s;
  // A new Schedule holds a placeholder step, which would otherwise come first.
  s.m_steps.clear();
  s.m_fixed = false;
  size_t pos = 0;
  // The <= lets a trailing comma yield an empty last item, which is then refused as an unknown
  // state.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(pos, comma - pos);
    pos = comma + 1;
    const size_t colon = item.find(':');
    Step step{0, 0};
    if (!StateByName(item.substr(0, colon), names, step.state)) {
      error = "unknown state \"" + item.substr(0, colon) + "\" in \"" + text + "\"";
      return false;
    }
    if (colon == std::string::npos) {
      if (text.find(',') != std::string::npos) {
        error = "every step of \"" + text + "\" needs a duration (state:seconds)";
        return false;
      }
      out = Schedule(step.state);
      return true;
    }
    const std::string num = item.substr(colon + 1);
    char* end = nullptr;
    step.seconds = std::strtod(num.c_str(), &end);
    // !(x > 0) also refuses NaN. Positive durations keep the period above zero for fmod and the
    // division.
    if (num.empty() || end == nullptr || *end != '\0' || !(step.seconds > 0) || step.seconds > 1e6) {
      error = "bad duration \"" + num + "\" in \"" + text + "\" (seconds above 0)";
      return false;
    }
    s.m_steps.push_back(step);
    s.m_period += step.seconds;
  }
  if (s.m_steps.empty()) {
    error = "empty schedule";
    return false;
  }
  out = s;
  return true;
}

int Schedule::StateAt(double t) const {
  if (m_fixed || m_steps.size() == 1) return m_steps.front().state;
  // For "off:10,on:5" and t = 27, 27 mod 15 is 12; less 10 leaves 2, inside the "on" step.
  double in = std::fmod(t < 0 ? 0 : t, m_period);
  for (const auto& step : m_steps) {
    if (in < step.seconds) return step.state;
    in -= step.seconds;
  }
  return m_steps.back().state;
}

double Schedule::NextChangeAfter(double t) const {
  if (m_fixed || m_steps.size() == 1) return kNever;
  if (t < 0) t = 0;
  const double cycles = std::floor(t / m_period);
  double edge = cycles * m_period;
  // Walk at most two periods: steps of equal state side by side are no change.
  const int current = StateAt(t);
  for (int round = 0; round < 2; ++round)
    for (const auto& step : m_steps) {
      edge += step.seconds;
      // The small nudge looks just past the edge, so rounding cannot pick the step that ends
      // there.
      if (edge > t && StateAt(edge + 1e-9) != current) return edge;
    }
  return kNever;  // every step has the same state
}

}  // namespace camsim

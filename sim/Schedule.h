#pragma once
#include <string>
#include <vector>

namespace camsim {

// A repeating list of (state, duration) steps, e.g. "on:2,off:2": state 1 for two
// seconds, state 0 for two seconds, and again. A single step without a duration
// ("on") holds that state for ever. Times are seconds since the camera started.
class Schedule {
 public:
  struct Step {
    int state;
    double seconds;  // > 0; ignored for a single step without duration
  };

  Schedule() = default;
  explicit Schedule(int fixedState) : m_steps{{fixedState, 0}}, m_fixed(true) {}

  // names maps each accepted state word to its state ("on" -> 1 ...).
  // Returns false with a reason in error when text does not parse.
  static bool Parse(const std::string& text,
                    const std::vector<std::pair<std::string, int>>& names,
                    Schedule& out, std::string& error);

  int StateAt(double t) const;
  // Time of the first state change after t; a very large value when none comes.
  double NextChangeAfter(double t) const;

  static constexpr double kNever = 1e300;

 private:
  std::vector<Step> m_steps{{0, 0}};
  bool m_fixed = true;
  double m_period = 0;
};

}  // namespace camsim

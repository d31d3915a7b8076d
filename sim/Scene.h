#pragma once
#include "sim/MetadataMessages.h"

namespace camsim {

// The moving area of the test picture at time t (seconds since the camera
// started): a square a fifth of the picture wide that sweeps left and right,
// once every eight seconds, and bobs up and down. The MJPEG pictures draw it and
// the analytics messages report it, so both tell the same story.
inline MetadataBox MovingBox(double t) {
  auto triangle = [](double x) {  // 0 -> 1 -> 0 over one unit of x
    double f = x - static_cast<long long>(x);
    if (f < 0) f += 1;
    return f < 0.5 ? 2 * f : 2 - 2 * f;
  };
  const double size = 0.2;
  const double left = 0.05 + 0.7 * triangle(t / 8.0);
  const double top = 0.2 + 0.4 * triangle(t / 5.0);
  return {left, top, left + size, top + size};
}

// Motion level the analytics messages report while motion is on (a fraction).
inline double MotionHistogram(double t) { return 0.3 + 0.2 * (MovingBox(t).top - 0.2); }

}  // namespace camsim

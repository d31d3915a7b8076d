#pragma once
#include <cstdint>

namespace ombrix_mtd {
// One motion box in the writer's coordinate range; stored and rendered as given.
struct MotionBox {
  int16_t left;
  int16_t top;
  int16_t right;
  int16_t bottom;
};
}  // namespace ombrix_mtd

using ombrix_mtd::MotionBox;

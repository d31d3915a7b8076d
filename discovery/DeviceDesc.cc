/*
 * Builds a blank record by zeroing all 12904 bytes, then overlaying the start values that are not
 * 0.
 */
#include "discovery/DeviceDesc.h"

#include <cstring>

DeviceDesc::DeviceDesc() {
  // Must stay first, since it would wipe any value set before it.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  modelId = -1;
  subModelId = -1;
  field1650 = -1;
  for (int k = 0; k < kInterfaceCount; ++k) {
    interfaces[k].field0 = -1;
    // Reaches slots 0 to 8; the tenth head lies outside the array, so it is set separately.
    for (int j = 0; j < InterfaceDesc::kSlotCount - 1; ++j) interfaces[k].slots[j].head = -1;
    interfaces[k].lastSlotHead = -1;
  }
  field12778 = -1;
  field12782 = -1;
  field12786 = -1;
  field12790 = 1;
  const int32_t zero = 0;
  std::memcpy(field12892, &zero, sizeof field12892);  // one 32-bit store
  field12896 = 0;
  field12792 = 0;
  field12897 = 63;
  field12901 = 0;
}

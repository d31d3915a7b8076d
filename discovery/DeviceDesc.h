#pragma once
// The device description record handed to the host's discovery callback, one per
// accepted answer. The host defines the record and reads it by byte position, so
// the layout is frozen below; fields whose meaning is the host's carry the name of
// their offset. Every byte the plug-in does not write stays 0.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// One network interface of the device, 2184 bytes.
struct InterfaceDesc {
  static constexpr std::size_t kMacWidth = 100;
  static constexpr std::size_t kAddressWidth = 200;
  static constexpr int kSlotCount = 10;  // host ints at 304 + 208 * j

  // One 208-byte slot; the last one ends 4 bytes into its room (at 2180).
  struct Slot {
    int32_t head;  // -1
    int32_t kind;  // 0; slot 0's is set to 4 for each answer
    uint8_t reserved[200];
  };

  int32_t field0;                   // 0: -1
  char macAddress[kMacWidth];       // 4: "00:11:22:33:44:AA"
  char address[kAddressWidth];      // 104: "192.168.1.20/24"
  Slot slots[kSlotCount - 1];       // 304 .. 2176
  int32_t lastSlotHead;             // 2176: -1 (head of slot 9)
  uint8_t reserved2180[4];          // 2180 .. 2184
};

struct DeviceDesc {
  static constexpr std::size_t kTextWidth = 100;
  static constexpr std::size_t kCameraNameWidth = 1200;
  static constexpr std::size_t kDiscNameWidth = 34;
  static constexpr int kInterfaceCount = 5;

  // Every byte 0, then the host's start values (-1 ids, 1 at 12790, 63 at 12897).
  DeviceDesc();

  char vendor[kTextWidth];                 // 0: "Oncam"
  char model[kTextWidth];                  // 100: the camera's hardware model
  int32_t modelId;                         // 200: -1, or 1 / 2 for "EVO" models
  int32_t subModelId;                      // 204: -1, or 2 / 3 / 4 for "EVO" models
  uint8_t reserved208[100];                // 208 .. 308
  char softwareVersion[kTextWidth];        // 308
  int32_t field408;                        // 408: 0, 2 for each answer
  char cameraName[kCameraNameWidth];       // 412
  char discName[kDiscNameWidth];           // 1612: the plug-in's display name
  int32_t webPort;                         // 1646
  int32_t field1650;                       // 1650: -1
  int32_t field1654;                       // 1654: 0, 1 for each answer
  InterfaceDesc interfaces[kInterfaceCount];  // 1658 .. 12578; only element 0 is filled
  uint8_t reserved12578[200];              // 12578 .. 12778
  int32_t field12778;                      // -1
  int32_t field12782;                      // -1
  int32_t field12786;                      // -1
  uint16_t field12790;                     // 1
  uint8_t field12792;                      // 0
  uint8_t reserved12793[99];               // 12793 .. 12892
  uint8_t field12892[4];                   // 0; byte 2 (12894) is 1 for "EVO" models
  uint8_t field12896;                      // 0
  int32_t field12897;                      // 63 (unaligned)
  uint8_t field12901;                      // 0
  uint8_t reserved12902[2];                // 12902 .. 12904
};

#pragma pack(pop)

static_assert(sizeof(InterfaceDesc) == 2184);
static_assert(offsetof(InterfaceDesc, field0) == 0);
static_assert(offsetof(InterfaceDesc, macAddress) == 4);
static_assert(offsetof(InterfaceDesc, address) == 104);
static_assert(offsetof(InterfaceDesc, slots) == 304);
static_assert(sizeof(InterfaceDesc::Slot) == 208);
static_assert(offsetof(InterfaceDesc, slots) + offsetof(InterfaceDesc::Slot, kind) == 308);
static_assert(offsetof(InterfaceDesc, lastSlotHead) == 304 + 208 * 9);

static_assert(sizeof(DeviceDesc) == 12904);
static_assert(offsetof(DeviceDesc, vendor) == 0);
static_assert(offsetof(DeviceDesc, model) == 100);
static_assert(offsetof(DeviceDesc, modelId) == 200);
static_assert(offsetof(DeviceDesc, subModelId) == 204);
static_assert(offsetof(DeviceDesc, softwareVersion) == 308);
static_assert(offsetof(DeviceDesc, field408) == 408);
static_assert(offsetof(DeviceDesc, cameraName) == 412);
static_assert(offsetof(DeviceDesc, discName) == 1612);
static_assert(offsetof(DeviceDesc, webPort) == 1646);
static_assert(offsetof(DeviceDesc, field1650) == 1650);
static_assert(offsetof(DeviceDesc, field1654) == 1654);
static_assert(offsetof(DeviceDesc, interfaces) == 1658);
static_assert(offsetof(DeviceDesc, interfaces) + 4 * sizeof(InterfaceDesc) == 10394);
static_assert(offsetof(DeviceDesc, interfaces) + 5 * sizeof(InterfaceDesc) == 12578);
static_assert(offsetof(DeviceDesc, interfaces) + offsetof(InterfaceDesc, slots) +
                  offsetof(InterfaceDesc::Slot, kind) == 1966);
static_assert(offsetof(DeviceDesc, field12778) == 12778);
static_assert(offsetof(DeviceDesc, field12782) == 12782);
static_assert(offsetof(DeviceDesc, field12786) == 12786);
static_assert(offsetof(DeviceDesc, field12790) == 12790);
static_assert(offsetof(DeviceDesc, field12792) == 12792);
static_assert(offsetof(DeviceDesc, field12892) == 12892);
static_assert(offsetof(DeviceDesc, field12896) == 12896);
static_assert(offsetof(DeviceDesc, field12897) == 12897);
static_assert(offsetof(DeviceDesc, field12901) == 12901);

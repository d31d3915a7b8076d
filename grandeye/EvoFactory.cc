// Factory exports of the Evolution-family models: the device handle is the object.
#include "framework/Export.h"
#include "grandeye/GeyeEvoCam.h"
#include "grandeye/GeyeEvoMiniCam.h"

// A device that cannot be built (no memory) is freed again and the host gets a
// null handle.
CORVANE_EXPORT void* createDevice_1(int id, const char* user, const char* password, uint16_t port,
                                    const char* address) {
  FIREWALL_BEGIN
  return static_cast<CNetworkCamera*>(new CGeyeEvoMiniCam(id, user, password, port, address));
  FIREWALL_END(nullptr)
}

CORVANE_EXPORT void* createDevice_2(int id, const char* user, const char* password, uint16_t port,
                                    const char* address) {
  FIREWALL_BEGIN
  return static_cast<CNetworkCamera*>(new CGeyeEvoCam(id, user, password, port, address));
  FIREWALL_END(nullptr)
}

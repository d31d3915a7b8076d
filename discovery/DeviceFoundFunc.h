#pragma once
// The host's discovery callback: one record per call, count 1, the host's context
// word, and the interface address the answer came in on, exactly as the host
// passed it (network byte order). The result is ignored; the record is valid only
// during the call.
#include "discovery/DeviceDesc.h"

extern "C" typedef int (*DeviceFoundFunc)(DeviceDesc* device, unsigned count, void* userData,
                                          unsigned interfaceAddress);

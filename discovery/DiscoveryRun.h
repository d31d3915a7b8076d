#pragma once
// One search: a probe and a listener per interface address, four seconds of
// answers, one callback per accepted answer, on a detached thread of its own.
#include <atomic>
#include <cstdint>
#include <vector>

#include "discovery/DeviceFoundFunc.h"

// Set from the moment a search is accepted until its event loop has ended. Only
// this flag is shared between the host's threads and the discovery thread.
extern std::atomic<bool> g_discoveryBusy;

// Starts a search unless one runs or there is no address: copies the addresses
// (the host may free them on return) and starts the detached discovery thread.
// Never throws; the flag is left clear when no thread could be started.
void StartDiscovery(DeviceFoundFunc callback, void* userData, const unsigned* interfaceAddresses, unsigned count);

// The discovery thread's body. Never throws; clears g_discoveryBusy when the
// event loop ends for any reason.
void RunDiscovery(DeviceFoundFunc callback, void* userData, std::vector<uint32_t> interfaceAddresses);

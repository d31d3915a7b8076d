#pragma once
// Why the plug-in's Connect could not reach the camera, as far as the host can
// tell on its own: its own look-up of the camera's address and one connect of
// its own to the camera's port. The plug-in's result code names no cause; this
// is said beside it.
#include <cstdint>
#include <string>

namespace host {

// address: a dotted IPv4 address, "localhost" or a host name. The reason (for
// example "name \"cam.example\" not found" or "connection to 10.0.0.9:80
// refused"), or empty when the host cannot tell: the probe connected, so the
// fault lies past the connection (the camera's answers). Takes up to
// probeTimeoutMs for the probe, plus the look-up's own time.
std::string DiagnoseConnectFailure(const std::string& address, uint16_t port, int probeTimeoutMs);

}  // namespace host

// Placeholder: pan, tilt, zoom, iris and focus state.
#include "framework/NetworkCamera.h"

int CNetworkCamera::Stop() { return 0; }
int CNetworkCamera::Move(int, unsigned) { return 0; }
int CNetworkCamera::PanTilt(int, int) { return 0; }
int CNetworkCamera::Zoom(int, int) { return 0; }
int CNetworkCamera::SetAutoIris(int) { return 0; }
int CNetworkCamera::IncIris(int, int) { return 0; }
int CNetworkCamera::SetAutoFocus(int) { return 0; }
int CNetworkCamera::IncFocus(int, int) { return 0; }

// Placeholder: metadata hooks of the device.
#include "framework/NetworkCamera.h"

void CNetworkCamera::StartMetadata(int, int) {}
void CNetworkCamera::SetMotionLevel(int) {}
void CNetworkCamera::ReportMotionLevel(int) {}
void CNetworkCamera::SetMotionBoxes(const std::vector<MotionBox>&, int) {}
int CNetworkCamera::SetMetadataActive(bool) { return 0; }

// Placeholder: recording import.
#include "framework/ImportThread.h"

#include "framework/NetworkCamera.h"

int64_t CNetworkCamera::GetCameraTime() { return 0; }
int CNetworkCamera::StartImportSession(int, int, int64_t, int64_t, int64_t, int, int) { return 0; }
int CNetworkCamera::ReadImportData(int, int, int64_t, int64_t, int, int, int*) { return 1; }
void CNetworkCamera::SetImportClbk(void* w1, void* w2, void* w3, ImportClbk w4, void* w5, void* w6) {
  m_importClbk.Set(ImportRegistration{w1, w2, w3, w4, w5, w6});
}
int CNetworkCamera::StartImport(int, int, int64_t, int64_t, int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::SetImportBandwidth(int, int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::AbortImport(int) { return CAMERR_NOT_IMPLEMENTED; }
int CNetworkCamera::ImportCamRemoteRecording(int, int) { return CAMERR_NOT_IMPLEMENTED; }

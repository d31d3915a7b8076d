// Placeholder: housekeeping thread and tick.
#include "framework/MotionThread.h"

#include "framework/NetworkCamera.h"

CVQMotionThread::CVQMotionThread(CNetworkCamera* camera) : m_camera(camera) {}
CVQMotionThread::~CVQMotionThread() = default;
void CVQMotionThread::RequestStop() {}
bool CVQMotionThread::IsStopRequested() { return true; }
unsigned CVQMotionThread::ThreadProc(void*) { return 0; }

void CNetworkCamera::Tick() {}
int CNetworkCamera::SetMotionEnabled(int enable) { return m_motionEnabled = (enable != 0); }
void CNetworkCamera::SetIOEnabled(int enable) { m_ioEnabled = enable; }

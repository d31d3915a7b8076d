#pragma once
// The device's housekeeping thread: runs CNetworkCamera::Tick about once a second
// while the device has a connected channel.

#include <boost/thread.hpp>
#include <mutex>

class CNetworkCamera;

class CVQMotionThread {
 public:
  explicit CVQMotionThread(CNetworkCamera* camera);
  ~CVQMotionThread();
  CVQMotionThread(const CVQMotionThread&) = delete;
  CVQMotionThread& operator=(const CVQMotionThread&) = delete;

  void RequestStop();
  bool IsStopRequested();
  static unsigned ThreadProc(void* self);

 private:
  CNetworkCamera* m_camera;
  std::mutex m_stopMutex;
  bool m_stopRequested = false;
  std::mutex m_finishedMutex;
  bool m_finished = false;
  boost::thread m_thread;
};

#pragma once
// The device's housekeeping thread: runs CNetworkCamera::Tick about once a second
// while the device has a connected channel.
//
// Created by stream connection when the device goes from no connected channel to
// one, and deleted (after RequestStop) when the last channel is disconnected.
// A stop request wakes the sleep at once and, through the thread's stop token,
// ends a camera request of the tick's polls that is connecting or waiting for an
// answer; deleting then waits only for the tick to reach its next stop check.
//
// Deleting on the thread itself (a host call from one of its callbacks) cannot
// wait: the device keeps the object until another thread can (StopMotionThread).
// Ending the device itself from there (Quit) leaves the device to the thread: it
// frees the device, and with it this object, once its tick has returned.

#include <boost/thread.hpp>
#include <cstdint>
#include <mutex>

#include "framework/StopToken.h"

class CNetworkCamera;

class CVQMotionThread {
 public:
  // Starts the thread (256 KiB stack) unless camera is null. Throws the thread
  // library's resource exception when no thread can be started.
  explicit CVQMotionThread(CNetworkCamera* camera);
  virtual ~CVQMotionThread();
  CVQMotionThread(const CVQMotionThread&) = delete;
  CVQMotionThread& operator=(const CVQMotionThread&) = delete;

  void RequestStop();
  bool IsStopRequested();
  // True on the thread this object runs.
  bool IsCurrentThread() const;
  static unsigned ThreadProc(void* self);

  // True on a housekeeping thread of camera (a host call from one of its callbacks).
  static bool RunsFor(const CNetworkCamera* camera);
  // On a housekeeping thread (RunsFor): the thread stops and, once it has left its
  // tick and the device's other stopped threads have ended, deletes its device. It
  // keeps the library loaded until it has ended. With endDevice it first
  // disconnects the channels and ends the device's activity (EndActivity), after
  // the exports still inside the device have left.
  static void DeleteDeviceAtEnd(bool endDevice = false);

  static constexpr unsigned kStackSize = 0x40000;

  // Milliseconds to sleep after a tick that lasted tickDuration (100-ns ticks,
  // wall clock) so that ticks start one period apart: 0 once the tick took a
  // period or more, and never more than one period, also when the wall clock
  // stepped back during the tick (negative duration).
  static int64_t SleepAfterTick(int64_t tickDuration, int periodMs);

  // The period between tick starts, 1000 ms. Tests may shorten it; it is read
  // once per tick by every housekeeping thread.
  static int PeriodMs();
  static void SetPeriodMsForTesting(int periodMs);

 private:
  // The thread's loop: waits for an earlier connection's thread, then ticks until
  // stopped. Returns 1 when it ended on a stop request.
  static unsigned RunTicks(CVQMotionThread* self);

  bool m_stopRequested = false;  // guarded by m_stopMutex
  std::mutex m_stopMutex;
  bool m_finished = false;  // guarded by m_finishedMutex
  std::mutex m_finishedMutex;
  boost::thread m_thread;
  CNetworkCamera* m_camera;  // not owned, unless m_deleteDevice
  bool m_deleteDevice = false;  // this thread only: it deletes m_camera as it ends
  bool m_endDevice = false;     // this thread only: and ends its channels and activity first
  StopToken m_stop;  // requested with m_stopRequested; installed for the thread
};

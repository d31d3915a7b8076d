#pragma once
// Lets the host's stops reach the camera requests of a locked export that runs on
// another host thread: a Connect that identifies a camera which does not answer, or
// looks up a name that no server answers for, would otherwise hold a Disconnect
// behind the device lock for as long as the system waits.
//
// The locked exports call Enter before they take the device lock and Arm once they
// hold it, then run their operation with Token() installed (ScopedStopToken). A
// stop asked for after an export's Enter ends that export's requests; one asked for
// before it does not, unless the stop still waits for the device lock itself (the
// second step of Disconnect), which the export then must not hold up.
//
// Any thread; the token is reset only by Arm, under the device lock, where no
// thread waits on it.

#include <cstdint>
#include <mutex>

#include "framework/StopToken.h"

class ConnectStop {
 public:
  ConnectStop() = default;
  ConnectStop(const ConnectStop&) = delete;
  ConnectStop& operator=(const ConnectStop&) = delete;

  // Before the device lock is taken. Returns the mark that Arm takes.
  uint64_t Enter();
  // Under the device lock: clears an earlier request unless a stop came after
  // entered or a stop waits for the lock.
  void Arm(uint64_t entered);
  const StopToken& Token() const { return m_token; }

  // A stop that takes no device lock (SetToDisconnect, DeviceSetToDisconnect).
  void Request();

  // A stop that goes on to take the device lock (Disconnect, DeviceDisconnect):
  // requests at construction and keeps requesting every locked export until
  // LockTaken (or destruction).
  class LockedStop {
   public:
    explicit LockedStop(ConnectStop& stop);
    ~LockedStop() { LockTaken(); }
    LockedStop(const LockedStop&) = delete;
    LockedStop& operator=(const LockedStop&) = delete;
    void LockTaken();

   private:
    ConnectStop& m_stop;
    bool m_waiting = true;
  };

 private:
  std::mutex m_mutex;
  uint64_t m_requests = 0;     // stops asked for so far; guarded by m_mutex
  int m_waitingForLock = 0;    // LockedStops before their lock; guarded by m_mutex
  StopToken m_token;
};

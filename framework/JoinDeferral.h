#pragma once
// Marks the calling thread, for the life of the object, as holding a lock that the
// device's housekeeping thread may be waiting for (the alarm and input tables hold
// theirs while the host's state callback runs). A stop requested meanwhile does not
// wait for the thread, which would never get the lock: the wait is left to a later
// stop, to the next connection's thread or to the device's end.

class JoinDeferral {
 public:
  JoinDeferral();
  ~JoinDeferral();
  JoinDeferral(const JoinDeferral&) = delete;
  JoinDeferral& operator=(const JoinDeferral&) = delete;

  // True while the calling thread is inside at least one JoinDeferral.
  static bool Active();
};

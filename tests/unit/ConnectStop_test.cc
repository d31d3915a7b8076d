// Which locked export a host's stop reaches: the ones under way or waiting for the
// device lock when it is asked for, never one that begins after it.
#include "framework/ConnectStop.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>

namespace {

bool Readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

enum class When { kBeforeEnter, kBetweenEnterAndArm, kAfterArm };
enum class Kind { kUnlocked, kLockedStillWaiting, kLockedHasLock };

TEST(ConnectStop, AStopReachesTheExportsUnderWayAndNoLaterOne) {
  struct Case {
    Kind kind;
    When when;
    bool stopped;  // the export sees its token requested
  };
  const Case cases[] = {
      // SetToDisconnect and DeviceSetToDisconnect.
      {Kind::kUnlocked, When::kBeforeEnter, false},
      {Kind::kUnlocked, When::kBetweenEnterAndArm, true},  // the export waited for the lock
      {Kind::kUnlocked, When::kAfterArm, true},
      // Disconnect and DeviceDisconnect, still waiting for the lock: every export
      // that takes it first gives way.
      {Kind::kLockedStillWaiting, When::kBeforeEnter, true},
      {Kind::kLockedStillWaiting, When::kBetweenEnterAndArm, true},
      {Kind::kLockedStillWaiting, When::kAfterArm, true},
      // ... and once they had the lock and finished: the next export runs as usual.
      {Kind::kLockedHasLock, When::kBeforeEnter, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("kind " + std::to_string(static_cast<int>(c.kind)) + " when " +
                 std::to_string(static_cast<int>(c.when)));
    ConnectStop stop;
    std::unique_ptr<ConnectStop::LockedStop> locked;
    auto request = [&] {
      if (c.kind == Kind::kUnlocked) {
        stop.Request();
        return;
      }
      locked = std::make_unique<ConnectStop::LockedStop>(stop);
      if (c.kind == Kind::kLockedHasLock) locked->LockTaken();
    };
    if (c.when == When::kBeforeEnter) request();
    const uint64_t entered = stop.Enter();
    if (c.when == When::kBetweenEnterAndArm) request();
    stop.Arm(entered);
    if (c.when == When::kAfterArm) request();
    EXPECT_EQ(stop.Token().IsRequested(), c.stopped);
    EXPECT_EQ(Readable(stop.Token().WakeFd()), c.stopped) << "the wake fd disagrees with the flag";

    // Whatever happened, an export that begins after the stop ended is not stopped.
    locked.reset();
    const uint64_t next = stop.Enter();
    stop.Arm(next);
    EXPECT_FALSE(stop.Token().IsRequested());
    EXPECT_FALSE(Readable(stop.Token().WakeFd()));
  }
}

}  // namespace

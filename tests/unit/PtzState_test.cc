// Pan, tilt, zoom, iris and focus state: the paired Move with its cap, scale and
// floor, the stored speeds, and manual iris and focus steps.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>

#include "tests/support/TestCamera.h"

extern "C" {
int Stop(void*);
int Move(int, unsigned, void*);
int StopPanTilt(void*);
int Zoom(int, int, void*);
int IncIris(int, int, void*);
int IncFocus(int, int, void*);
void Quit(void*);
}

namespace {

using testsupport::TestCamera;
using Strings = std::vector<std::string>;

class PtzTest : public ::testing::Test {
 protected:
  void SetUp() override { cam = new TestCamera; }
  void TearDown() override { Quit(cam); }
  TestCamera* cam = nullptr;
};

TEST_F(PtzTest, MoveTakesPairsAndAppliesBothAxesOnTheSecond) {
  EXPECT_EQ(Move(3, 40, cam), 15);
  EXPECT_EQ(cam->m_panSpeed.load(), 40);  // stored at once for a model's sender
  EXPECT_EQ(cam->m_moveArmed.load(), 1);
  EXPECT_EQ(cam->Log(), Strings{});
  EXPECT_EQ(Move(4, 20, cam), 0);
  EXPECT_EQ(cam->m_tiltSpeed.load(), 20);
  EXPECT_EQ(cam->Log(), Strings{"PanTilt 40 20"});
  EXPECT_EQ(cam->m_moveArmed.load(), 0);
  EXPECT_EQ(Move(2, 10, cam), 15);

  // An unknown type stores nothing but counts; the model's answer is returned.
  cam->panTiltResult = 7;
  EXPECT_EQ(Move(9, 50, cam), 7);
  EXPECT_EQ(cam->Log().back(), "PanTilt -10 20");
  EXPECT_EQ(Move(9, 50, cam), 15);
  cam->panTiltResult = 0;
  // A zero speed stops its axis and still counts.
  EXPECT_EQ(Move(2, 0, cam), 0);
  EXPECT_EQ(cam->Log().back(), "PanTilt 0 20");
}

TEST_F(PtzTest, MoveCapsScalesAndNeverScalesToAStop) {
  struct Case {
    int type;
    unsigned speed;
    int pan, tilt;
  };
  const Case cases[] = {
      {3, 250, 100, 0},      {3, UINT_MAX, 100, 0}, {2, unsigned(-5), -100, 0},
      {2, 99, -99, 0},       {5, 100, 0, -100},     {4, 1, 0, 1},
      {3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    cam->m_panSpeed = 0;
    cam->m_tiltSpeed = 0;
    cam->Move(c.type, c.speed);
    EXPECT_EQ(cam->m_panSpeed.load(), c.pan) << c.type << " " << c.speed;
    EXPECT_EQ(cam->m_tiltSpeed.load(), c.tilt) << c.type << " " << c.speed;
  }
  // Percent entries 0..3 belong to types 2..5.
  cam->m_moveSpeedPercent[1] = 1;
  cam->Move(3, 50);
  EXPECT_EQ(cam->m_panSpeed.load(), 1);  // 0.5 floored up to 1
  cam->m_moveSpeedPercent[2] = 50;
  cam->Move(4, 30);
  EXPECT_EQ(cam->m_tiltSpeed.load(), 15);
  cam->m_moveSpeedPercent[3] = 50;
  cam->Move(5, 250);
  EXPECT_EQ(cam->m_tiltSpeed.load(), -50);
  cam->m_moveSpeedPercent[0] = 50;
  cam->Move(2, 0);
  EXPECT_EQ(cam->m_panSpeed.load(), 0);
}

TEST_F(PtzTest, ZoomPanTiltAndStopOnlyStore) {
  struct Case {
    int type, speed, zoom;
  };
  const Case cases[] = {{7, 30, -30}, {8, 30, -30}, {6, 500, 500}, {6, 0, 0}, {7, INT_MIN, INT_MIN}, {7, -4, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(Zoom(c.type, c.speed, cam), 0);
    EXPECT_EQ(cam->m_zoomSpeed.load(), c.zoom) << c.type << " " << c.speed;
  }

  EXPECT_EQ(cam->PanTilt(-300, 400), 0);  // no cap outside Move
  EXPECT_EQ(cam->m_panSpeed.load(), -300);
  EXPECT_EQ(cam->m_tiltSpeed.load(), 400);
  EXPECT_EQ(Move(3, 10, cam), 15);  // armed
  cam->m_zoomSpeed = 9;
  EXPECT_EQ(StopPanTilt(cam), 0);
  EXPECT_EQ(cam->m_panSpeed.load(), 0);
  EXPECT_EQ(cam->m_tiltSpeed.load(), 0);
  EXPECT_EQ(cam->m_zoomSpeed.load(), 9);

  cam->IncIris(10, 3);
  cam->IncFocus(13, 4);
  cam->m_panSpeed = 5;
  EXPECT_EQ(Stop(cam), 0);
  EXPECT_EQ(cam->m_panSpeed.load(), 0);
  EXPECT_EQ(cam->m_zoomSpeed.load(), 0);
  // Stop leaves the pair, the iris and focus positions and the automatic flags.
  EXPECT_EQ(cam->m_moveArmed.load(), 1);
  EXPECT_EQ(cam->m_iris.load(), 3);
  EXPECT_EQ(cam->m_focus.load(), 4);
  EXPECT_EQ(cam->m_autoIris.load(), 0);
  EXPECT_EQ(cam->m_autoFocus.load(), 0);
}

TEST_F(PtzTest, ManualStepsSwitchAutomaticModeOffThroughTheModel) {
  EXPECT_EQ(cam->m_autoIris.load(), 1);
  EXPECT_EQ(IncIris(12, 5, cam), 0);  // not an iris step, but automatic iris ends
  EXPECT_EQ(cam->m_autoIris.load(), 0);
  EXPECT_EQ(cam->m_iris.load(), 0);
  EXPECT_EQ(IncIris(10, 5, cam), 0);
  EXPECT_EQ(IncIris(11, 2, cam), 0);
  EXPECT_EQ(cam->m_iris.load(), 3);

  EXPECT_EQ(IncFocus(10, 5, cam), 0);
  EXPECT_EQ(cam->m_autoFocus.load(), 0);
  EXPECT_EQ(cam->m_focus.load(), 0);
  EXPECT_EQ(IncFocus(13, 5, cam), 0);
  EXPECT_EQ(IncFocus(12, 2, cam), 0);
  EXPECT_EQ(cam->m_focus.load(), 3);
  // The setter is reached once each, while automatic mode was on.
  EXPECT_EQ(cam->Log(), (Strings{"SetAutoIris 0", "SetAutoFocus 0"}));

  cam->SetAutoIris(1);
  cam->IncIris(11, INT_MAX);
  cam->IncIris(11, INT_MAX);  // wraps, never undefined
  EXPECT_EQ(cam->m_autoIris.load(), 0);
}

// The "Halocam" worker reads the speeds while host threads change them.
TEST_F(PtzTest, SpeedsReadWhileHostThreadsChangeThem) {
  std::atomic<bool> done{false};
  std::thread sender([&] {
    long sum = 0;
    while (!done.load()) sum += cam->m_panSpeed.load() + cam->m_tiltSpeed.load() + cam->m_zoomSpeed.load();
    (void)sum;
  });
  std::thread host([&] {
    for (unsigned i = 0; i < 2000; ++i) {
      Move(2 + int(i % 4), i % 120, cam);
      Zoom(6 + int(i % 2), int(i), cam);
      if (i % 7 == 0) Stop(cam);
    }
  });
  host.join();
  done = true;
  sender.join();
  EXPECT_LE(cam->m_panSpeed.load(), 100);
  EXPECT_GE(cam->m_panSpeed.load(), -100);
}

}  // namespace

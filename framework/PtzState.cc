// Pan, tilt, zoom, iris and focus commands of the host, kept as device state.
// Nothing here talks to a camera: a model that steers one overrides what it
// needs or reads the speeds from its own sender thread. Every field is one
// atomic word, so such a reader never sees a torn value.
#include "framework/NetworkCamera.h"

namespace {

enum PtzType {
  kPanNegative = 2,
  kPanPositive = 3,
  kTiltPositive = 4,
  kTiltNegative = 5,
  kZoomPositive = 6,
  kZoomNegative = 7,
  kIrisPlus = 10,
  kIrisMinus = 11,
  kFocusMinus = 12,
  kFocusPlus = 13,
};

constexpr unsigned kMaxMoveSpeed = 100;

// Two's complement negation without overflow for the most negative value.
int Negated(unsigned value) { return static_cast<int>(0u - value); }

}  // namespace

int CNetworkCamera::Stop() {
  m_panSpeed = 0;
  m_tiltSpeed = 0;
  m_zoomSpeed = 0;
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::Move(int type, unsigned speed) {
  if (type >= kPanNegative && type <= kTiltNegative) {
    unsigned value = 0;
    if (speed != 0) {
      // Any speed above the cap, including a negative one passed as unsigned, is the cap.
      const unsigned capped = speed < kMaxMoveSpeed ? speed : kMaxMoveSpeed;
      const unsigned percent = static_cast<unsigned>(m_moveSpeedPercent[type - kPanNegative].load());
      value = capped * percent / 100u;
      if (value == 0) value = 1;  // a non-zero speed never scales to a stop
    }
    switch (type) {
      case kPanNegative: m_panSpeed = Negated(value); break;
      case kPanPositive: m_panSpeed = static_cast<int>(value); break;
      case kTiltPositive: m_tiltSpeed = static_cast<int>(value); break;
      case kTiltNegative: m_tiltSpeed = Negated(value); break;
    }
  }
  // The host sends moves in pairs: the first only stores its axis, the second
  // applies both axes.
  int idle = 0;
  if (m_moveArmed.compare_exchange_strong(idle, 1)) return CAMERR_PTZ_WAITING_FOR_SECOND_MOVE;
  const int r = PanTilt(m_panSpeed.load(), m_tiltSpeed.load());
  m_moveArmed = 0;
  return r;
}

int CNetworkCamera::PanTilt(int pan, int tilt) {
  m_panSpeed = pan;
  m_tiltSpeed = tilt;
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::Zoom(int type, int speed) {
  if (type == kZoomPositive) m_zoomSpeed = speed;
  else if (type == kZoomNegative) m_zoomSpeed = Negated(static_cast<unsigned>(speed));
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::SetAutoIris(int on) {
  m_autoIris = on;
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::IncIris(int type, int step) {
  // A manual step ends automatic iris, through the model's setter.
  if (m_autoIris.load() != 0) SetAutoIris(0);
  // Atomic adds wrap instead of overflowing.
  if (type == kIrisPlus) m_iris.fetch_add(step);
  else if (type == kIrisMinus) m_iris.fetch_sub(step);
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::SetAutoFocus(int on) {
  m_autoFocus = on;
  return CAMERR_SUCCESSFUL;
}

int CNetworkCamera::IncFocus(int type, int step) {
  if (m_autoFocus.load() != 0) SetAutoFocus(0);
  if (type == kFocusPlus) m_focus.fetch_add(step);
  else if (type == kFocusMinus) m_focus.fetch_sub(step);
  return CAMERR_SUCCESSFUL;
}

#pragma once
// "Evolution" (model index 2): the Evolution-family camera with one physical input,
// polled as alarm 9 "Physical connector 1".

#include "grandeye/GeyeEvoMiniCam.h"

class CGeyeEvoCam : public CGeyeEvoMiniCam {
 public:
  // The input request asks the camera to hold its answer this long (ms) for a change.
  static constexpr int kInputHoldMs = 10000;
  // Alarm ids of the inputs are 8 + the input number.
  static constexpr int kInputAlarmBase = 8;

  CGeyeEvoCam(int id, const char* user, const char* password, uint16_t port, const char* address);
  ~CGeyeEvoCam() override;

  // ---- Overrides, in table order (housekeeping thread). ----
  int PollIOInputs() override;
  int RefreshIOAlarms() override;

  int m_ioAlarmsRegistered = 0;  // inputs registered as alarms; housekeeping thread only
};

#include "grandeye/GeyeEvoCam.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "framework/HttpClient.h"

namespace {
constexpr int kUrlBuffer = 1024;
constexpr int kInputAnswerBuffer = 1024;
// The one physical input of the camera.
constexpr int kInputCount = 1;
}  // namespace

CGeyeEvoCam::CGeyeEvoCam(int id, const char* user, const char* password, uint16_t port, const char* address)
    : CGeyeEvoMiniCam(id, user, password, port, address) {
  m_ioAlarmsRegistered = 0;
}

CGeyeEvoCam::~CGeyeEvoCam() = default;

int CGeyeEvoCam::PollIOInputs() {
  char port[8] = "";
  if (m_port != 0) std::snprintf(port, sizeof port, ":%u", static_cast<unsigned>(m_port));
  char url[kUrlBuffer];
  ReplaceAll("http://<IP><PORT>/io/input.cgi?timeout=<TIMEOUT>", "<IP>", IpText().c_str(), url);
  ReplaceAll(url, "<PORT>", port, url);
  ReplaceAll(url, "<TIMEOUT>", std::to_string(kInputHoldMs).c_str(), url);

  char answer[kInputAnswerBuffer] = {};
  int size = kInputAnswerBuffer;
  int headerLength = 0;
  int socket = -1;
  // Each piece of the answer is waited for at most the usual 2 s, whatever the
  // camera was asked to hold it for.
  const int ok = HttpGet(url, m_user, m_password, answer, &size, &headerLength, &socket, HTTP_MODE_CLOSE, 1,
                         kRequestTimeoutMs);
  if (socket != -1) ::close(socket);
  if (ok == 0) return CAMERR_SUCCESSFUL;

  if (std::strstr(answer, "IO data unavailable") != nullptr) return 1;
  if (std::strstr(answer, "state0:H") != nullptr)
    SetAlarmState(kInputAlarmBase + 1, 1, 0, 0, nullptr);
  else if (std::strstr(answer, "state0:L") != nullptr)
    SetAlarmState(kInputAlarmBase + 1, 0, 0, 0, nullptr);
  return CAMERR_SUCCESSFUL;
}

int CGeyeEvoCam::RefreshIOAlarms() {
  // Alarms of this family never age out: registering once per object is enough.
  if (m_ioAlarmsRegistered == kInputCount) return CAMERR_SUCCESSFUL;
  m_ioAlarmsRegistered = kInputCount;
  for (int i = 1; i <= m_ioAlarmsRegistered; ++i)
    AddAlarm(kInputAlarmBase + i, "Physical connector " + std::to_string(i), 2, 0);
  return CAMERR_SUCCESSFUL;
}

#pragma once
// Result codes of every exported operation of both plug-ins. The code is the
// index into g_camErrorMessages.

enum CamError {
  CAMERR_SUCCESSFUL = 0,
  CAMERR_INVALID_DATA = 1,
  CAMERR_NOT_IMPLEMENTED = 2,
  CAMERR_NOT_CONNECTED = 3,
  CAMERR_INTERNAL_ERROR = 4,
  CAMERR_CAMERA_ERROR = 5,
  CAMERR_INVALID_MESSAGE = 6,
  CAMERR_COMMUNICATION_ERROR = 7,
  CAMERR_TOO_MANY_CLIENTS = 8,
  CAMERR_CONNECTION_REFUSED = 9,
  CAMERR_COMMUNICATION_ERROR_WITH_VRX = 10,
  CAMERR_WRONG_USERNAME_OR_PASSWORD = 11,
  CAMERR_WRONG_USERNAME_OR_PASSWORD_FOR_VRX_AUTH = 12,
  CAMERR_CONNECTING_OTHER_CHANNEL = 13,
  CAMERR_PROTOCOL_ERROR = 14,
  CAMERR_PTZ_WAITING_FOR_SECOND_MOVE = 15,
  CAMERR_ANOTHER_IMPORT_IN_PROGRESS = 16,
  CAMERR_TOO_MANY_UPDATES_RUNNING = 17,
  CAMERR_UNSUPPORTED_DEVICE = 18,
  CAMERR_FILE_CORRUPTED = 19,
  CAMERR_NO_AUDIO_DATA = 20,
  CAMERR_NOT_AVAILABLE = 21,
  CAMERR_CERTIFICATES_ERROR = 22,
};

constexpr int kCamErrorCount = 23;

// Message texts in code order. Exported data, part of both plug-ins' interface;
// built when the library loads, destroyed when it unloads.
extern "C" __attribute__((visibility("default"))) const char* const g_camErrorMessages[kCamErrorCount];

// The message for a code, or "" outside 0..22.
const char* CamErrorMessage(int code);

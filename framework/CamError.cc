/*
 * Holds the text for each result code and looks it up by using the code as the index.
 */
#include "framework/CamError.h"

// The order must follow CamError: 3 must stay "Not Connected". One text too few would still
// compile and leave a null pointer at the end.
extern "C" __attribute__((visibility("default"))) const char* const g_camErrorMessages[kCamErrorCount] = {
    "Succesfull",
    "Invalid Data",
    "Not Implemented",
    "Not Connected",
    "Internal Error",
    "Camera Error",
    "Invalid Message",
    "Communication Error",
    "Too Many Clients",
    "Connection Refused",
    "Communication Error with  VRX",
    "Wrong Username or Password",
    "Wrong Username or Password for VRX auth",
    "Connecting other Channel",
    "Protocol error",
    "PTZ waiting for a second move",
    "Another import is in progress",
    "Too many updates running",
    "Unsupported device",
    "File corrupted",
    "No Audio Data",
    "Not available",
    "Certificates Error",
};

const char* CamErrorMessage(int code) {
  return (code >= 0 && code < kCamErrorCount) ? g_camErrorMessages[code] : "";
}

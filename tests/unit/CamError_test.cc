/*
 * Holds the error codes and their texts to one order. A row's position in the table must equal the
 * numeric value of its code and the index of its text in g_camErrorMessages, so inserting,
 * dropping or swapping a code fails here. The lookup function is then tried just outside the
 * table.
 */
#include "framework/CamError.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(CamError, MessagesAreTheSystemTextsInCodeOrder) {
  struct Case { int code; const char* text; };
  const Case cases[] = {
      {CAMERR_SUCCESSFUL, "Succesfull"},
      {CAMERR_INVALID_DATA, "Invalid Data"},
      {CAMERR_NOT_IMPLEMENTED, "Not Implemented"},
      {CAMERR_NOT_CONNECTED, "Not Connected"},
      {CAMERR_INTERNAL_ERROR, "Internal Error"},
      {CAMERR_CAMERA_ERROR, "Camera Error"},
      {CAMERR_INVALID_MESSAGE, "Invalid Message"},
      {CAMERR_COMMUNICATION_ERROR, "Communication Error"},
      {CAMERR_TOO_MANY_CLIENTS, "Too Many Clients"},
      {CAMERR_CONNECTION_REFUSED, "Connection Refused"},
      {CAMERR_COMMUNICATION_ERROR_WITH_VRX, "Communication Error with  VRX"},
      {CAMERR_WRONG_USERNAME_OR_PASSWORD, "Wrong Username or Password"},
      {CAMERR_WRONG_USERNAME_OR_PASSWORD_FOR_VRX_AUTH, "Wrong Username or Password for VRX auth"},
      {CAMERR_CONNECTING_OTHER_CHANNEL, "Connecting other Channel"},
      {CAMERR_PROTOCOL_ERROR, "Protocol error"},
      {CAMERR_PTZ_WAITING_FOR_SECOND_MOVE, "PTZ waiting for a second move"},
      {CAMERR_ANOTHER_IMPORT_IN_PROGRESS, "Another import is in progress"},
      {CAMERR_TOO_MANY_UPDATES_RUNNING, "Too many updates running"},
      {CAMERR_UNSUPPORTED_DEVICE, "Unsupported device"},
      {CAMERR_FILE_CORRUPTED, "File corrupted"},
      {CAMERR_NO_AUDIO_DATA, "No Audio Data"},
      {CAMERR_NOT_AVAILABLE, "Not available"},
      {CAMERR_CERTIFICATES_ERROR, "Certificates Error"},
  };
  // Stops the test on a mismatch, because the loop indexes cases by kCamErrorCount and a larger
  // count would read past the array.
  ASSERT_EQ(sizeof(cases) / sizeof(cases[0]), size_t(kCamErrorCount));
  for (int i = 0; i < kCamErrorCount; ++i) {
    EXPECT_EQ(cases[i].code, i);
    EXPECT_STREQ(g_camErrorMessages[i], cases[i].text) << "code " << i;
  }
  // Valid codes run from 0 to 22; one step beyond either end must give an empty string, as a null
  // pointer would fail this comparison.
  EXPECT_STREQ(CamErrorMessage(-1), "");
  EXPECT_STREQ(CamErrorMessage(23), "");
}

#pragma once
// The Evolution-family identification answer: the camera's reply to
// "/admin/getparam.cgi?cameraname&macaddress&softwareversion&hwmodel", lines of
// "key=value\n", read into the device's identity strings.
//
// These routines only look at the bytes in [answer, answer + length).

#include <cstddef>
#include <string>
#include <string_view>

// Longest value taken from the answer; longer values are not taken.
constexpr size_t kEvoMaxValueLength = 511;

// The identity strings of a device, as the host reads them.
struct EvoIdentity {
  std::string manufacturer;
  std::string model;
  std::string firmwareVersion;
  std::string macAddress;
  std::string identityJson;
};

// The value of key (with its "=", for example "hwmodel=") at its first occurrence in
// answer: the text between the "=" and the next line feed, a carriage return before
// the line feed included. Taken (true) only when it has 1 to kEvoMaxValueLength
// characters; otherwise out is left as it was. A taken value ends at its first zero
// byte ("aa\0bb" gives "aa").
bool TakeEvoValue(std::string_view answer, std::string_view key, std::string& out);

// What the hardware model text makes of the camera.
struct EvoModelInfo {
  std::string model;       // shown model name, or the raw hardware model
  const char* modelId;     // "1" or "2"
  const char* subModelId;  // "1" to "4"
};
EvoModelInfo ClassifyEvoModel(const std::string& hwmodel);

// The identity text handed to the host: seven lines of a JSON object with the
// members MAC, ManufacturerId ("3"), ModelId, SubModelId and HostName. Values are
// written as JSON strings (quote, backslash and control bytes escaped, and every
// byte that is not part of valid UTF-8 written as \u00XX), so the text is JSON
// that a UTF-8 reader takes.
std::string BuildEvoIdentityText(std::string_view mac, std::string_view modelId,
                                 std::string_view subModelId, std::string_view cameraName);

// Reads a complete answer (status line and headers included) into identity.
// Returns 0 (identity updated), 11 when the camera refused the credentials or 5
// when the answer names no hardware model (identity unchanged for both).
int ParseEvoIdentityAnswer(std::string_view answer, EvoIdentity& identity);

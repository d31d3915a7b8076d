#include "discovery/AnswerParser.h"

#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <string>

#include "discovery/DiscoveryNames.h"

namespace {

constexpr std::string_view kKeyCameraName = "cameraname";
constexpr std::string_view kKeyWebPort = "webserverport";
constexpr std::string_view kKeyMac = "macaddress";
constexpr std::string_view kKeyNetmask = "netmask";
constexpr std::string_view kKeySoftware = "software";
constexpr std::string_view kKeyModel = "HWMODEL";

// Names holding this are other products answering the same probe; never reported.
constexpr char kDroppedNameMark[] = "C-";

// A value as the text it makes: up to its first zero byte, which ends the text
// in its field. Whatever followed it is not the camera's text and is not stored,
// so the bytes of the field after the terminator stay 0.
std::string_view UpToZero(std::string_view value) { return value.substr(0, value.find('\0')); }

// Copies `value` into a text field of `width` bytes, cut to width - 1 characters,
// and terminates it inside the field.
// REQUIRES: value holds no zero byte (see UpToZero).
void CopyText(char* field, std::size_t width, std::string_view value) {
  const std::size_t n = value.size() < width ? value.size() : width - 1;
  std::memcpy(field, value.data(), n);
  field[n] = '\0';
}

// A decimal 32-bit signed integer: optional sign, then one or more digits and
// nothing else. Anything else (a trailing carriage return, overflow) is no number.
std::optional<int32_t> ParseDecimalInt32(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    if (value > int64_t{1} << 31) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

// Number of 1 bits of a dotted-decimal IPv4 netmask; 0 for anything that is not
// an IPv4 address text.
int NetmaskPrefixLength(std::string_view text) {
  const std::string copy(text);  // inet_pton needs a terminated text
  in_addr mask{};
  if (inet_pton(AF_INET, copy.c_str(), &mask) != 1) return 0;
  return std::popcount(mask.s_addr);
}

// The camera's MAC value as colon-separated pairs: "0011223344aa" gives
// "00:11:22:33:44:aa". Characters are taken as sent; a last single character is
// dropped; only whole pairs that fit the field are written.
void FormatMacPairs(std::string_view value, char* field, std::size_t width) {
  std::size_t out = 0;
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
    const std::size_t need = out == 0 ? 2 : 3;
    if (out + need > width - 1) break;
    if (out != 0) field[out++] = ':';
    field[out++] = value[i];
    field[out++] = value[i + 1];
  }
  field[out] = '\0';
}

// Model and sub-model of the "EVO" family, first matching row wins.
void ApplyEvoModel(DeviceDesc& desc) {
  desc.field12892[2] = 1;
  struct Row { const char* mark; int32_t modelId; int32_t subModelId; };
  static constexpr Row kRows[] = {
      {"EVO-05L", 2, 2},
      {"5", 1, 2},
      {"12", 1, 3},
      {"180", 1, 4},
  };
  for (const Row& row : kRows) {
    if (std::strstr(desc.model, row.mark) != nullptr) {
      desc.modelId = row.modelId;
      desc.subModelId = row.subModelId;
      return;
    }
  }
}

}  // namespace

std::optional<std::string_view> FindAnswerValue(std::string_view answer, std::string_view key) {
  const std::size_t at = answer.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t start = at + key.size() + 1;  // skip the separator
  if (start > answer.size()) return std::nullopt;
  const std::size_t end = answer.find('\n', start);
  if (end == std::string_view::npos) return std::nullopt;
  return answer.substr(start, end - start);
}

bool ParseAnswer(std::string_view answer, uint32_t sourceAddress, DeviceDesc& desc) {
  CopyText(desc.vendor, sizeof desc.vendor, kDiscVendorName);

  if (auto name = FindAnswerValue(answer, kKeyCameraName)) {
    CopyText(desc.cameraName, sizeof desc.cameraName, UpToZero(*name));
    if (std::strstr(desc.cameraName, kDroppedNameMark) != nullptr) return false;
  }

  if (auto port = FindAnswerValue(answer, kKeyWebPort)) {
    // Not a number: reported with the port left at 0.
    if (auto value = ParseDecimalInt32(*port)) desc.webPort = *value;
  }

  desc.field408 = 2;

  InterfaceDesc& first = desc.interfaces[0];
  if (auto mac = FindAnswerValue(answer, kKeyMac))
    FormatMacPairs(UpToZero(*mac), first.macAddress, sizeof first.macAddress);

  desc.field1654 = 1;
  first.slots[0].kind = 4;

  int prefix = 0;
  if (auto mask = FindAnswerValue(answer, kKeyNetmask)) prefix = NetmaskPrefixLength(*mask);
  std::snprintf(first.address, sizeof first.address, "%u.%u.%u.%u/%d", (sourceAddress >> 24) & 0xFFu,
                (sourceAddress >> 16) & 0xFFu, (sourceAddress >> 8) & 0xFFu, sourceAddress & 0xFFu, prefix);

  if (auto software = FindAnswerValue(answer, kKeySoftware))
    CopyText(desc.softwareVersion, sizeof desc.softwareVersion, UpToZero(*software));

  if (auto model = FindAnswerValue(answer, kKeyModel)) {
    CopyText(desc.model, sizeof desc.model, UpToZero(*model));
    if (std::strstr(desc.model, "EVO") != nullptr) ApplyEvoModel(desc);
  }

  CopyText(desc.discName, sizeof desc.discName, kDiscDisplayName);
  return true;
}

#include "grandeye/EvoIdentity.h"

#include <cstdio>

#include "framework/CamError.h"
#include "framework/Utf8.h"

namespace {

// Model table, tried in order on hardware model texts that contain "EVO"; the
// first substring that matches wins ("EVO-1205" is a 5, not a 12).
struct ModelRule {
  const char* contains;
  const char* modelId;
  const char* subModelId;
  const char* model;
};
constexpr ModelRule kModelRules[] = {
    {"EVO-05L", "2", "2", "Evolution Mini"},
    {"05", "1", "2", "Evolution 5"},
    {"12", "1", "3", "Evolution 12"},
    {"180", "1", "4", "Evolution 180"},
};

// Appends text as the inside of a JSON string, so that the identity text always
// parses and each value decodes to the camera's bytes: quote and backslash are
// escaped (either would let a camera name end the string early and add members
// of its own), and so is every control byte, which JSON does not allow raw (a
// camera that ends its lines with CR LF leaves a CR in its values). Valid UTF-8
// from 0x7F up stays as received; any other byte (a camera name set in Latin-1)
// is written as \u00XX, its Latin-1 reading, so that a UTF-8 reader takes the
// text.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto escapeByte = [&out](unsigned char b) {
    out += "\\u00";
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  };
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const limit = p + text.size();
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = p[i];
    if (b >= 0x80) {
      uint32_t codePoint = 0;
      const size_t n = Utf8Sequence(p + i, limit, &codePoint);
      if (n == 0) {
        escapeByte(b);
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
      continue;
    }
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20) {
      escapeByte(b);
    } else {
      out += static_cast<char>(b);
    }
    ++i;
  }
}

}  // namespace

bool TakeEvoValue(std::string_view answer, std::string_view key, std::string& out) {
  const size_t at = answer.find(key);
  if (at == std::string_view::npos) return false;
  const size_t start = at + key.size();
  const size_t lineEnd = answer.find('\n', start);
  if (lineEnd == std::string_view::npos) return false;
  const size_t n = lineEnd - start;
  if (n == 0 || n > kEvoMaxValueLength) return false;
  // The value is a text: it ends at its first zero byte (possibly at once).
  const std::string_view value = answer.substr(start, n);
  out.assign(value.substr(0, value.find('\0')));
  return true;
}

EvoModelInfo ClassifyEvoModel(const std::string& hwmodel) {
  if (hwmodel.find("EVO") != std::string::npos) {
    for (const ModelRule& r : kModelRules)
      if (hwmodel.find(r.contains) != std::string::npos) return {r.model, r.modelId, r.subModelId};
  }
  return {hwmodel, "1", "1"};
}

std::string BuildEvoIdentityText(std::string_view mac, std::string_view modelId,
                                 std::string_view subModelId, std::string_view cameraName) {
  std::string t;
  t.reserve(96 + mac.size() + cameraName.size());
  t += "{\n\"MAC\":\"";
  AppendJsonString(t, mac);
  t += "\",\n\"ManufacturerId\":\"3";
  t += "\",\n\"ModelId\":\"";
  AppendJsonString(t, modelId);
  t += "\",\n\"SubModelId\":\"";
  AppendJsonString(t, subModelId);
  t += "\",\n\"HostName\":\"";
  AppendJsonString(t, cameraName);
  t += "\"\n}";
  return t;
}

int ParseEvoIdentityAnswer(std::string_view answer, EvoIdentity& identity) {
  if (answer.find("401 Not Authorized") != std::string_view::npos)
    return CAMERR_WRONG_USERNAME_OR_PASSWORD;
  if (answer.find("hwmodel=") == std::string_view::npos) return CAMERR_CAMERA_ERROR;

  const char* modelId = "1";
  const char* subModelId = "1";
  std::string hwmodel;
  if (TakeEvoValue(answer, "hwmodel=", hwmodel)) {
    EvoModelInfo info = ClassifyEvoModel(hwmodel);
    identity.model = std::move(info.model);
    modelId = info.modelId;
    subModelId = info.subModelId;
  }
  identity.manufacturer = "Oncam";
  TakeEvoValue(answer, "macaddress=", identity.macAddress);
  std::string cameraName;
  TakeEvoValue(answer, "cameraname=", cameraName);
  identity.identityJson = BuildEvoIdentityText(identity.macAddress, modelId, subModelId, cameraName);
  TakeEvoValue(answer, "softwareversion=", identity.firmwareVersion);
  return CAMERR_SUCCESSFUL;
}

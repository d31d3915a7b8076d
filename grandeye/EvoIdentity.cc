#include "grandeye/EvoIdentity.h"

#include <cstdio>

#include "framework/CamError.h"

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

// Appends text as the inside of a JSON string. Camera values come out as
// received (a carriage return before the line feed included), except that a quote
// or backslash is escaped: either would let a camera name end the string early and
// add members of its own to the object.
void AppendJsonString(std::string& out, std::string_view text) {
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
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
  out.assign(answer.substr(start, n));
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

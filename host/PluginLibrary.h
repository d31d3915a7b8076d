#pragma once
// Loads the camera-driver plug-in the way a recording server does: dlopen, then
// the exported C functions by their names. The host code never links the
// plug-in; everything it uses is looked up here.
#include <cstdint>
#include <string>
#include <vector>

#include "framework/HostCallbacks.h"
#include "framework/ProtocolProvider.h"

namespace host {

// The exports the stand-in host calls. A null entry is an export the library
// does not have.
struct PluginApi {
  // Registration and descriptions.
  int (*registerPlugin)(uint8_t* pluginKind, uint8_t* count) = nullptr;
  int (*getEngineVersion)() = nullptr;
  int (*GetVideoChannelName)() = nullptr;
  int (*GetXmlDesc[3])(const char** xml, int* size) = {};
  int (*GetDeviceModel[3])(char* buffer, int word) = {};
  int (*GetDeviceVendor)(char* buffer, int word) = nullptr;
  void (*SetProtInt)(void* context, GetProtIntFunc get, ReleaseProtIntFunc release) = nullptr;
  void* (*createDevice[3])(int id, const char* user, const char* password, uint16_t port, const char* address) = {};

  // Device life and channels.
  int (*Connect)(void* handle, unsigned channel) = nullptr;
  int (*Disconnect)(void* handle, unsigned channel) = nullptr;
  int (*SetToDisconnect)(void* handle, unsigned channel) = nullptr;
  int (*IsConnected)(void* handle, unsigned channel) = nullptr;
  int (*ForceKeyFrame)(void* handle, unsigned channel) = nullptr;
  int (*IsCamConnected)(void* handle) = nullptr;
  int (*UpdateData)(void* handle) = nullptr;
  void (*Quit)(void* handle) = nullptr;
  int (*GetDeviceInformation)(char* manufacturer, char* model, char* firmwareVersion, char* macAddress,
                              char* identityJson, void* handle) = nullptr;
  int (*GetWidth)(unsigned channel, void* handle) = nullptr;
  int (*GetHeight)(unsigned channel, void* handle) = nullptr;
  const char* (*GetUrl)(unsigned channel, void* handle) = nullptr;

  // Stream settings.
  int (*SetCodec)(int codec, unsigned channel, void* handle) = nullptr;
  int (*SetResolution)(const char* resolution, unsigned channel, void* handle) = nullptr;
  int (*SetProtocol)(const char* transport, unsigned channel, void* handle) = nullptr;
  int (*SetAddInfo)(int addInfo, unsigned channel, void* handle) = nullptr;
  void (*SetVideoPort)(uint16_t port, unsigned channel, void* handle) = nullptr;

  // Host callbacks, capabilities and switches.
  void (*SetVideoClbk)(VideoClbk fn, void* ctxA, void* ctxB, void* handle) = nullptr;
  void (*SetAudioClbk)(AudioClbk fn, void* ctxA, void* ctxB, void* handle) = nullptr;
  void (*SetDisconnectClbk)(DisconnectClbk fn, void* ctxA, void* ctxB, void* handle) = nullptr;
  void (*SetDomeDataClbk)(DomeDataClbk fn, void* ctxA, void* ctxB, void* handle) = nullptr;
  void (*SetMetaDataClbk)(MetaDataClbk fn, void* ctxA, void* ctxB, void* handle) = nullptr;
  void (*SetConfigChangedClbk)(ConfigChangedClbk fn, void* ctxA, void* ctxB, void* handle) = nullptr;
  void (*SetFwUploadClbk)(FwUploadClbk fn, void* ctxA, void* ctxB, void* handle) = nullptr;
  void (*SetAuxClbk)(AuxClbk fn, AuxStateClbk stateFn, void* ctx1, void* ctx2, void* handle) = nullptr;
  void (*SetAlarmClbk)(AlarmClbk fn, AlarmStateClbk stateFn, void* ctx1, void* ctx2, void* handle) = nullptr;
  void (*SetErrorLogClbk)(ErrorLogClbk fn, void* ctx, void* handle) = nullptr;
  void (*SetImportClbk)(void* w1, void* w2, void* w3, ImportClbk fn, void* w5, void* w6, void* handle) = nullptr;
  void (*SetCapabilities)(int word1, uint64_t capabilities, int word3, void* handle) = nullptr;
  int (*SetMotionEnabled)(int enable, void* handle) = nullptr;
  void (*SetIOEnabled)(int enable, void* handle) = nullptr;

  // Result texts, in code order.
  const char* const* errorMessages = nullptr;
};

struct ModelInfo {
  std::string name;
  std::string vendor;
  const char* xml = nullptr;  // points into the plug-in; valid while it is loaded
  int xmlSize = 0;
  bool canCreate = false;     // the library has the model's factory export
};

struct RegistrationInfo {
  uint8_t pluginKind = 0;
  uint8_t modelCount = 0;
  int result = 0;  // registerPlugin's answer: the size of the last description, 0 on failure
  int engineVersion = 0;
  int videoChannelName = 0;
  ModelInfo models[3];
};

class PluginLibrary {
 public:
  static constexpr int kErrorCodes = 23;

  PluginLibrary() = default;
  // The library stays loaded until the process ends, as a host keeps its
  // plug-ins: a plug-in may leave detached threads running in its code.
  ~PluginLibrary() = default;
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Loads the library and looks up the exports. false with a reason when it
  // cannot be loaded or lacks the registration exports.
  bool Open(const std::string& path, std::string& error);
  const PluginApi& Api() const { return m_api; }
  const std::string& Path() const { return m_path; }
  // Exports looked for and not found, for a message.
  const std::vector<std::string>& Missing() const { return m_missing; }

  // registerPlugin, getEngineVersion, GetVideoChannelName, then every model's
  // description, name and vendor, in the order a host reads them.
  RegistrationInfo Register();

  // The message of a result code from the library's own table
  // (g_camErrorMessages); a text of ours when the code is outside it.
  std::string ErrorText(int code) const;
  // "11 (Wrong Username or Password)".
  std::string Describe(int code) const;

 private:
  void* m_lib = nullptr;
  std::string m_path;
  PluginApi m_api;
  std::vector<std::string> m_missing;
};

}  // namespace host

/*
 * Resolves a camera-driver library's exports by name into a table of function pointers, then calls
 * some of them to collect what the library says about itself. Open fills the table and the list of
 * names not found; Register and the error texts read from that table, so Open has to come first.
 * An absent export stays a null pointer, and each use here tests for null before it calls or
 * reads.
 */
#include "host/PluginLibrary.h"

#include <dlfcn.h>

#include <cstring>

namespace host {

namespace {

// Fn is deduced from the table field, so the field's declared signature is the only thing that
// types the call. Nothing compares it with the real export, and a wrong declaration in PluginApi
// would compile and misbehave when called.
template <class Fn>
void Find(void* lib, const char* name, Fn& out, std::vector<std::string>& missing) {
  void* sym = dlsym(lib, name);
  // A miss is recorded rather than treated as an error; Open decides afterwards which exports it
  // can't do without.
  if (sym == nullptr) missing.emplace_back(name);
  out = reinterpret_cast<Fn>(sym);
}

}  // namespace

bool PluginLibrary::Open(const std::string& path, std::string& error) {
  m_path = path;
  // Drops an error left by an earlier dl call, so the text read after a failure belongs to this
  // dlopen.
  dlerror();
  // RTLD_NOW binds the library's undefined symbols at once, so an unresolved one fails here with a
  // message rather than in the middle of a later call. RTLD_LOCAL keeps its symbols from
  // satisfying references in libraries loaded afterwards.
  m_lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_lib == nullptr) {
    const char* e = dlerror();
    error = "cannot load " + path + ": " + (e != nullptr ? e : "unknown reason");
    return false;
  }
  PluginApi& a = m_api;
  std::vector<std::string>& m = m_missing;
  Find(m_lib, "registerPlugin", a.registerPlugin, m);
  Find(m_lib, "getEngineVersion", a.getEngineVersion, m);
  Find(m_lib, "GetVideoChannelName", a.GetVideoChannelName, m);
  // The three arrays run in parallel: index i must name the same model in each, since Register
  // combines entry i of all of them into one ModelInfo.
  static const char* const kDesc[3] = {"GetXmlDesc_0", "GetXmlDesc_1", "GetXmlDesc_2"};
  static const char* const kModel[3] = {"GetDeviceModel_0", "GetDeviceModel_1", "GetDeviceModel_2"};
  static const char* const kCreate[3] = {"createDevice_0", "createDevice_1", "createDevice_2"};
  for (int i = 0; i < 3; ++i) {
    Find(m_lib, kDesc[i], a.GetXmlDesc[i], m);
    Find(m_lib, kModel[i], a.GetDeviceModel[i], m);
    Find(m_lib, kCreate[i], a.createDevice[i], m);
  }
  Find(m_lib, "GetDeviceVendor", a.GetDeviceVendor, m);
  Find(m_lib, "SetProtInt", a.SetProtInt, m);
  Find(m_lib, "Connect", a.Connect, m);
  Find(m_lib, "Disconnect", a.Disconnect, m);
  Find(m_lib, "SetToDisconnect", a.SetToDisconnect, m);
  Find(m_lib, "IsConnected", a.IsConnected, m);
  Find(m_lib, "ForceKeyFrame", a.ForceKeyFrame, m);
  Find(m_lib, "IsCamConnected", a.IsCamConnected, m);
  Find(m_lib, "UpdateData", a.UpdateData, m);
  Find(m_lib, "Quit", a.Quit, m);
  Find(m_lib, "GetDeviceInformation", a.GetDeviceInformation, m);
  Find(m_lib, "GetWidth", a.GetWidth, m);
  Find(m_lib, "GetHeight", a.GetHeight, m);
  Find(m_lib, "GetUrl", a.GetUrl, m);
  Find(m_lib, "SetCodec", a.SetCodec, m);
  Find(m_lib, "SetResolution", a.SetResolution, m);
  Find(m_lib, "SetProtocol", a.SetProtocol, m);
  Find(m_lib, "SetAddInfo", a.SetAddInfo, m);
  Find(m_lib, "SetVideoPort", a.SetVideoPort, m);
  Find(m_lib, "SetVideoClbk", a.SetVideoClbk, m);
  Find(m_lib, "SetAudioClbk", a.SetAudioClbk, m);
  Find(m_lib, "SetDisconnectClbk", a.SetDisconnectClbk, m);
  Find(m_lib, "SetDomeDataClbk", a.SetDomeDataClbk, m);
  Find(m_lib, "SetMetaDataClbk", a.SetMetaDataClbk, m);
  Find(m_lib, "SetConfigChangedClbk", a.SetConfigChangedClbk, m);
  Find(m_lib, "SetFwUploadClbk", a.SetFwUploadClbk, m);
  Find(m_lib, "SetAuxClbk", a.SetAuxClbk, m);
  Find(m_lib, "SetAlarmClbk", a.SetAlarmClbk, m);
  Find(m_lib, "SetErrorLogClbk", a.SetErrorLogClbk, m);
  Find(m_lib, "SetImportClbk", a.SetImportClbk, m);
  Find(m_lib, "SetCapabilities", a.SetCapabilities, m);
  Find(m_lib, "SetMotionEnabled", a.SetMotionEnabled, m);
  Find(m_lib, "SetIOEnabled", a.SetIOEnabled, m);
  // This export is data, not a function: dlsym gives the address of the table's first element, so
  // the result is used as the array itself.
  a.errorMessages = static_cast<const char* const*>(dlsym(m_lib, "g_camErrorMessages"));
  if (a.errorMessages == nullptr) m.emplace_back("g_camErrorMessages");
  // Only these two are required. With any other export absent Open still succeeds, so callers must
  // test an entry for null before using it.
  if (a.registerPlugin == nullptr || a.GetDeviceVendor == nullptr) {
    error = path + " is no camera-driver plug-in: it lacks registerPlugin or GetDeviceVendor";
    return false;
  }
  return true;
}

RegistrationInfo PluginLibrary::Register() {
  RegistrationInfo r;
  const PluginApi& a = m_api;
  if (a.registerPlugin != nullptr) r.result = a.registerPlugin(&r.pluginKind, &r.modelCount);
  if (a.getEngineVersion != nullptr) r.engineVersion = a.getEngineVersion();
  if (a.GetVideoChannelName != nullptr) r.videoChannelName = a.GetVideoChannelName();
  // The name exports write without a bound; the plug-in's names are short.
  char buffer[256];
  // Reads all three slots whatever modelCount says; a slot without exports keeps the ModelInfo
  // defaults.
  for (int i = 0; i < 3; ++i) {
    ModelInfo& m = r.models[i];
    if (a.GetXmlDesc[i] != nullptr) a.GetXmlDesc[i](&m.xml, &m.xmlSize);
    if (a.GetDeviceModel[i] != nullptr) {
      // Cleared before each call, so an export that writes nothing yields an empty string and not
      // the text of the call before.
      std::memset(buffer, 0, sizeof buffer);
      a.GetDeviceModel[i](buffer, 0);
      buffer[sizeof buffer - 1] = '\0';
      m.name = buffer;
    }
    if (a.GetDeviceVendor != nullptr) {
      std::memset(buffer, 0, sizeof buffer);
      a.GetDeviceVendor(buffer, 0);
      buffer[sizeof buffer - 1] = '\0';
      m.vendor = buffer;
    }
    // Only checks that the factory export exists; no device is created here.
    m.canCreate = a.createDevice[i] != nullptr;
  }
  return r;
}

// Valid codes run from 0 to kErrorCodes - 1, which is 22. The range test comes before the index
// because the table carries no length of its own. A null entry inside the range gives an empty
// text, so Describe(5) would then return "5 ()".
std::string PluginLibrary::ErrorText(int code) const {
  if (m_api.errorMessages == nullptr) return "no message table in the plug-in";
  if (code < 0 || code >= kErrorCodes) return "not a result code of the plug-in";
  const char* text = m_api.errorMessages[code];
  return text != nullptr ? text : "";
}

std::string PluginLibrary::Describe(int code) const { return std::to_string(code) + " (" + ErrorText(code) + ")"; }

}  // namespace host

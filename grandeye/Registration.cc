/*
 * Tells the host which camera models the library offers and hands out their descriptions. DllMain
 * stores the module handle, registerPlugin uses it to find each XML resource and records address
 * and size in g_xmlDesc, and the GetXmlDesc exports read from there. The name exports copy
 * constants and need no registration.
 */
#include "grandeye/Registration.h"

#include <cstring>

#include "platform/DllMain.h"
#include "platform/Resources.h"

void* g_moduleHandle = nullptr;
XmlDesc g_xmlDesc[kModelCount];

namespace {

// The host's values for this kind of plug-in; their meaning is the host's.
constexpr uint8_t kPluginKind = 20;

constexpr char kResourceType[] = "XMLFILE";
// Paired by index with kModelNames and g_xmlDesc: model 1 is resource 105 and "Evo-Mini". A change
// of order must be made in both arrays.
constexpr int kResourceIds[kModelCount] = {103, 105, 106};
constexpr const char* kModelNames[kModelCount] = {"Halocam", "Evo-Mini", "Evolution"};
constexpr char kVendorName[] = "Grandeye";

int ReadDesc(int model, const char** xml, int* size) {
  const char* text = g_xmlDesc[model].text.load();
  const int n = g_xmlDesc[model].size.load();
  *xml = text;
  *size = n;
  return n;
}

int WriteName(char* buffer, const char* name) {
  const std::size_t n = std::strlen(name);
  // The count includes the terminating zero: "Evolution" writes 10 bytes and answers 9.
  std::memcpy(buffer, name, n + 1);
  return static_cast<int>(n);
}

}  // namespace

// Keeps the module handle for every reason; starts and loads nothing.
int DllMain(void* module, unsigned long /*reason*/, void* /*reserved*/) {
  g_moduleHandle = module;
  return 1;
}

CORVANE_EXPORT int registerPlugin(uint8_t* pluginKind, uint8_t* count) {
  FIREWALL_BEGIN
  *pluginKind = kPluginKind;
  *count = kModelCount;
  int size = 0;
  for (int model = 0; model < kModelCount; ++model) {
    const platform::ResourceHandle res =
        platform::FindResource(g_moduleHandle, kResourceIds[model], kResourceType);
    // Leaving here keeps the entries of earlier models and does not touch this one or those after
    // it, so a failure at model 1 still leaves model 0 readable.
    if (res == nullptr) return 0;
    const void* loaded = platform::LoadResource(g_moduleHandle, res);
    if (loaded == nullptr) return 0;
    const void* text = platform::LockResource(loaded);
    if (text == nullptr) return 0;
    size = static_cast<int>(platform::SizeofResource(g_moduleHandle, res));
    g_xmlDesc[model].text.store(static_cast<const char*>(text));
    g_xmlDesc[model].size.store(size);
  }
  // Overwritten on each pass, so this is the size of the last model's description and not a sum.
  return size;
  FIREWALL_END(0)
}

CORVANE_EXPORT int GetXmlDesc_0(const char** xml, int* size) { return ReadDesc(0, xml, size); }
CORVANE_EXPORT int GetXmlDesc_1(const char** xml, int* size) { return ReadDesc(1, xml, size); }
CORVANE_EXPORT int GetXmlDesc_2(const char** xml, int* size) { return ReadDesc(2, xml, size); }

CORVANE_EXPORT int GetDeviceModel_0(char* buffer, int) { return WriteName(buffer, kModelNames[0]); }
CORVANE_EXPORT int GetDeviceModel_1(char* buffer, int) { return WriteName(buffer, kModelNames[1]); }
CORVANE_EXPORT int GetDeviceModel_2(char* buffer, int) { return WriteName(buffer, kModelNames[2]); }
CORVANE_EXPORT int GetDeviceVendor(char* buffer, int) { return WriteName(buffer, kVendorName); }

#pragma once
// Registration of the camera-driver plug-in: what the host reads before it makes any
// device. Model index 0 "Halocam", 1 "Evo-Mini", 2 "Evolution", all of vendor
// "Grandeye"; each model's XML capability description is a resource of type "XMLFILE"
// built into the library (ids 103, 105, 106).
#include <atomic>
#include <cstdint>

#include "framework/Export.h"

// The library's own module handle, kept by DllMain; the descriptions are found in it.
extern void* g_moduleHandle;

// One model's description: the text points into the library's read-only resource data
// and is not NUL-terminated; both stay zero until registerPlugin has loaded it.
struct XmlDesc {
  std::atomic<const char*> text{nullptr};
  std::atomic<int> size{0};
};
inline constexpr int kModelCount = 3;
extern XmlDesc g_xmlDesc[kModelCount];

// Writes 20 to *pluginKind and 3 (models) to *count first, then loads the three
// descriptions in model order. Answers the byte size of model 2's description, or 0
// at the first description that fails to load (those loaded before it stay).
CORVANE_EXPORT int registerPlugin(uint8_t* pluginKind, uint8_t* count);

// *xml and *size = the model's description; answers the size (0 and null before
// registerPlugin loaded it).
CORVANE_EXPORT int GetXmlDesc_0(const char** xml, int* size);
CORVANE_EXPORT int GetXmlDesc_1(const char** xml, int* size);
CORVANE_EXPORT int GetXmlDesc_2(const char** xml, int* size);

// Write the model name (the vendor name) with its NUL to buffer and answer its length
// without the NUL. The buffer is not bounded: the host's holds at least 10 bytes. The
// second argument is the host's and is not read.
CORVANE_EXPORT int GetDeviceModel_0(char* buffer, int unused);
CORVANE_EXPORT int GetDeviceModel_1(char* buffer, int unused);
CORVANE_EXPORT int GetDeviceModel_2(char* buffer, int unused);
CORVANE_EXPORT int GetDeviceVendor(char* buffer, int unused);

#pragma once
// libcorvane.so loaded as the host loads it (dlopen, then each export by its
// name), for the tests and benches that drive devices through the exports.
#include <cstdint>
#include <string>
#include <type_traits>

#include "framework/HostCallbacks.h"
#include "framework/ProtocolProvider.h"
#include "tests/support/TestPaths.h"

namespace testsupport {

// The exports the tests call: name, then the function's type. Each becomes a
// member of CorvaneLibrary under the export's own name.
#define CORVANE_LIBRARY_EXPORTS(X)                                                                                     \
  X(createDevice_0, void*(int id, const char* user, const char* password, uint16_t port, const char* address))         \
  X(createDevice_1, void*(int id, const char* user, const char* password, uint16_t port, const char* address))         \
  X(createDevice_2, void*(int id, const char* user, const char* password, uint16_t port, const char* address))         \
  X(Quit, void(void* handle))                                                                                          \
  X(Connect, int(void* handle, unsigned channel))                                                                      \
  X(Disconnect, int(void* handle, unsigned channel))                                                                   \
  X(SetToDisconnect, int(void* handle, unsigned channel))                                                              \
  X(DeviceDisconnect, int(void* handle))                                                                               \
  X(DeviceSetToDisconnect, int(void* handle))                                                                          \
  X(UpdateData, int(void* handle))                                                                                     \
  X(GetIPAddr, const char*(void* handle))                                                                              \
  X(GetDeviceInformation, int(char* manufacturer, char* model, char* firmwareVersion, char* macAddress,                \
                              char* identityJson, void* handle))                                                       \
  X(SetProtInt, void(void* context, GetProtIntFunc get, ReleaseProtIntFunc release))                                   \
  X(SetCodec, int(int codec, unsigned channel, void* handle))                                                          \
  X(SetProtocol, int(const char* transport, unsigned channel, void* handle))                                           \
  X(SetAddInfo, int(int addInfo, unsigned channel, void* handle))                                                      \
  X(GetAddInfo, int(unsigned channel, void* handle))                                                                   \
  X(SetVideoPort, void(uint16_t port, unsigned channel, void* handle))                                                 \
  X(SetAudioChannel, int(const char* channel, int enable, void* handle))                                               \
  X(SetVideoClbk, void(VideoClbk fn, void* ctxA, void* ctxB, void* handle))                                            \
  X(SetAudioClbk, void(AudioClbk fn, void* ctxA, void* ctxB, void* handle))                                            \
  X(SetAlarmClbk, void(AlarmClbk fn, AlarmStateClbk stateFn, void* ctx1, void* ctx2, void* handle))                    \
  X(SetAuxClbk, void(AuxClbk fn, AuxStateClbk stateFn, void* ctx1, void* ctx2, void* handle))                          \
  X(SetMetaDataClbk, void(MetaDataClbk fn, void* ctxA, void* ctxB, void* handle))                                      \
  X(SetDomeDataClbk, void(DomeDataClbk fn, void* ctxA, void* ctxB, void* handle))                                      \
  X(SetConfigChangedClbk, void(ConfigChangedClbk fn, void* ctxA, void* ctxB, void* handle))                            \
  X(SetFwUploadClbk, void(FwUploadClbk fn, void* ctxA, void* ctxB, void* handle))                                      \
  X(SetCapabilities, void(int word1, uint64_t capabilities, int word3, void* handle))                                  \
  X(SetSecureConn, int(void* handle, uint8_t secure, const char* certificate))                                         \
  X(SetMotionEnabled, int(int enable, void* handle))                                                                   \
  X(SetIOEnabled, void(int enable, void* handle))                                                                      \
  X(Move, int(int type, unsigned speed, void* handle))                                                                 \
  X(FirmwareUpgrade, int(const char* data, int length, int total, int last, int continuation, void* handle))

struct CorvaneLibrary {
  using Factory = void* (*)(int id, const char* user, const char* password, uint16_t port, const char* address);

  // Loads the library at path and looks up every export of the list.
  explicit CorvaneLibrary(const std::string& path = LibPath("libcorvane.so"));
  CorvaneLibrary(const CorvaneLibrary&) = delete;
  CorvaneLibrary& operator=(const CorvaneLibrary&) = delete;

  void* lib = nullptr;  // the dlopen handle; never closed here
#define CORVANE_LIBRARY_MEMBER(name, type) std::add_pointer_t<type> name = nullptr;
  CORVANE_LIBRARY_EXPORTS(CORVANE_LIBRARY_MEMBER)
#undef CORVANE_LIBRARY_MEMBER
  // createDevice_0, _1 and _2 by model index.
  Factory createDevice[3] = {};
  // Empty when everything was found; else dlerror's text when the library did
  // not load, or the names of the exports not found, each followed by a space.
  std::string missing;
};

// The build's libcorvane.so, loaded on first use and kept loaded for the whole
// run: devices may leave threads running in its code after a test ends.
CorvaneLibrary& CorvanePlugin();

}  // namespace testsupport

// The flat C interface the host drives every device through. Each export turns
// the handle back into the device (DeviceFromHandle) and calls one operation;
// no exception ever reaches the host.
#include <cstring>

#include "framework/DeferredEnd.h"
#include "framework/DeviceCallScope.h"
#include "framework/Export.h"
#include "framework/ImportThread.h"
#include "framework/MotionThread.h"
#include "framework/NetworkCamera.h"
#include "framework/StopToken.h"

namespace {
// Answered by the int exports when the call throws; as a CamError it reads "Internal Error" (4).
constexpr int kFailed = CAMERR_INTERNAL_ERROR;
// Static storage, so the pointer stays valid after an export has returned it.
const char kEmptyText[] = "";
}  // namespace

// Needs a parameter named exactly handle in the export that uses it, and looks the device up again
// at each use.
#define DEV DeviceFromHandle(handle)
// An export answering an int from one expression. The call runs without the
// calling thread's stop token: made from a housekeeping callback, it is the host's
// request (a Connect after a Disconnect, say), which that thread's stop must not
// cut short.
#define INT_EXPORT_BODY(expr) \
  FIREWALL_BEGIN const ScopedStopToken hostCall(nullptr); return (expr); FIREWALL_END(kFailed)
// For exports without an answer: an exception ends the call and the host is not told. hostCall has
// to be a named local; an unnamed object would be destroyed before stmt ran.
#define VOID_EXPORT_BODY(stmt) \
  FIREWALL_BEGIN const ScopedStopToken hostCall(nullptr); stmt; FIREWALL_END_VOID

// ---- Device life and channels ----
CORVANE_EXPORT int Connect(void* handle, unsigned channel) { INT_EXPORT_BODY(DEV->ConnectLocked(channel)) }
CORVANE_EXPORT int Disconnect(void* handle, unsigned channel) { INT_EXPORT_BODY(DEV->DisconnectLocked(channel)) }
CORVANE_EXPORT int SetToDisconnect(void* handle, unsigned channel) { INT_EXPORT_BODY(DEV->SetToDisconnectStopping(channel)) }
CORVANE_EXPORT int IsConnected(void* handle, unsigned channel) { INT_EXPORT_BODY(DEV->IsConnected(channel)) }
CORVANE_EXPORT int ForceKeyFrame(void* handle, unsigned channel) { INT_EXPORT_BODY(DEV->ForceKeyFrame(channel)) }
CORVANE_EXPORT int IsCamConnected(void* handle) { FIREWALL_BEGIN return DEV->IsCamConnected() ? 1 : 0; FIREWALL_END(0) }
CORVANE_EXPORT int DeviceConnect(void* handle) { INT_EXPORT_BODY(DEV->DeviceConnectLocked()) }
CORVANE_EXPORT int DeviceSetToDisconnect(void* handle) { INT_EXPORT_BODY(DEV->DeviceSetToDisconnectStopping()) }
CORVANE_EXPORT int DeviceDisconnect(void* handle) { INT_EXPORT_BODY(DEV->DeviceDisconnectLocked()) }
CORVANE_EXPORT int UpdateData(void* handle) { INT_EXPORT_BODY(DEV->UpdateDataLocked()) }

// A Quit from a host callback (on the device's housekeeping thread, on a
// protocol module's thread, or on a host thread inside one of the device's
// wrapper exports) cannot free the device: the calling code goes on in it once
// the callback returns. It ends what the host can see (no host call for the device
// after this return) and leaves the free to a thread that waits for those calls.
CORVANE_EXPORT void Quit(void* handle) {
  CNetworkCamera* dev = DEV;
  if (dev == nullptr) return;
  if (DeviceCallScope::Inside(dev, DeviceCallScope::kModule)) {
    // Inside a module's own call, perhaps under the alarm or input table lock: the
    // channels' disconnect, the modules' release and the free happen on a thread of
    // the plug-in's own once the call can return.
    try { dev->Quit(); } catch (...) {}
    try { EndImport(*dev); } catch (...) {}
    try { dev->DropHostCallbacks(); } catch (...) {}
    EndDeviceOnOwnThread(dev, true);
    return;
  }
  if (CVQMotionThread::RunsFor(dev)) {
    // On the device's own housekeeping thread, which goes on in the device's code
    // once the callback returns; the thread frees the device after its tick. The
    // host's Connect that started the thread may still be inside (the first tick
    // runs at once): then the channels and the model's activity end after it, on
    // this thread once it has left its tick.
    bool hostInside = dev->m_exportsInside.load() != 0;
    if (!hostInside) {
      if (dev->m_deviceMutex.try_lock())
        dev->m_deviceMutex.unlock();
      else
        hostInside = true;
    }
    if (!hostInside) {
      try { dev->DeviceDisconnect(); } catch (...) {}
    }
    try { dev->Quit(); } catch (...) {}
    try { EndImport(*dev); } catch (...) {}
    if (!hostInside) {
      try { dev->EndActivity(); } catch (...) {}
    }
    try { dev->DropHostCallbacks(); } catch (...) {}
    CVQMotionThread::DeleteDeviceAtEnd(hostInside);
    return;
  }
  // Each step runs even if the one before failed, so the device is always freed.
  try { dev->DeviceDisconnect(); } catch (...) {}
  try { dev->Quit(); } catch (...) {}
  // The import thread calls the model's operations: end it while the model is whole.
  try { EndImport(*dev); } catch (...) {}
  if (DeviceCallScope::Inside(dev, DeviceCallScope::kExport)) {
    // From a host callback of one of the device's wrapper exports on this thread
    // (a metadata record of Connect): the device is freed once that export has left.
    try { dev->EndActivity(); } catch (...) {}
    try { dev->DropHostCallbacks(); } catch (...) {}
    EndDeviceOnOwnThread(dev, false);
    return;
  }
  // A module replaced from inside a module's call may still be being released.
  try { dev->WaitForModuleReleases(); } catch (...) {}
  try { delete dev; } catch (...) {}
}

// ---- Readers ----
CORVANE_EXPORT int GetId(void* handle) { return DEV->m_id; }
CORVANE_EXPORT uint32_t GetIP(void* handle) { return DEV->m_ip.load(); }
// The settings readers take the device's settings lock for the moment of the
// read; a bad channel answers 0, or a null pointer (GetProtocol), or an empty text (GetUrl).
CORVANE_EXPORT const char* GetIPAddr(void* handle) {
  FIREWALL_BEGIN return DEV->IpTextPointer(); FIREWALL_END(kEmptyText)
}
CORVANE_EXPORT uint16_t GetSigPort(void* handle) { return DEV->m_port; }
CORVANE_EXPORT const char* GetUser(void* handle) { return DEV->m_user; }
CORVANE_EXPORT const char* GetPwd(void* handle) { return DEV->m_password; }
CORVANE_EXPORT int GetMountingType(void* handle) { return DEV->m_mountingType.load(); }
// The channel index comes back through out; the return value is only a result code. A null out
// writes nothing and still answers success.
CORVANE_EXPORT int GetVideoChannelIdx(uint16_t* out, void* handle) {
  if (out != nullptr) *out = DEV->m_videoChannel.load();
  return CAMERR_SUCCESSFUL;
}
// StreamField picks the member by pointer, so one locked and range-checked read serves width,
// height, codec and addInfo. An exception answers 0 rather than kFailed, since 4 would pass for a
// real width.
CORVANE_EXPORT int GetWidth(unsigned channel, void* handle) {
  FIREWALL_BEGIN return DEV->StreamField(channel, &StreamConfig::width); FIREWALL_END(0)
}
CORVANE_EXPORT int GetHeight(unsigned channel, void* handle) {
  FIREWALL_BEGIN return DEV->StreamField(channel, &StreamConfig::height); FIREWALL_END(0)
}
CORVANE_EXPORT int GetCodec(unsigned channel, void* handle) {
  FIREWALL_BEGIN return DEV->StreamField(channel, &StreamConfig::codec); FIREWALL_END(0)
}
CORVANE_EXPORT int GetAddInfo(unsigned channel, void* handle) {
  FIREWALL_BEGIN return DEV->StreamField(channel, &StreamConfig::addInfo); FIREWALL_END(0)
}
// Null also stands for an exception, so the host must test the result; GetUrl never answers null.
CORVANE_EXPORT const char* GetProtocol(unsigned channel, void* handle) {
  FIREWALL_BEGIN return DEV->ProtocolPointer(channel); FIREWALL_END(nullptr)
}
CORVANE_EXPORT const char* GetUrl(unsigned channel, void* handle) {
  FIREWALL_BEGIN
  const char* url = DEV->UrlPointer(channel);
  return url != nullptr ? url : kEmptyText;
  FIREWALL_END(kEmptyText)
}
CORVANE_EXPORT uint16_t GetVideoPort(unsigned channel, void* handle) {
  FIREWALL_BEGIN return DEV->GetVideoPort(channel); FIREWALL_END(0)
}
CORVANE_EXPORT int GetDeviceInformation(char* manufacturer, char* model, char* firmwareVersion,
                                        char* macAddress, char* identityJson, void* handle) {
  INT_EXPORT_BODY(DEV->GetDeviceInformation(manufacturer, model, firmwareVersion, macAddress, identityJson))
}

// ---- Stream settings ----
CORVANE_EXPORT int SetCodec(int codec, unsigned channel, void* handle) { INT_EXPORT_BODY(DEV->SetCodec(codec, channel)) }
CORVANE_EXPORT int SetResolution(const char* resolution, unsigned channel, void* handle) {
  INT_EXPORT_BODY(DEV->SetResolution(resolution, channel))
}
// The host cannot learn from the return whether the transport was accepted, since an exception is
// answered with 1 as well.
CORVANE_EXPORT int SetProtocol(const char* transport, unsigned channel, void* handle) {
  // Answers 1 whatever the operation answered.
  FIREWALL_BEGIN DEV->SetProtocol(transport, channel); return 1; FIREWALL_END(1)
}
// The handle comes last here but first in Connect and SetSecureConn. Exported C names carry no
// parameter types, so changing an order would still link and hand over wrong values.
CORVANE_EXPORT int SetUrl(const char* url, unsigned channel, void* handle) { INT_EXPORT_BODY(DEV->SetUrl(url, channel)) }
CORVANE_EXPORT int SetVideoChannel(uint16_t channel, int word, void* handle) {
  INT_EXPORT_BODY(DEV->SetVideoChannel(channel, word))
}
CORVANE_EXPORT int SetAudioChannel(const char* channel, int enable, void* handle) {
  INT_EXPORT_BODY(DEV->SetAudioChannel(channel, enable))
}
CORVANE_EXPORT int SetAddInfo(int addInfo, unsigned channel, void* handle) {
  INT_EXPORT_BODY(DEV->SetAddInfo(addInfo, channel))
}
// Answers nothing, so a host that must know the outcome has to read the port back with
// GetVideoPort.
CORVANE_EXPORT void SetVideoPort(uint16_t port, unsigned channel, void* handle) {
  VOID_EXPORT_BODY(DEV->SetVideoPort(port, channel))
}
CORVANE_EXPORT int SetMountingType(int type, void* handle) { INT_EXPORT_BODY(DEV->SetMountingType(type)) }

// ---- Host callbacks and capabilities ----
CORVANE_EXPORT void SetVideoClbk(VideoClbk fn, void* ctxA, void* ctxB, void* handle) {
  VOID_EXPORT_BODY(DEV->SetVideoClbk(fn, ctxA, ctxB))
}
CORVANE_EXPORT void SetAudioClbk(AudioClbk fn, void* ctxA, void* ctxB, void* handle) {
  VOID_EXPORT_BODY(DEV->SetAudioClbk(fn, ctxA, ctxB))
}
CORVANE_EXPORT void SetDisconnectClbk(DisconnectClbk fn, void* ctxA, void* ctxB, void* handle) {
  VOID_EXPORT_BODY(DEV->SetDisconnectClbk(fn, ctxA, ctxB))
}
CORVANE_EXPORT void SetDomeDataClbk(DomeDataClbk fn, void* ctxA, void* ctxB, void* handle) {
  VOID_EXPORT_BODY(DEV->SetDomeDataClbk(fn, ctxA, ctxB))
}
CORVANE_EXPORT void SetMetaDataClbk(MetaDataClbk fn, void* ctxA, void* ctxB, void* handle) {
  VOID_EXPORT_BODY(DEV->SetMetaDataClbk(fn, ctxA, ctxB))
}
CORVANE_EXPORT void SetConfigChangedClbk(ConfigChangedClbk fn, void* ctxA, void* ctxB, void* handle) {
  VOID_EXPORT_BODY(DEV->SetConfigChangedClbk(fn, ctxA, ctxB))
}
CORVANE_EXPORT void SetFwUploadClbk(FwUploadClbk fn, void* ctxA, void* ctxB, void* handle) {
  VOID_EXPORT_BODY(DEV->SetFwUploadClbk(fn, ctxA, ctxB))
}
// Registers two functions with one context pair. fn hears of an input added or renamed (1) and
// removed (0); stateFn hears of state changes. stateFn runs while the input table is locked, so
// nothing it waits for may need that table.
CORVANE_EXPORT void SetAuxClbk(AuxClbk fn, AuxStateClbk stateFn, void* ctx1, void* ctx2, void* handle) {
  VOID_EXPORT_BODY(DEV->SetAuxClbk(fn, stateFn, ctx1, ctx2))
}
CORVANE_EXPORT void SetAlarmClbk(AlarmClbk fn, AlarmStateClbk stateFn, void* ctx1, void* ctx2, void* handle) {
  VOID_EXPORT_BODY(DEV->SetAlarmClbk(fn, stateFn, ctx1, ctx2))
}
CORVANE_EXPORT void SetErrorLogClbk(ErrorLogClbk fn, void* ctx, void* handle) {
  VOID_EXPORT_BODY(DEV->SetErrorLogClbk(fn, ctx))
}
// capabilities must stay 64 bits wide in every layer; an int would cut off the upper 32 bits.
CORVANE_EXPORT void SetCapabilities(int w1, uint64_t capabilities, int w3, void* handle) {
  VOID_EXPORT_BODY(DEV->SetCapabilities(w1, capabilities, w3))
}

// ---- Switches and secure connection ----
CORVANE_EXPORT int SetMotionEnabled(int enable, void* handle) { INT_EXPORT_BODY(DEV->SetMotionEnabled(enable)) }
CORVANE_EXPORT void SetIOEnabled(int enable, void* handle) { VOID_EXPORT_BODY(DEV->SetIOEnabled(enable)) }
// Only stores the settings; no connection is opened or changed here. The plain firewall suffices
// without hostCall, because no device operation runs that a stop token could cut short.
CORVANE_EXPORT int SetSecureConn(void* handle, uint8_t secure, const char* certificate) {
  FIREWALL_BEGIN
  CNetworkCamera* dev = DEV;
  dev->m_secure = secure != 0;
  {
    // The text changes under its own lock, so a reader taking the same lock sees the old or the
    // new certificate whole.
    std::lock_guard<std::mutex> lock(dev->m_certificateMutex);
    // Null clears the certificate; a std::string must not be assigned a null pointer.
    dev->m_certificate = certificate != nullptr ? certificate : "";
  }
  // Reset once the new text is stored, so that a state reached with the former certificate is not
  // carried over.
  dev->m_certificateState = 0;
  return CAMERR_SUCCESSFUL;
  FIREWALL_END(kFailed)
}

// ---- Pan, tilt, zoom and presets ----
CORVANE_EXPORT int Stop(void* handle) { INT_EXPORT_BODY(DEV->Stop()) }
CORVANE_EXPORT int Move(int type, unsigned speed, void* handle) { INT_EXPORT_BODY(DEV->Move(type, speed)) }
// Calls PanTilt with 0 for both values, whereas the Stop export uses the device's own Stop
// operation.
CORVANE_EXPORT int StopPanTilt(void* handle) { INT_EXPORT_BODY(DEV->PanTilt(0, 0)) }
CORVANE_EXPORT int Zoom(int type, int speed, void* handle) { INT_EXPORT_BODY(DEV->Zoom(type, speed)) }
CORVANE_EXPORT int SetAutoIris(int on, void* handle) { INT_EXPORT_BODY(DEV->SetAutoIris(on)) }
CORVANE_EXPORT int IncIris(int type, int step, void* handle) { INT_EXPORT_BODY(DEV->IncIris(type, step)) }
CORVANE_EXPORT int SetAutoFocus(int on, void* handle) { INT_EXPORT_BODY(DEV->SetAutoFocus(on)) }
CORVANE_EXPORT int IncFocus(int type, int step, void* handle) { INT_EXPORT_BODY(DEV->IncFocus(type, step)) }
CORVANE_EXPORT int SavePreset(int preset, void* handle) { INT_EXPORT_BODY(DEV->SavePreset(preset)) }
CORVANE_EXPORT int GoToPreset(int preset, void* handle) { INT_EXPORT_BODY(DEV->GoToPreset(preset)) }
CORVANE_EXPORT int PtzTour(int w1, int w2, int w3, void* handle) { INT_EXPORT_BODY(DEV->PtzTour(w1, w2, w3)) }

// ---- Dome and auxiliary controls ----
CORVANE_EXPORT int SetDomeAuxState(int w1, int w2, void* handle) { INT_EXPORT_BODY(DEV->SetDomeAuxState(w1, w2)) }
CORVANE_EXPORT int SetWiperState(int w1, void* handle) { INT_EXPORT_BODY(DEV->SetWiperState(w1)) }
CORVANE_EXPORT int SetWashDome(int w1, void* handle) { INT_EXPORT_BODY(DEV->SetWashDome(w1)) }
CORVANE_EXPORT int SendOSDCommand(int w1, void* handle) { INT_EXPORT_BODY(DEV->SendOSDCommand(w1)) }
CORVANE_EXPORT int SetThermalDome(int w1, void* handle) { INT_EXPORT_BODY(DEV->SetThermalDome(w1)) }
CORVANE_EXPORT int ScrollThermalDome(void* handle) { INT_EXPORT_BODY(DEV->ScrollThermalDome()) }
CORVANE_EXPORT int SetAuxValue(int w1, int w2, void* handle) { INT_EXPORT_BODY(DEV->SetAuxValue(w1, w2)) }

// ---- Messages, configuration and media ----
CORVANE_EXPORT int SendMsg(int a, int b, int w3, int w4, int w5, void* handle) {
  INT_EXPORT_BODY(DEV->SendMsg(a, b, w3, w4, w5))
}
CORVANE_EXPORT int GetConfigInfo(int w1, int w2, int w3, void* handle) { INT_EXPORT_BODY(DEV->GetConfigInfo(w1, w2, w3)) }
CORVANE_EXPORT void SendTalk(int w1, int w2, int w3, void* handle) { VOID_EXPORT_BODY(DEV->SendTalk(w1, w2, w3)) }
CORVANE_EXPORT int TalkTurnOnOff(int w1, int w2, int w3, void* handle) { INT_EXPORT_BODY(DEV->TalkTurnOnOff(w1, w2, w3)) }
CORVANE_EXPORT int SET_DeviceBlob(int w1, int w2, void* handle) { INT_EXPORT_BODY(DEV->SET_DeviceBlob(w1, w2)) }
CORVANE_EXPORT int SET_ChannelBlob(int w1, int w2, void* handle) { INT_EXPORT_BODY(DEV->SET_ChannelBlob(w1, w2)) }
CORVANE_EXPORT int SET_EncoderBlob(int w1, int w2, int w3, void* handle) {
  INT_EXPORT_BODY(DEV->SET_EncoderBlob(w1, w2, w3))
}
CORVANE_EXPORT int SET_ProtocolBlob(int w1, int w2, int w3, void* handle) {
  INT_EXPORT_BODY(DEV->SET_ProtocolBlob(w1, w2, w3))
}
CORVANE_EXPORT int GetConfiguration(int w1, int w2, int w3, int w4, int w5, int w6, void* handle) {
  INT_EXPORT_BODY(DEV->GetConfiguration(w1, w2, w3, w4, w5, w6))
}
CORVANE_EXPORT int SendConfiguration(int w1, int w2, void* handle) { INT_EXPORT_BODY(DEV->SendConfiguration(w1, w2)) }
CORVANE_EXPORT int SendText(int w1, int w2, int w3, void* handle) { INT_EXPORT_BODY(DEV->SendText(w1, w2, w3)) }
CORVANE_EXPORT int ChangeDevicePwd(int w1, void* handle) { INT_EXPORT_BODY(DEV->ChangeDevicePwd(w1)) }
// Fourteen plain ints go on by position. The compiler cannot notice two swapped ones, so keep the
// order the same in the signature and the call.
CORVANE_EXPORT int SendVideo(int w1, int w2, int w3, int w4, int w5, int w6, int w7, int w8, int w9, int w10,
                             int w11, int w12, int w13, int w14, void* handle) {
  INT_EXPORT_BODY(DEV->SendVideo(w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12, w13, w14))
}
CORVANE_EXPORT int SendAudioLocal(int w1, int w2, int w3, int w4, int w5, int w6, int w7, void* handle) {
  INT_EXPORT_BODY(DEV->SendAudioLocal(w1, w2, w3, w4, w5, w6, w7))
}
CORVANE_EXPORT int GetILocalView(void* handle) { INT_EXPORT_BODY(DEV->GetILocalView()) }
// outSize must be the true size of the buffer at out, which the host owns; GetConfig_Ombrix
// follows the same rule.
CORVANE_EXPORT int SendJSON_Ombrix(int w1, char* out, int outSize, void* handle) {
  INT_EXPORT_BODY(DEV->SendJSON_Ombrix(w1, out, outSize))
}
CORVANE_EXPORT int SendConfig_Ombrix(int w1, void* handle) { INT_EXPORT_BODY(DEV->SendConfig_Ombrix(w1)) }
CORVANE_EXPORT int GetConfig_Ombrix(char* out, int outSize, void* handle) {
  INT_EXPORT_BODY(DEV->GetConfig_Ombrix(out, outSize))
}

// ---- Firmware and recording import ----
CORVANE_EXPORT int FirmwareUpgrade(const char* data, int length, int total, int last, int continuation,
                                   void* handle) {
  INT_EXPORT_BODY(DEV->FirmwareUpgrade(data, length, total, last, continuation))
}
CORVANE_EXPORT void SetImportClbk(void* w1, void* w2, void* w3, ImportClbk w4, void* w5, void* w6, void* handle) {
  VOID_EXPORT_BODY(DEV->SetImportClbk(w1, w2, w3, w4, w5, w6))
}
CORVANE_EXPORT int StartImport(int importId, int w2, int64_t start, int64_t end, int bandwidth, int param,
                               void* handle) {
  INT_EXPORT_BODY(DEV->StartImport(importId, w2, start, end, bandwidth, param))
}
// importId is the number the host gave to StartImport; it names the running import here and in
// AbortImport.
CORVANE_EXPORT int SetImportBandwidth(int importId, int bandwidth, void* handle) {
  INT_EXPORT_BODY(DEV->SetImportBandwidth(importId, bandwidth))
}
CORVANE_EXPORT int AbortImport(int importId, void* handle) { INT_EXPORT_BODY(DEV->AbortImport(importId)) }
CORVANE_EXPORT int ImportCamRemoteRecording(int w1, int value, void* handle) {
  INT_EXPORT_BODY(DEV->ImportCamRemoteRecording(w1, value))
}

// ---- Plug-in wide ----
CORVANE_EXPORT void SetProtInt(void* context, GetProtIntFunc get, ReleaseProtIntFunc release) {
  // Takes no handle: one provider serves the whole plug-in. CVQ_CommProtWrap reads it when a
  // module is created and again when it is destroyed, so set it before the first connection, or no
  // module is found. After a change, existing wrappers release through the new provider.
  VOID_EXPORT_BODY(SetProtocolProvider(context, get, release))
}
// Answers a fixed number, not a text, and needs no device.
CORVANE_EXPORT int GetVideoChannelName() { return 2; }
CORVANE_EXPORT int getEngineVersion() { return 21; }

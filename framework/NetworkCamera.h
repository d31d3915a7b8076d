#pragma once
// The device object: one per camera the host created. The pointer to it is the
// device handle of every per-device export.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/CamError.h"
#include "framework/CommProtocol.h"
#include "framework/ConnectStop.h"
#include "framework/FrameInfo.h"
#include "framework/HostCallbacks.h"
#include "framework/PluginAlarms.h"
#include "framework/ombrix_mtd/MotionBox.h"

namespace ombrix_mtd {
class MetadataWriter;
}
class CVQMotionThread;
class CVQImportThread;

enum CodecType {
  CODEC_MPEG4 = 4,
  CODEC_H264 = 6,
  CODEC_JPEG = 8,
  CODEC_H265 = 14,
  CODEC_AUTO = 100,
};

// The settings of one channel.
struct StreamConfig {
  uint16_t width = 0;   // pixels, or a resolution code
  uint16_t height = 0;
  std::string protocol; // transport name as the host gave it
  int codec = 0;        // CodecType
  int addInfo = 1;      // model-specific stream or view selector
  uint16_t videoPort = 0;

  bool operator==(const StreamConfig& o) const {
    return width == o.width && height == o.height && protocol == o.protocol && codec == o.codec &&
           addInfo == o.addInfo && videoPort == o.videoPort;
  }
  bool operator!=(const StreamConfig& o) const { return !(*this == o); }
};

// One auxiliary input reported by a protocol module.
struct AuxInfo {
  std::string name;
  uint8_t state = 0;
  int64_t lastUpdate = 0;
};

// A camera analytics rule: the event made for it and the rule id it carries.
struct AnalyticsRule {
  int instance = 0;
  unsigned ruleId = 0;
};

class CNetworkCamera : public CVQ_PluginAlarms {
  // The housekeeping thread waits for its device's other stopped threads when it
  // is left to free the device.
  friend class CVQMotionThread;

 public:
  static constexpr unsigned kChannels = 4;

  CNetworkCamera(int id, const char* user, const char* password, uint16_t port, const char* address);
  ~CNetworkCamera() override;

  CNetworkCamera(const CNetworkCamera&) = delete;
  CNetworkCamera& operator=(const CNetworkCamera&) = delete;

  // ---- Virtual operations, in table order (SetAlarmClbk comes from the base). ----
  virtual int PollIOInputs();
  virtual int PollMotion();
  virtual int IsKeyFrame(const uint8_t* data, int length, FrameInfo* info);
  virtual int OnFirstChannelConnected();
  virtual bool GetConfigText(std::string& out);
  virtual void ApplyCertificate();
  virtual int GetDeviceInformation(char* manufacturer, char* model, char* firmwareVersion,
                                   char* macAddress, char* identityJson);
  virtual void SetVideoClbk(VideoClbk fn, void* ctxA, void* ctxB);
  virtual void SetAudioClbk(AudioClbk fn, void* ctxA, void* ctxB);
  virtual void SetDisconnectClbk(DisconnectClbk fn, void* ctxA, void* ctxB);
  virtual void SetDomeDataClbk(DomeDataClbk fn, void* ctxA, void* ctxB);
  virtual void SetAuxClbk(AuxClbk fn, AuxStateClbk stateFn, void* ctx1, void* ctx2);
  virtual void SetMetaDataClbk(MetaDataClbk fn, void* ctxA, void* ctxB);
  virtual void SetConfigChangedClbk(ConfigChangedClbk fn, void* ctxA, void* ctxB);
  virtual void SetFwUploadClbk(FwUploadClbk fn, void* ctxA, void* ctxB);
  virtual int DeviceConnect();
  virtual int DeviceSetToDisconnect();
  virtual int DeviceDisconnect();
  virtual int Connect(unsigned channel);
  virtual int SetToDisconnect(unsigned channel);
  virtual int Disconnect(unsigned channel);
  virtual int ForceKeyFrame(unsigned channel);
  virtual int IsConnected(unsigned channel);
  virtual bool IsCamConnected();
  virtual void Quit();
  virtual int SetCodec(int codec, unsigned channel);
  virtual int SetResolution(const char* resolution, unsigned channel);
  virtual int SetProtocol(const char* transport, unsigned channel);
  virtual int SetUrl(const char* url, unsigned channel);
  virtual int SetVideoChannel(uint16_t channel, int word);
  virtual int SetAudioChannel(const char* channel, int enable);
  virtual int SetAddInfo(int addInfo, unsigned channel);
  virtual int SetMountingType(int type);
  virtual void SetErrorLogClbk(ErrorLogClbk fn, void* ctx);
  virtual int UpdateData();
  virtual int RefreshMotionAlarms();
  virtual int SetMotionEnabled(int enable);
  virtual int SendMsg(int a, int b, int w3, int w4, int w5);
  virtual int Stop();
  virtual int Move(int type, unsigned speed);
  virtual int PanTilt(int pan, int tilt);
  virtual int Zoom(int type, int speed);
  virtual int SetAutoIris(int on);
  virtual int IncIris(int type, int step);
  virtual int SetAutoFocus(int on);
  virtual int IncFocus(int type, int step);
  virtual int SavePreset(int preset);
  virtual int GoToPreset(int preset);
  virtual int SetDomeAuxState(int w1, int w2);
  virtual int SetWiperState(int w1);
  virtual int SetWashDome(int w1);
  virtual int SendOSDCommand(int w1);
  virtual int SetThermalDome(int w1);
  virtual int ScrollThermalDome();
  virtual uint16_t GetVideoPort(unsigned channel);
  virtual void SetVideoPort(uint16_t port, unsigned channel);
  virtual void SetCapabilities(int w1, uint64_t capabilities, int w3);
  virtual void SetIOEnabled(int enable);
  virtual int SetAuxValue(int w1, int w2);
  virtual int GetConfigInfo(int w1, int w2, int w3);
  virtual int RefreshIOAlarms();
  virtual int SendTalk(int w1, int w2, int w3);
  virtual int TalkTurnOnOff(int w1, int w2, int w3);
  virtual int PtzTour(int w1, int w2, int w3);
  virtual int OnMetaData(const uint8_t* data, int length, int w3, int w4, int w5, int part);
  virtual int SET_DeviceBlob(int w1, int w2);
  virtual int SET_ChannelBlob(int w1, int w2);
  virtual int SET_EncoderBlob(int w1, int w2, int w3);
  virtual int SET_ProtocolBlob(int w1, int w2, int w3);
  virtual void DisconnectAll();
  virtual int GetConfiguration(int w1, int w2, int w3, int w4, int w5, int w6);
  virtual int SendConfiguration(int w1, int w2);
  virtual int FirmwareUpgrade(const char* data, int length, int total, int last, int continuation);
  virtual int64_t GetCameraTime();
  virtual int StartImportSession(int importId, int w2, int64_t start, int64_t end, int64_t clockShift,
                                 int bandwidth, int param);
  virtual int ReadImportData(int importId, int w2, int64_t start, int64_t end, int bandwidth,
                             int param, int* bytes);
  virtual void SetImportClbk(void* w1, void* w2, void* w3, ImportClbk w4, void* w5, void* w6);
  virtual int StartImport(int importId, int w2, int64_t start, int64_t end, int bandwidth, int param);
  virtual int SetImportBandwidth(int importId, int bandwidth);
  virtual int AbortImport(int importId);
  virtual int ImportCamRemoteRecording(int w1, int value);
  virtual int SendText(int w1, int w2, int w3);
  virtual int ChangeDevicePwd(int w1);
  virtual int SendVideo(int w1, int w2, int w3, int w4, int w5, int w6, int w7, int w8, int w9,
                        int w10, int w11, int w12, int w13, int w14);
  virtual int SendAudioLocal(int w1, int w2, int w3, int w4, int w5, int w6, int w7);
  virtual int GetILocalView();
  virtual int SendJSON_Ombrix(int w1, char* out, int outSize);
  virtual int SendConfig_Ombrix(int w1);
  virtual int GetConfig_Ombrix(char* out, int outSize);
  // Beyond the table: the housekeeping thread's last call on the device, on that
  // thread, after its last tick (models close what only their polls use).
  virtual void OnHousekeepingEnded() {}
  // Beyond the table: ends what the device runs besides its housekeeping thread and
  // gives back what it holds of the host's (a model's own threads, the protocol
  // modules). Quit runs it when it cannot free the device at once (called on the
  // housekeeping thread); the destructors end the same things.
  virtual void EndActivity();

  // ---- Non-virtual members. ----
  // Locking wrappers used by the exports: the device lock around one operation.
  int ConnectLocked(unsigned channel);
  int DisconnectLocked(unsigned channel);
  int DeviceDisconnectLocked();
  int DeviceConnectLocked();
  int UpdateDataLocked();
  // The exports SetToDisconnect and DeviceSetToDisconnect (no lock): they also end
  // the camera requests of a locked export under way.
  int SetToDisconnectStopping(unsigned channel);
  int DeviceSetToDisconnectStopping();

  void Reset();
  // On a thread with a stop token, a stop during the name look-up leaves the
  // address as it was and answers false (StopRequestedOnThisThread tells it).
  bool ResolveAddress();
  // Replaces every host callback registration with none: from here on no code of
  // the device calls the host.
  void DropHostCallbacks();
  // Every registration the device keeps itself; the alarm table keeps its own.
  void ClearCallbacksButAlarm();

  // The host's settings as other threads read them. The setters run on host
  // threads without the device lock while UpdateData, the models' stream
  // set-up, the housekeeping thread and the readers read them, so m_streams,
  // m_urls and m_ipText are written and read under m_settingsMutex. The frame
  // path reads m_frameSettings instead and takes no lock.
  // A copy of all four records.
  std::vector<StreamConfig> AllStreamSettings() const;
  // What one stream set-up builds from and then commits: the four records and
  // the video and audio channel numbers, each read once.
  struct StreamSnapshot {
    std::vector<StreamConfig> streams;
    uint16_t videoChannel = 0xffff;
    uint16_t audioChannel = 0xffff;
  };
  StreamSnapshot StreamSettingsNow() const;
  // One field of a channel's record, without copying the record; 0 for a bad
  // channel.
  template <typename T>
  T StreamField(unsigned channel, T StreamConfig::*field) const {
    std::lock_guard<std::mutex> lock(m_settingsMutex);
    return channel < m_streams.size() ? m_streams[channel].*field : T{};
  }
  // A copy of the dotted address text, for URLs.
  std::string IpText() const;
  // The stored texts for the exports' readers: each pointer stays valid until
  // that value is set again or the device ends. Null for a bad channel.
  const char* IpTextPointer() const;
  const char* ProtocolPointer(unsigned channel) const;
  const char* UrlPointer(unsigned channel) const;

  // Housekeeping step, called once per period by the housekeeping thread.
  void Tick();

  // Metadata hooks.
  void StartMetadata(int width, int height);
  void SetMotionLevel(int level);
  void ReportMotionLevel(int level);
  void SetMotionBoxes(const std::vector<MotionBox>& boxes, int level);
  int SetMetadataActive(bool active);
  // Delivers the queued metadata records to the host in the order they were made,
  // with no lock held: the host may call any export from its metadata function.
  // One thread delivers at a time; a record queued meanwhile (also by a call from
  // inside the host's function) goes out after the one being delivered. Returns at
  // once while this thread holds a lock the records wait for (DeviceCallScope);
  // releaseHeld: that lock is released, the records this thread made meanwhile
  // may go.
  void DeliverMetadataRecords(bool releaseHeld = false);

  // Waits until no thread is inside an export wrapper or a module's event function
  // of this device (DeviceCallScope), for an end deferred from a callback, and
  // until no replaced module of it is still being released.
  void WaitUntilNoCallInside() const;
  // Waits until no replaced module of this device is still being released.
  void WaitForModuleReleases() const;

  // Auxiliary input table.
  void SetAuxInput(int auxId, std::string name, uint8_t state);
  void RemoveAuxInput(int auxId);
  void ExpireAuxInputs(int64_t olderThan);
  void SetAuxState(int auxId, uint8_t state);

  std::string GetCertificate();

  // Event functions registered on every protocol module; the context is the device.
  static int OnProtocolVideo(const uint8_t* data, int length, int flags, int64_t time, int spare,
                             FrameInfo* info, int channel, void* device);
  static int OnProtocolAudio(int w1, int w2, int w3, int w4, int w5, int type, int value,
                             uint8_t flag, const void* payload, int payloadSize, void* device);
  static int OnProtocolAlarm(int alarmId, uint8_t present, const char* name, int state, int type,
                             void* device);
  static int OnProtocolAlarmState(int state, int alarmId, int value1, int value2, const char* text,
                                  void* device);
  static int OnProtocolIgnored(int word, void* device);
  static int OnProtocolAux(int auxId, uint8_t present, const char* name, int state, void* device);
  static int OnProtocolAuxState(int state, int auxId, void* device);
  static int OnProtocolDomeData(int value, void* device);
  static int OnProtocolMetaData(const uint8_t* data, int length, int w3, int w4, int w5, int part,
                                void* device);
  static int OnProtocolConfigChanged(void* device, const char* configText);
  // Frame function of "Web based" modules (ProtFrameFunc).
  static int OnWebFrame(const uint8_t* data, int length, unsigned channel, uint8_t isMetaData,
                        void* device, int codec);
  // True inside the OnMetaData call that OnWebFrame makes for a part flagged as
  // metadata (on the calling thread); false for the modules' metadata callback.
  static bool InWebMetadataHandOff();

  // A channel's module, kept alive for the caller even if another thread
  // replaces it meanwhile. Empty for a bad channel or a channel without one.
  std::shared_ptr<IVQ_CommProtocol> ProtocolOf(unsigned channel) const;
  // Replaces a channel's module (under the device lock, by the models' set-up).
  void SetProtocolOf(unsigned channel, std::shared_ptr<IVQ_CommProtocol> module);

  // Frame-path view of a channel's settings: written by the setters, read
  // without a lock by the modules' threads.
  struct FrameSettings {
    std::atomic<int> codec{0};
    std::atomic<int> width{0};
    std::atomic<int> height{0};
  };

  // ---- Members, in declaration order. ----
  std::shared_ptr<ombrix_mtd::MetadataWriter> m_metadataWriter;
  std::mutex m_deviceMutex;
  int m_id = 0;
  std::atomic<uint32_t> m_ip{0};
  std::string m_ipText;
  std::string m_address;
  bool m_streamsDirty = false;
  char m_user[257] = {};
  char m_password[257] = {};
  std::vector<std::string> m_urls;
  uint16_t m_port = 0;
  bool m_secure = false;
  std::string m_certificate;  // guarded by m_certificateMutex
  std::atomic<uint8_t> m_certificateState{0};
  std::atomic<uint16_t> m_videoChannel{0xffff};
  std::atomic<int> m_mountingType{1};
  std::atomic<uint16_t> m_audioChannel{0xffff};
  uint16_t m_prevVideoChannel = 0xffff;
  int m_prevMountingType = 1;
  int m_prevAudioChannel = 0xffff;
  std::atomic<int> m_quitting{0};
  std::vector<StreamConfig> m_streams;
  std::vector<StreamConfig> m_prevStreams;
  std::atomic<uint32_t> m_connectedMask{0};
  std::atomic<int> m_moveArmed{0};
  std::atomic<int> m_panSpeed{0};
  std::atomic<int> m_tiltSpeed{0};
  std::atomic<int> m_zoomSpeed{0};
  std::atomic<int> m_autoIris{1};
  std::atomic<int> m_iris{0};
  std::atomic<int> m_autoFocus{1};
  std::atomic<int> m_focus{0};
  std::atomic<int> m_moveSpeedPercent[4] = {100, 100, 100, 100};
  bool m_motionThreadEnabled = true;
  // Stored by stream connection while the new thread may already read it.
  std::atomic<CVQMotionThread*> m_motionThread{nullptr};
  std::string m_metadataText;
  std::atomic<uint64_t> m_capabilities{0};
  bool m_metadataEnabled = true;
  int m_metadataWidth = 100;
  int m_metadataHeight = 100;
  std::atomic<bool> m_metadataObjectsActive{false};
  std::map<std::string, AnalyticsRule> m_peopleCountingEvents;
  std::map<std::string, AnalyticsRule> m_queueEvents;
  std::map<std::string, AnalyticsRule> m_dwellTimeEvents;
  std::mutex m_auxMutex;
  std::map<uint32_t, AuxInfo> m_auxInputs;
  std::atomic<bool> m_expireAux{true};
  std::atomic<int> m_motionEnabled{0};
  std::atomic<int> m_ioEnabled{0};
  int m_configPollRounds = 0;
  int m_configPollCount = 0;
  std::string m_lastConfig;
  Published<Registration<VideoClbk>> m_videoClbk;
  Published<Registration<AudioClbk>> m_audioClbk;
  Published<Registration<DisconnectClbk>> m_disconnectClbk;
  Published<Registration<DomeDataClbk>> m_domeDataClbk;
  Published<DualRegistration<AuxClbk, AuxStateClbk>> m_auxClbk;
  std::mutex m_metadataMutex;
  // Metadata records made and not yet delivered, oldest first: a ring of slots whose
  // texts keep their storage, so steady delivery allocates nothing. Guarded by
  // m_metadataMutex.
  struct MetadataRecord {
    std::string text;
    int64_t time = 0;
    bool timeAtDelivery = false;  // data records carry the time of their host call
    int update = 0;
    // Made while its thread held a lock the host call may need (DeviceCallScope):
    // it and the records after it wait for that thread, which delivers them.
    std::thread::id heldBy;
  };
  static constexpr size_t kMaxQueuedRecords = 64;
  std::vector<MetadataRecord> m_recordSlots;
  // A free slot at the end of the queue, its text empty; null for a data record
  // when kMaxQueuedRecords are waiting already.
  // REQUIRES: m_metadataMutex held.
  MetadataRecord* QueueRecord(bool data);
  size_t m_recordHead = 0;
  size_t m_recordCount = 0;
  bool m_deliveringRecords = false;
  std::thread::id m_deliveringThread;
  uint64_t m_recordsQueued = 0;  // records queued so far
  uint64_t m_recordsTaken = 0;   // records taken out and delivered so far
  int m_recordWaiters = 0;       // threads waiting for their records' delivery
  std::condition_variable m_recordsTurn;
  // The record being delivered; the delivering thread's alone.
  std::string m_deliveryText;
  // Threads inside an export wrapper and inside a module's event function
  // (DeviceCallScope).
  std::atomic<int> m_exportsInside{0};
  std::atomic<int> m_moduleCallsInside{0};
  // Replaced modules being released on threads of their own (ReleaseModuleOnOwnThread).
  std::atomic<int> m_modulesReleasing{0};
  Published<Registration<MetaDataClbk>> m_metaDataClbk;
  Published<Registration<ConfigChangedClbk>> m_configChangedClbk;
  Published<Registration<FwUploadClbk>> m_fwUploadClbk;
  struct ErrorLogRegistration {
    ErrorLogClbk fn = nullptr;
    void* ctx = nullptr;
  };
  Published<ErrorLogRegistration> m_errorLogClbk;
  // Written by Connect and by the housekeeping thread, which a Connect from a
  // callback under the table lock may start while a stopped one still ticks.
  std::atomic<int64_t> m_lastPeriodic{0};
  std::vector<std::shared_ptr<IVQ_CommProtocol>> m_protocols;  // guarded by m_protocolsMutex
  std::string m_manufacturer;
  std::string m_model;
  std::string m_firmwareVersion;
  std::string m_macAddress;
  std::string m_identityJson;
  struct ImportRegistration {
    void* w1 = nullptr;
    void* w2 = nullptr;
    void* w3 = nullptr;
    ImportClbk fn = nullptr;  // the fourth word
    void* w5 = nullptr;
    void* w6 = nullptr;
  };
  Published<ImportRegistration> m_importClbk;
  bool m_importSupported = false;
  std::atomic<bool> m_importRunning{false};
  std::atomic<int> m_importRemoteRecording{-1};
  std::shared_ptr<CVQImportThread> m_importThread;

  // Beyond the table above: guards for values that several threads read whole.
  mutable std::mutex m_protocolsMutex;    // m_protocols entries (innermost, held only to copy)
  mutable std::mutex m_certificateMutex;  // m_certificate text
  // The five identity texts: written by a model's identification (under the
  // device lock), read by GetDeviceInformation from any host thread.
  mutable std::mutex m_identityMutex;
  // m_streams, m_urls and m_ipText: a leaf lock, held only to copy or assign.
  mutable std::mutex m_settingsMutex;
  FrameSettings m_frameSettings[kChannels];
  // Housekeeping threads asked to stop and not yet waited for: a stop requested on
  // the thread itself, or while the caller holds a table lock the thread may wait
  // for (JoinDeferral), leaves the object to be deleted by a later stop, by the next
  // connection's thread or by the device's end.
  std::mutex m_stoppedThreadsMutex;
  std::vector<CVQMotionThread*> m_stoppedThreads;  // guarded by m_stoppedThreadsMutex
  int m_housekeepingRunning = 0;  // threads inside ThreadProc; guarded by m_stoppedThreadsMutex
  std::condition_variable m_housekeepingEnded;  // a thread left ThreadProc
  // The host's stops (Disconnect, DeviceDisconnect, SetToDisconnect,
  // DeviceSetToDisconnect) end the camera requests of a locked export under way on
  // another host thread through this; the locked wrappers install its token.
  ConnectStop m_connectStop;

 protected:
  // Refreshes the frame-path view of a channel after its settings changed.
  // REQUIRES: m_settingsMutex held.
  void PublishFrameSettings(unsigned channel);
  // The framework's UpdateData for the settings a model has just applied:
  // registers the event functions on every module and commits applied (the
  // settings and channel numbers read before the set-up) as the previous
  // settings, so a setter that ran during the set-up still counts as a change
  // next time.
  int CommitSettings(const StreamSnapshot& applied);
  // Asks the housekeeping thread to stop, waits for it and deletes it.
  // Threads stopped earlier without a wait are waited for and deleted too. No wait
  // when the caller is that thread or holds a lock the thread may wait for
  // (JoinDeferral). True when afterwards no housekeeping thread of this device runs
  // on another thread than the caller's.
  bool StopMotionThread();
  // The waiting and deleting part of StopMotionThread, for the stopped threads only.
  bool ReapStoppedMotionThreads();
};

// The one place a device handle is turned back into the device object.
inline CNetworkCamera* DeviceFromHandle(void* handle) { return static_cast<CNetworkCamera*>(handle); }

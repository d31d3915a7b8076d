#pragma once
// "Evo-Mini" (model index 1): the Evolution-family camera. What the camera is
// (Evolution Mini, 5, 12 or 180) is learnt from its hardware model at connect time.
//
// Threads: Connect, Disconnect, SetupStreams and EnableMotionMetadata run on a host
// thread with the device lock held. PollMotion and RefreshMotionAlarms run on the
// housekeeping thread. OnMetaData runs on the metadata channel's protocol module
// thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "framework/NetworkCamera.h"
#include "framework/ombrix_mtd/MotionBox.h"
#include "grandeye/FirmwareUpgrade.h"

class CGeyeEvoMiniCam : public CNetworkCamera {
 public:
  // Time-outs of the camera requests, in ms.
  static constexpr int kIdentityTimeoutMs = 8000;
  static constexpr int kRequestTimeoutMs = 2000;
  static constexpr int kMetadataProfileTimeoutMs = 23000;
  // Motion polls in a row without data before the motion connection is dropped.
  static constexpr int kMotionFailPolls = 5;
  // The motion poll reports level -1 when it made no report for this long.
  static constexpr int64_t kMotionReportGap = 50000000;  // 5 s in 100-ns ticks

  CGeyeEvoMiniCam(int id, const char* user, const char* password, uint16_t port, const char* address);
  ~CGeyeEvoMiniCam() override;

  // ---- Overrides, in table order. ----
  int PollMotion() override;
  int Connect(unsigned channel) override;
  int Disconnect(unsigned channel) override;
  int RefreshMotionAlarms() override;
  int OnMetaData(const uint8_t* data, int length, int w3, int w4, int w5, int part) override;
  // Firmware upgrade (grandeye/FirmwareUpgrade.h); runs on any host thread, no lock.
  int FirmwareUpgrade(const char* data, int length, int total, int last, int continuation) override {
    return fwupload::FirmwareUpgrade(*this, *m_upload, m_uploadThread, data, length, total, last, continuation);
  }
  // Beyond the table: the kept motion connection goes with the housekeeping thread.
  void OnHousekeepingEnded() override;
  // Beyond the table: a running firmware upload ends, and is waited for, before the
  // modules go.
  void EndActivity() override;

  // ---- Added by this class. ----
  // Builds the protocol module of every channel whose settings changed, then commits
  // the settings through UpdateData (whose result it returns).
  virtual int SetupStreams();

  // Asks the camera for its identity strings: 0, 5 (no hardware model in the
  // answer), 7 (no answer) or 11 (credentials refused).
  int ReadDeviceIdentity();
  // Switches the camera's motion metadata on: 0, or 7 when a request failed.
  int EnableMotionMetadata();
  // Motion answer text: sets alarm 0 and, while no metadata arrives, the level.
  void ParseMotionData(const char* text);
  // One metadata message (from its notification to the end of the held text).
  // Called with m_metadataBufferMutex held.
  int ParseMetaDataMessage(std::string_view message);

  bool IsMetadataChannel(unsigned channel) const {
    return m_metadataChannel >= 0 && channel == static_cast<unsigned>(m_metadataChannel);
  }

  // ---- Fields, in declaration order. ----
  static constexpr int kNoChannel = -1;
  int m_motionSocket = -1;              // kept motion connection; housekeeping thread only
  int m_metadataChannel = kNoChannel;   // device lock
  int64_t m_lastMotionReport = 0;       // housekeeping thread only
  std::atomic<bool> m_metadataActive{false};
  boost::thread m_uploadThread;         // the latest upload thread (detached when replaced or destroyed)
  // Shared with the upload threads; closed (a running upload ended) by the destructor.
  std::shared_ptr<UploadState> m_upload = std::make_shared<UploadState>();
  // Polled by the housekeeping thread; reset by a first Connect, which may run while
  // a thread stopped from a callback under the table lock still finishes its tick.
  std::atomic<int> m_motionFailCountdown{kMotionFailPolls};
  std::vector<char> m_metadataBuffer;   // kEvoMetadataBufferSize bytes
  uint32_t m_metadataFill = 0;
  // The boxes of the message being read, kept between messages so that a message
  // allocates nothing once the storage has grown to its box count.
  std::vector<MotionBox> m_metadataBoxes;

  // Fills "<IP>" and "<PORT>" of a URL template.
  std::string CameraUrl(const char* templ) const;

 private:
  // Guards m_metadataBuffer, m_metadataFill and m_metadataBoxes. Only the metadata channel's module
  // is meant to deliver metadata, but any module of the device can reach
  // OnMetaData; the lock keeps two delivering threads from overrunning the buffer.
  // Taken before the metadata lock, never while it is held.
  std::mutex m_metadataBufferMutex;
};

#pragma once
// The "Halocam" model: one JPEG-over-HTTP stream, presets, pan/tilt/zoom sent by a
// worker thread, the mounting type, and a motion poll on a kept CGI stream.

#include <atomic>
#include <memory>
#include <string>

#include <boost/thread.hpp>

#include "framework/NetworkCamera.h"
#include "framework/StopToken.h"

class CGrandeyeCamera : public CNetworkCamera {
 public:
  CGrandeyeCamera(int id, const char* user, const char* password, uint16_t port, const char* address);
  ~CGrandeyeCamera() override;

  int PollMotion() override;
  int Connect(unsigned channel) override;
  int SetToDisconnect(unsigned channel) override;
  int Disconnect(unsigned channel) override;
  int SetMountingType(int type) override;
  int UpdateData() override;
  int RefreshMotionAlarms() override;
  int Stop() override;
  int PanTilt(int pan, int tilt) override;
  int Zoom(int type, int speed) override;
  int SavePreset(int preset) override;
  int GoToPreset(int preset) override;
  // Beyond the table: the pan/tilt/zoom worker ends before the modules go.
  void EndActivity() override;

  int SendPanTilt(int pan, int tilt);
  int SendZoom(int zoom);
  void ParseMotionData(const char* text);

  // The camera number for a view k, a picture width w and a video channel v.
  static int CameraNumber(int view, uint16_t width, uint16_t videoChannel);

  int m_motionSocket = -1;               // used by PollMotion only (housekeeping thread)
  std::atomic<int> m_cameraNumber{0};
  std::shared_ptr<boost::thread> m_ptzThread;
  std::atomic<bool> m_ptzRunning{false};
  // The worker's stop token, requested by StopWorker: it wakes the worker's sleep
  // and ends a request under way. Replaced with each worker, like m_ptzThread.
  std::shared_ptr<StopToken> m_ptzStop;

  // Fills a CGI template: <IP>, <PORT> (":port", or nothing for port 0) and <CAMERA>.
  std::string FillUrl(const char* templ) const;

 private:
  // One request on a new connection, 2000 ms, the answer not read unless
  // answerSize > 0. 0 when HttpGet succeeded, 7 when it failed.
  int SendRequest(const std::string& url, int answerSize, bool readAnswer);
  void StopWorker(bool wait);
};

// Thread body of the pan/tilt/zoom worker. With a stop token, the worker installs it
// for its requests, and its sleeps end when it is requested.
int PtzWorker(CGrandeyeCamera* camera, const StopToken* stop = nullptr);

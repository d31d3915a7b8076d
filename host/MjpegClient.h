#pragma once
// The host's MJPEG-over-HTTP client: the working part of its "Web based"
// protocol module. It asks the camera for the URL it was created with and
// hands every picture of the multipart answer to the picture function on its
// own thread; in snapshot mode it asks for one picture after another instead.
// A stream that breaks is asked for again until the client is disconnected.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/HttpClient.h"

namespace host {

struct MjpegSettings {
  uint32_t address = 0;  // network byte order, as CreateInstance gets it; 0: the URL's host
  int port = 0;          // 0: the URL's port, or 80 when it has none
  std::string url;
  std::string user, password;
  bool snapshotMode = false;

  // Bounds of every wait, in milliseconds.
  int connectTimeoutMs = 3000;
  int answerTimeoutMs = 5000;    // status line and headers; a whole snapshot picture
  int idleTimeoutMs = 10000;     // a stream that sends nothing this long is asked for again
  int retryDelayMs = 1000;       // pause before asking again after a failure
  int snapshotIntervalMs = 200;  // snapshot mode: from the start of one request to the next
  size_t maxPictureBytes = 16u << 20;
};

class MjpegClient {
 public:
  // One part of the stream: a picture, or (isMetaData) a part that is no picture,
  // such as the analytics XML some cameras put between pictures. The bytes are
  // valid only during the call, which comes on the client's thread.
  using PictureFn = std::function<void(const uint8_t* data, size_t length, bool isMetaData)>;
  // Readable texts about the stream: failures, losses, recoveries.
  using LogFn = std::function<void(const std::string& text)>;

  MjpegClient(MjpegSettings settings, PictureFn onPicture, LogFn log);
  ~MjpegClient();
  MjpegClient(const MjpegClient&) = delete;
  MjpegClient& operator=(const MjpegClient&) = delete;

  // Asks for the stream and answers, as a CamError code, once the camera has
  // answered: 0 streaming (the client's thread runs), 9 refused,
  // 11 wrong user name or password, 5 the camera answered
  // with another error, 14 the answer is no picture stream, 7 no answer in time
  // or the connection broke, 3 cut short by SetToDisconnect, 1 a bad URL.
  // A connected client answers 0 at once.
  int Connect();
  // Cuts every wait short, from any thread, without waiting for anything.
  void SetToDisconnect();
  // Ends the stream and waits for the client's thread. Always 0.
  int Disconnect();
  bool IsConnected() const { return m_connected.load(std::memory_order_acquire); }
  // Every JPEG picture is a key frame: nothing to ask of the camera.
  int ForceKeyFrame() const { return 0; }

  uint64_t PicturesDelivered() const { return m_pictures.load(); }
  // Times the stream was asked for again after it broke.
  uint64_t Reconnects() const { return m_reconnects.load(); }
  const MjpegSettings& Settings() const { return m_settings; }

 private:
  struct Session {
    Connection conn;
    std::vector<uint8_t> rest;  // bytes read past the answer's head
    std::string boundary;
  };

  int Open(Session& s, std::string& why);  // one request; CamError code
  int FetchSnapshot(std::string& why);     // one picture, delivered; CamError code
  void Run(Session* first);
  void StreamUntilBroken(Session& s, std::string& why);
  void Log(const std::string& text);

  MjpegSettings m_settings;
  PictureFn m_onPicture;
  LogFn m_log;
  HttpRequest m_request;
  bool m_requestValid = false;
  std::string m_target;  // "127.0.0.2:80/video.cgi", for messages

  std::mutex m_controlMutex;  // Connect and Disconnect, one at a time
  Waker m_stop;
  std::thread m_thread;
  std::atomic<bool> m_connected{false};
  std::atomic<uint64_t> m_pictures{0};
  std::atomic<uint64_t> m_reconnects{0};
};

}  // namespace host

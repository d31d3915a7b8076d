// The host's "Web based" module: its MJPEG-over-HTTP client against a small
// loopback camera of the test's own, and the provider table the plug-in uses,
// down to the plug-in's own frame hand-off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/CamError.h"
#include "framework/CommProtocol.h"
#include "framework/NetworkCamera.h"
#include "host/Base64.h"
#include "host/HostProvider.h"
#include "host/MjpegClient.h"

extern "C" {
void SetProtInt(void* context, GetProtIntFunc get, ReleaseProtIntFunc release);
// The second context is the one handed to the callback as its first argument; the last parameter
// is the device.
void SetVideoClbk(VideoClbk fn, void* ctxA, void* ctxB, void* handle);
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- A camera of the test's own: answers each connection with a handler ----

class LoopbackCamera {
 public:
  // index counts connections from 0; request is everything up to the empty line.
  using Handler = std::function<void(LoopbackCamera& cam, int fd, const std::string& request, int index)>;

  // The socket is bound to port 0, so the system picks a free port, and getsockname reads it back.
  // Listening starts before the constructor returns, so a client may connect at once.
  explicit LoopbackCamera(Handler handler) : m_handler(std::move(handler)) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(m_listen, 16);
    socklen_t len = sizeof a;
    getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    // Started in the constructor's body, when the members declared after m_accept, such as the
    // mutex and the lists, already exist for the thread to use.
    m_accept = std::thread([this] { AcceptLoop(); });
  }

  // The order matters: set the flag, wake the threads, join them, then close the sockets. The lock
  // is released before the joins, because the accept loop and the workers take it as well.
  ~LoopbackCamera() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopping = true;
      // Shutting a socket down wakes a worker blocked in recv or send, while its descriptor number
      // stays reserved until the close below.
      for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
    }
    m_cv.notify_all();
    // The accept thread goes first, since it is the one that adds to m_workers and m_fds. After
    // this join both lists can be walked without the lock.
    m_accept.join();
    for (auto& t : m_workers) t.join();
    for (int fd : m_fds) close(fd);
    close(m_listen);
  }

  uint16_t Port() const { return m_port; }
  int Connections() const { return m_connections.load(); }
  // Returns a copy made under the lock, because workers may still be adding requests while a test
  // reads them.
  std::vector<std::string> Requests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }
  // For handlers that hold a connection: true when the camera is being ended.
  bool WaitStop(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Gives false when the time runs out first. The handlers ignore the result and use the wait to
    // keep their connection open for at most d.
    return m_cv.wait_for(lock, d, [this] { return m_stopping; });
  }
  static bool Send(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      // send may take just part of the text, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the client into an error result; otherwise SIGPIPE could end the test process.
      const ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      // The 50 ms limit lets the loop look at m_stopping regularly, so the destructor needs no
      // extra connection to wake it.
      pollfd p{m_listen, POLLIN, 0};
      const int r = poll(&p, 1, 50);
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping) return;
      }
      if (r <= 0) continue;
      const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(m_mutex);
      m_fds.push_back(fd);
      // fetch_add gives the count before the increase, so the first connection gets index 0.
      const int index = m_connections.fetch_add(1);
      m_workers.emplace_back([this, fd, index] { Serve(fd, index); });
    }
  }

  void Serve(int fd, int index) {
    std::string req;
    char buf[1024];
    // Reading ends at the empty line or once 16384 bytes have arrived. A client that closes
    // earlier leaves no request behind and its handler is not called.
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 16384) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      // The request is recorded before the handler answers, so a test that has received a picture
      // also finds the request that led to it.
      m_requests.push_back(req);
    }
    m_handler(*this, fd, req, index);
    // Ends the answer once the handler returns: the client reads to the end and sees the
    // connection closed. The descriptor itself stays open until the destructor.
    shutdown(fd, SHUT_WR);
  }

  Handler m_handler;
  int m_listen = -1;
  uint16_t m_port = 0;
  std::thread m_accept;
  // Guards m_stopping and the three lists. It is mutable so that the const Requests can lock it;
  // m_connections is atomic and is read without it.
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_stopping = false;
  std::vector<int> m_fds;
  std::vector<std::thread> m_workers;
  std::vector<std::string> m_requests;
  std::atomic<int> m_connections{0};
};

// The boundary named here must match the "--pic" lines that Part writes.
const char kStreamHead[] =
    "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=pic\r\nCache-Control: no-cache\r\n\r\n";

// The JPEG start and end markers around a short text: enough to recognise a picture by its number,
// though it is no image that could be decoded.
std::string Picture(int n) { return "\xFF\xD8picture " + std::to_string(n) + "\xFF\xD9"; }

// Content-Length counts the body alone. The line end after it belongs to the multipart framing and
// must not turn up in the delivered bytes.
std::string Part(const std::string& type, const std::string& body) {
  return "--pic\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
         "\r\n";
}

// A port nothing listens on (bound once, then closed).
uint16_t UnusedPort() {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// What a client delivered, safe to read from the test thread.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::pair<std::string, bool>> parts;  // bytes, isMetaData
  std::vector<std::string> log;

  // The returned function keeps a pointer to this object, so a Received must outlive its client.
  // The tests declare it before the client, and it is therefore destroyed after it.
  host::MjpegClient::PictureFn PictureFn() {
    return [this](const uint8_t* d, size_t n, bool meta) {
      std::lock_guard<std::mutex> lock(mutex);
      // The bytes are copied here, so the test does not depend on the client's buffer after the
      // call.
      parts.emplace_back(std::string(reinterpret_cast<const char*>(d), n), meta);
      cv.notify_all();
    };
  }
  host::MjpegClient::LogFn LogFn() {
    return [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mutex);
      log.push_back(t);
      cv.notify_all();
    };
  }
  bool WaitParts(size_t n, std::chrono::milliseconds d = 5000ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, d, [&] { return parts.size() >= n; });
  }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const auto& l : log) all += l + "\n";
    return all;
  }
};

host::MjpegSettings Settings(uint16_t port, const std::string& path = "/video.cgi") {
  host::MjpegSettings s;
  s.address = htonl(INADDR_LOOPBACK);
  s.port = port;
  s.url = "http://127.0.0.1" + path;  // no port in the URL, as the camera models build it
  s.user = "admin";
  // The colon in the password checks that user and password are joined as they are, giving
  // "admin:se:cret" before the Base64 step.
  s.password = "se:cret";
  // Limits of one second and short delays keep the failure and retry tests quick. A test that
  // needs a longer wait raises the value itself.
  s.connectTimeoutMs = 1000;
  s.answerTimeoutMs = 1000;
  s.idleTimeoutMs = 1000;
  s.retryDelayMs = 50;
  s.snapshotIntervalMs = 30;
  return s;
}

// ---- MjpegClient ----

TEST(HostMjpegClient, StreamDeliversEveryPartInOrderWithItsKind) {
  // The parts go out together in one send, so the client has to split them by their lengths. The
  // connection is then held open; otherwise the client would reconnect and receive the same
  // pictures again.
  LoopbackCamera cam([](LoopbackCamera& c, int fd, const std::string&, int) {
    std::string s = kStreamHead;
    for (int i = 0; i < 5; ++i) s += Part("image/jpeg", Picture(i));
    s += Part("application/xml", "<tt:MetaDataStream/>");
    LoopbackCamera::Send(fd, s);
    c.WaitStop(10s);
  });
  Received got;
  host::MjpegClient client(Settings(cam.Port(), "/video.cgi?camera=1"), got.PictureFn(), got.LogFn());
  ASSERT_EQ(client.Connect(), CAMERR_SUCCESSFUL) << got.Log();
  EXPECT_TRUE(client.IsConnected());
  ASSERT_TRUE(got.WaitParts(6));
  {
    std::lock_guard<std::mutex> lock(got.mutex);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got.parts[i], std::make_pair(Picture(i), false));
    EXPECT_EQ(got.parts[5], std::make_pair(std::string("<tt:MetaDataStream/>"), true));
  }
  // Six parts arrived, but the XML part is not counted as a picture.
  EXPECT_EQ(client.PicturesDelivered(), 5u);
  EXPECT_EQ(client.ForceKeyFrame(), 0);
  // The request: path and query of the URL, Basic authorisation of user:password.
  const std::string req = cam.Requests().at(0);
  EXPECT_EQ(req.rfind("GET /video.cgi?camera=1 HTTP/1.0\r\n", 0), 0u) << req;
  EXPECT_NE(req.find("Authorization: Basic " + host::Base64Encode("admin:se:cret") + "\r\n"), std::string::npos);
  // The URL has no port, so the one in the Host line comes from the settings.
  EXPECT_NE(req.find("Host: 127.0.0.1:" + std::to_string(cam.Port()) + "\r\n"), std::string::npos);
  EXPECT_EQ(client.Disconnect(), 0);
  EXPECT_FALSE(client.IsConnected());
}

TEST(HostMjpegClient, ConnectAnswersTheCameraFaultAsAResultCode) {
  struct Case {
    const char* what;
    std::string answer;  // sent after the request; "" closes without a byte
    bool hold;           // keep the connection open afterwards
    int expected;
  };
  // Failures fall into groups: 401 is a login error, another refusal a camera error, an unusable
  // answer a protocol error, and no answer a communication error. The endless head keeps its
  // connection open, so the client must give up because of its size and not because it ended.
  const std::vector<Case> cases = {
      {"wrong password", "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n\r\n", false,
       CAMERR_WRONG_USERNAME_OR_PASSWORD},
      {"not found", "HTTP/1.0 404 Not Found\r\n\r\n", false, CAMERR_CAMERA_ERROR},
      {"no picture stream", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello", false, CAMERR_PROTOCOL_ERROR},
      {"multipart without boundary", "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace\r\n\r\n", false,
       CAMERR_PROTOCOL_ERROR},
      {"garbage", std::string(600, '\x07'), false, CAMERR_PROTOCOL_ERROR},
      {"endless head", "HTTP/1.0 200 OK\r\nX: " + std::string(20000, 'y'), true, CAMERR_PROTOCOL_ERROR},
      {"closed at once", "", false, CAMERR_COMMUNICATION_ERROR},
      {"silence", "", true, CAMERR_COMMUNICATION_ERROR},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Capturing k by reference is fine because the camera is destroyed at the end of each round,
    // before the loop moves on.
    LoopbackCamera cam([&k](LoopbackCamera& c, int fd, const std::string&, int) {
      if (!k.answer.empty()) LoopbackCamera::Send(fd, k.answer);
      if (k.hold) c.WaitStop(10s);
    });
    Received got;
    host::MjpegClient client(Settings(cam.Port()), got.PictureFn(), got.LogFn());
    const auto t0 = Clock::now();
    EXPECT_EQ(client.Connect(), k.expected);
    EXPECT_LT(Clock::now() - t0, 3s);  // bounded by the answer time-out of 1 s
    EXPECT_FALSE(client.IsConnected());
    // Whatever the cause, a failed Connect also leaves a line in the log that names the camera's
    // address.
    EXPECT_NE(got.Log().find("no stream from 127.0.0.1:"), std::string::npos) << got.Log();
  }
}

TEST(HostMjpegClient, RefusesWhatItMustNotOrCannotReach) {
  Received got;
  {
    host::MjpegClient client(Settings(UnusedPort()), got.PictureFn(), got.LogFn());
    EXPECT_EQ(client.Connect(), CAMERR_CONNECTION_REFUSED);
  }
  {
    host::MjpegSettings s = Settings(80);
    // The URL's scheme is what is refused here, which gives a result different from that of a
    // failed connection.
    s.url = "rtsp://127.0.0.1/video.sdp";
    host::MjpegClient client(s, got.PictureFn(), got.LogFn());
    EXPECT_EQ(client.Connect(), CAMERR_INVALID_DATA);
  }
}

TEST(HostMjpegClient, SetToDisconnectCutsABlockedConnectShort) {
  LoopbackCamera cam([](LoopbackCamera& c, int, const std::string&, int) { c.WaitStop(20s); });
  host::MjpegSettings s = Settings(cam.Port());
  // With 15 s to wait for an answer, a return within 5 s must come from SetToDisconnect and not
  // from the time-out.
  s.answerTimeoutMs = 15000;
  Received got;
  host::MjpegClient client(s, got.PictureFn(), got.LogFn());
  std::thread cutter([&] {
    // Gives Connect time to get as far as waiting for the answer, so that the call really
    // interrupts a blocked wait.
    std::this_thread::sleep_for(150ms);
    client.SetToDisconnect();
  });
  const auto t0 = Clock::now();
  EXPECT_EQ(client.Connect(), CAMERR_NOT_CONNECTED);
  EXPECT_LT(Clock::now() - t0, 5s);
  cutter.join();
}

TEST(HostMjpegClient, BrokenStreamIsAskedForAgain) {
  // The first answer breaks after two pictures; the next one streams on.
  LoopbackCamera cam([](LoopbackCamera& c, int fd, const std::string&, int index) {
    std::string s = kStreamHead;
    // The connection index marks the pictures: the first answer holds 0 and 1, the second 10 and
    // 11. So parts[2] being picture 10 shows that the stream went on with the new connection, with
    // nothing lost or repeated.
    for (int i = 0; i < 2; ++i) s += Part("image/jpeg", Picture(index * 10 + i));
    LoopbackCamera::Send(fd, s);
    if (index > 0) c.WaitStop(10s);
  });
  Received got;
  host::MjpegClient client(Settings(cam.Port()), got.PictureFn(), got.LogFn());
  ASSERT_EQ(client.Connect(), 0);
  ASSERT_TRUE(got.WaitParts(4));
  EXPECT_GE(client.Reconnects(), 1u);
  // WaitParts tells that pictures came, not what state the client reports, so the state gets up to
  // one second to settle.
  for (int i = 0; i < 100 && !client.IsConnected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(client.IsConnected());
  {
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(got.parts[1].first, Picture(1));
    EXPECT_EQ(got.parts[2].first, Picture(10));
  }
  const std::string log = got.Log();
  EXPECT_NE(log.find("lost: connection closed by the camera"), std::string::npos) << log;
  EXPECT_NE(log.find("back"), std::string::npos) << log;
  client.Disconnect();
}

TEST(HostMjpegClient, SnapshotModeAsksForOnePictureAfterAnother) {
  LoopbackCamera cam([](LoopbackCamera&, int fd, const std::string&, int index) {
    const std::string body = Picture(index);
    // The third answer has no length: the picture ends with the connection.
    const std::string length = index == 2 ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n";
    LoopbackCamera::Send(fd, "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\n" + length + "\r\n" + body);
  });
  host::MjpegSettings s = Settings(0, "/mjpg/snapshot.cgi?camera=1");
  s.url = "http://127.0.0.1:" + std::to_string(cam.Port()) + "/mjpg/snapshot.cgi?camera=1";
  s.address = 0;  // no address and no port: both from the URL
  s.snapshotMode = true;
  Received got;
  host::MjpegClient client(s, got.PictureFn(), got.LogFn());
  ASSERT_EQ(client.Connect(), 0) << got.Log();
  ASSERT_TRUE(got.WaitParts(4));
  // Disconnect comes before the lock. The picture function takes the same mutex, and a client
  // waiting for it to finish could otherwise block for good.
  client.Disconnect();
  std::lock_guard<std::mutex> lock(got.mutex);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got.parts[i], std::make_pair(Picture(i), false));
  EXPECT_EQ(cam.Requests().at(0).rfind("GET /mjpg/snapshot.cgi?camera=1 HTTP/1.0\r\n", 0), 0u);
}

// ---- The provider table ----

struct FrameSink {
  std::mutex mutex;
  std::condition_variable cv;
  int frames = 0, meta = 0;
  // Starts at a value that no test uses as a channel, so a reported channel 0 can be told from no
  // report.
  unsigned channel = 99;
  void* context = nullptr;
  int codec = 0;
  FrameInfo info{};
  std::vector<std::string> logs;

  // The context given to CreateInstance comes back here and leads to the sink. Metadata and
  // pictures are counted apart, because Wait looks at pictures alone.
  static int Frame(const uint8_t*, int, unsigned channel, uint8_t isMetaData, void* context, int codec) {
    FrameSink* s = static_cast<FrameSink*>(context);
    std::lock_guard<std::mutex> lock(s->mutex);
    (isMetaData ? s->meta : s->frames)++;
    s->channel = channel;
    s->context = context;
    s->codec = codec;
    s->cv.notify_all();
    return 1;
  }
  static int Video(const uint8_t*, int, int, int64_t, int, FrameInfo* info, int channel, void* context) {
    FrameSink* s = static_cast<FrameSink*>(context);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->frames++;
    s->channel = static_cast<unsigned>(channel);
    // The frame details are copied, since the pointer belongs to the caller.
    s->info = *info;
    s->cv.notify_all();
    return 1;
  }
  static int Log(void* ctx, const char* text) {
    FrameSink* s = static_cast<FrameSink*>(ctx);
    std::lock_guard<std::mutex> lock(s->mutex);
    s->logs.emplace_back(text);
    return 1;
  }
  bool Wait(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, 5s, [&] { return frames >= n; });
  }
};

class HostProviderTest : public ::testing::Test {
 protected:
  std::vector<std::string> notices;
  // This mutex and the list above are declared before the provider, so they are destroyed after it
  // and its notice function can use them to the end.
  std::mutex noticeMutex;
  host::HostProvider provider{[this](const std::string& t) {
    std::lock_guard<std::mutex> lock(noticeMutex);
    notices.push_back(t);
  }};
  // Passes on the short limits of Settings, so that modules made through the table also fail and
  // retry quickly.
  void SetUp() override { provider.SetModuleTimings(Settings(0)); }
};

TEST_F(HostProviderTest, OnlyTheWebBasedModuleExists) {
  ProtIntTable* t = host::HostProvider::Get(provider.Context(), "Web based");
  ASSERT_NE(t, nullptr);
  // The table is read as an array of 26 pointers, so an entry left empty is reported by its
  // position.
  void* const* entries = reinterpret_cast<void* const*>(t);
  for (int i = 0; i < 26; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
  // An unknown name gives null and takes no table, so the count of held tables stays at 1 and a
  // single Release brings it to 0. The refused name also produces the one notice checked below.
  EXPECT_EQ(host::HostProvider::Get(provider.Context(), "RTSP"), nullptr);
  EXPECT_EQ(provider.GetCounts().tablesHeld, 1);
  EXPECT_EQ(provider.GetCounts().unknownNames, 1);
  host::HostProvider::Release(provider.Context(), "Web based");
  EXPECT_EQ(provider.GetCounts().tablesHeld, 0);
  std::lock_guard<std::mutex> lock(noticeMutex);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("\"RTSP\""), std::string::npos);
}

TEST_F(HostProviderTest, InstanceCallsItsFrameFunctionWithItsChannelAndContext) {
  LoopbackCamera cam([](LoopbackCamera& c, int fd, const std::string&, int) {
    LoopbackCamera::Send(fd, std::string(kStreamHead) + Part("image/jpeg", Picture(0)) +
                                 Part("application/xml", "<x/>") + Part("image/jpeg", Picture(1)));
    c.WaitStop(10s);
  });
  ProtIntTable* t = host::HostProvider::Get(provider.Context(), "Web based");
  FrameSink sink;
  void* inst = t->CreateInstance(htonl(INADDR_LOOPBACK), 0, "admin", "pw", "http://127.0.0.1/video.cgi", cam.Port(), 0,
                                 &FrameSink::Frame, 3, &sink);
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(t->SetErrorLogClbk(inst, &FrameSink::Log, &sink), 0);
  EXPECT_EQ(t->IsConnected(inst), 0);
  EXPECT_EQ(t->Connect(inst), 0);
  EXPECT_EQ(t->IsConnected(inst), 1);
  // Waits for two pictures. The XML part lies between them in the stream, so it has been counted
  // by the time the second picture arrives.
  ASSERT_TRUE(sink.Wait(2));
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.meta, 1);
    EXPECT_EQ(sink.channel, 3u);
    EXPECT_EQ(sink.context, &sink);
    EXPECT_EQ(sink.codec, 8);
  }
  EXPECT_EQ(t->ForceKeyFrame(inst), 0);
  EXPECT_EQ(t->SetToDisconnect(inst), 0);
  EXPECT_EQ(t->Disconnect(inst), 0);
  EXPECT_EQ(t->IsConnected(inst), 0);
  // Disconnect ends the stream but keeps the instance; DestroyInstance is what removes it from the
  // count.
  EXPECT_EQ(provider.GetCounts().instancesLive, 1);
  EXPECT_EQ(t->DestroyInstance(inst), 0);
  EXPECT_EQ(provider.GetCounts().instancesLive, 0);
  // A handle that is no longer (or never was) an instance is refused, not followed.
  EXPECT_EQ(t->Connect(inst), CAMERR_INVALID_DATA);
  EXPECT_EQ(t->IsConnected(nullptr), 0);
  host::HostProvider::Release(provider.Context(), "Web based");
}

TEST_F(HostProviderTest, WithoutFrameFunctionPicturesGoToTheVideoFunction) {
  // The snapshot form: no frame function, pictures through the registered video function.
  LoopbackCamera cam([](LoopbackCamera&, int fd, const std::string&, int index) {
    const std::string body = Picture(index);
    LoopbackCamera::Send(fd, "HTTP/1.0 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  ProtIntTable* t = host::HostProvider::Get(provider.Context(), "Web based");
  FrameSink sink;
  void* inst = t->CreateInstance(htonl(INADDR_LOOPBACK), 0, "", "", "http://127.0.0.1/mjpg/snapshot.cgi?camera=0",
                                 cam.Port(), 1, nullptr, 0, nullptr);
  // Registered before Connect, so the first picture already has somewhere to go.
  t->SetVideoClbk(inst, &FrameSink::Video, &sink);
  ASSERT_EQ(t->Connect(inst), 0);
  ASSERT_TRUE(sink.Wait(2));
  {
    std::lock_guard<std::mutex> lock(sink.mutex);
    EXPECT_EQ(sink.info.codec, 8);
    EXPECT_EQ(sink.info.keyFrame, -1);  // left to the plug-in
    EXPECT_EQ(sink.channel, 0u);
  }
  EXPECT_EQ(cam.Requests().at(0).find("Authorization"), std::string::npos);  // no user: no header
  // The instance is destroyed without a Disconnect while it is still fetching pictures, so the
  // sink and the camera must still exist at this point.
  t->DestroyInstance(inst);
  host::HostProvider::Release(provider.Context(), "Web based");
}

TEST_F(HostProviderTest, FailedConnectIsToldThroughTheErrorLogFunction) {
  ProtIntTable* t = host::HostProvider::Get(provider.Context(), "Web based");
  FrameSink sink;
  void* inst = t->CreateInstance(htonl(INADDR_LOOPBACK), 0, "u", "p", "http://127.0.0.1/video.cgi", UnusedPort(), 0,
                                 &FrameSink::Frame, 0, &sink);
  t->SetErrorLogClbk(inst, &FrameSink::Log, &sink);
  EXPECT_EQ(t->Connect(inst), CAMERR_CONNECTION_REFUSED);
  // Destroying the instance first means the log is complete when its lines are counted: one failed
  // Connect gives exactly one line.
  t->DestroyInstance(inst);
  host::HostProvider::Release(provider.Context(), "Web based");
  std::lock_guard<std::mutex> lock(sink.mutex);
  ASSERT_EQ(sink.logs.size(), 1u);
  EXPECT_NE(sink.logs[0].find("refused"), std::string::npos) << sink.logs[0];
}

// The plug-in's own protocol wrapper and frame hand-off over this provider: a
// picture from the loopback camera reaches the device's video callback.
struct HostSide {
  std::mutex mutex;
  std::condition_variable cv;
  int frames = 0;
  FrameInfo info{};
  // The sink is passed as ctxB, the first parameter here, and not as the last pointer, which stays
  // unused.
  static int Video(void* ctxB, const uint8_t*, int, int, int64_t, FrameInfo* info, int, void*) {
    auto* h = static_cast<HostSide*>(ctxB);
    std::lock_guard<std::mutex> lock(h->mutex);
    h->frames++;
    h->info = *info;
    h->cv.notify_all();
    return 1;
  }
};

TEST_F(HostProviderTest, PluginWrapperStreamsThroughThisProvider) {
  LoopbackCamera cam([](LoopbackCamera& c, int fd, const std::string&, int) {
    std::string s = kStreamHead;
    for (int i = 0; i < 3; ++i) s += Part("image/jpeg", Picture(i));
    LoopbackCamera::Send(fd, s);
    c.WaitStop(10s);
  });
  // The wrapper finds its module through the functions installed here, so this must come before
  // the first Create.
  SetProtInt(provider.Context(), &host::HostProvider::Get, &host::HostProvider::Release);
  auto* dev = new CNetworkCamera(1, "admin", "pw", 80, "127.0.0.1");
  HostSide hs;
  SetVideoClbk(&HostSide::Video, nullptr, &hs, dev);
  dev->SetCodec(CODEC_JPEG, 0);
  {
    // The device is the context of OnWebFrame, which passes each picture on to the device's video
    // callback. The block ends the wrapper before the counts are read, so both the table and the
    // instance must have been given back by then.
    std::unique_ptr<CVQ_CommProtWrap> wrap(CVQ_CommProtWrap::Create(
        "Web based", htonl(INADDR_LOOPBACK), 0, "admin", "pw", "http://127.0.0.1/video.cgi", cam.Port(), 0,
        &CNetworkCamera::OnWebFrame, 0, dev));
    ASSERT_NE(wrap, nullptr);
    EXPECT_EQ(CVQ_CommProtWrap::Create("RTSP", htonl(INADDR_LOOPBACK), 0, "", "", "rtsp://127.0.0.1/x", 554, 0,
                                       nullptr, 1, nullptr),
              nullptr);
    ASSERT_EQ(wrap->Connect(), 0);
    std::unique_lock<std::mutex> lock(hs.mutex);
    ASSERT_TRUE(hs.cv.wait_for(lock, 5s, [&] { return hs.frames >= 3; }));
    EXPECT_EQ(hs.info.codec, CODEC_JPEG);
    // The video callback locks the same mutex on the streaming side. Holding it during Disconnect
    // could leave both sides waiting for each other.
    lock.unlock();
    EXPECT_EQ(wrap->Disconnect(), 0);
  }
  const host::HostProvider::Counts c = provider.GetCounts();
  EXPECT_EQ(c.tablesHeld, 0);
  EXPECT_EQ(c.instancesLive, 0);
  EXPECT_EQ(c.unknownNames, 1);
  // Deleted after the wrapper is gone, because the wrapper's frames arrive with this device as
  // their context.
  delete dev;
  // The installed functions outlive this test, while the provider ends with the fixture. Clearing
  // them keeps later code from using a context that no longer exists.
  SetProtInt(nullptr, nullptr, nullptr);
}

}  // namespace

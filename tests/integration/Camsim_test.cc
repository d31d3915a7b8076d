// The camera simulator answers like an Evolution-family camera: checked over
// plain sockets against the built bin/camsim.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/MetadataMessages.h"
#include "tests/support/CamsimProcess.h"

namespace {

using testsupport::CamsimProcess;
using Clock = std::chrono::steady_clock;

// Built on the steady clock, so setting the system time during a test moves no deadline. Part
// milliseconds are cut off: 399.9 ms counts as 399.
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Packs three bytes into 24 bits and writes them as four 6-bit indexes into k. "u:p" is 75 3A 70
// in hex, which splits into 29, 19, 41, 48 and gives "dTpw".
std::string Base64(const std::string& in) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The bound is written as i + 2 < size because size() - 2 would wrap to a huge number for inputs
  // shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter for bytes from 0x80 up: a signed char would be sign-extended and set all
    // the higher bits of v.
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // One byte left fills two characters and takes two '='; two bytes left fill three and take one.
  // With a length divisible by three neither branch runs.
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// The request exactly as the driver's HTTP/1.0 client builds it.
std::string DriverRequest(const std::string& path, const std::string& user, const std::string& password,
                          const std::string& host) {
  std::string r = "GET " + path + " HTTP/1.0\r\n";
  // An empty user leaves the whole line out, whatever the password is. Tests use this to send a
  // request without credentials.
  if (!user.empty()) r += "Authorization: Basic " + Base64(user + ":" + password) + "\r\n";
  // StrictRequestFault compares these lines one by one, so their order and spelling must stay
  // equal to its lists. The Host line gets the bare address, even when the connection goes to
  // another port than 80.
  r += "Accept-Language: en\r\nAccept-Encoding: gzip, deflate\r\nCache-Control: no-cache\r\n"
       "Proxy-Connection: Keep-Alive\r\n"
       "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows NT; DigExt; DTS Agent;)\r\n"
       "Host: " + host + "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Accept: image/gif, image/x-bitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
       "application/vnd.ms-excel, application/msword, application/x-comet, */*\r\n\r\n";
  return r;
}

// A plain client connection to one camsim endpoint.
class Client {
 public:
  Client(const std::string& address, uint16_t port) {
    // Close-on-exec keeps a program started later from inheriting the socket and holding the
    // connection open after this client has closed it.
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    // A failed connect ends in the same state as a failed socket(), m_fd = -1, so Ok() covers both
    // and the destructor has nothing left to close.
    if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(m_fd);
      m_fd = -1;
    }
  }
  ~Client() {
    if (m_fd >= 0) close(m_fd);
  }
  bool Ok() const { return m_fd >= 0; }
  // MSG_NOSIGNAL turns a write to a closed connection into an error result; without it SIGPIPE
  // would end the whole test program. A partly sent request also counts as failure.
  bool Send(const std::string& s) { return send(m_fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size()); }

  // Reads until the peer closes or resets, or ms pass, or until more than limit
  // bytes are held; appends to data.
  void ReadFor(int ms, size_t limit = SIZE_MAX) {
    const auto start = Clock::now();
    // The test is <= so that reading goes on when exactly limit bytes are held. A peer that sends
    // one byte too many is then noticed in data.size().
    while (!closed && data.size() <= limit) {
      // The time left is worked out anew in each round, so many small arrivals cannot stretch the
      // call beyond ms.
      const int64_t left = ms - MsSince(start);
      if (left <= 0) return;
      pollfd p{m_fd, POLLIN, 0};
      // Covers both a poll time-out and an interrupted poll; the loop then checks the clock again.
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[65536];
      const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n > 0) {
        // data joins everything received, while pieces keeps the result of each recv apart, so a
        // test can also check how the bytes were spread over time.
        data.append(buf, static_cast<size_t>(n));
        pieces.emplace_back(buf, static_cast<size_t>(n));
      } else {
        // Zero bytes means an orderly close and a negative result an error. Both end reading for
        // good, but only ECONNRESET sets reset, which lets tests tell a RST from a normal close.
        closed = true;
        reset = n < 0 && errno == ECONNRESET;
      }
    }
  }
  // Reads until data holds text (or ms pass); true when found.
  bool ReadUntil(const std::string& text, int ms) {
    // Reads in slices of 20 ms and searches the whole of data after each, so text that arrives
    // split over two reads is still found. The call can overrun ms by about one slice.
    const auto start = Clock::now();
    while (data.find(text) == std::string::npos && !closed && MsSince(start) < ms) ReadFor(20);
    // Searched once more because the loop also ends on a close or on time, and the last slice may
    // have brought the text.
    return data.find(text) != std::string::npos;
  }

  // Grows over successive ReadFor and ReadUntil calls and is not cleared between them.
  std::string data;
  std::vector<std::string> pieces;
  bool closed = false;
  bool reset = false;

 private:
  int m_fd = -1;
};

// One request, the whole answer (until close, at most ms).
std::string Fetch(const std::string& address, uint16_t port, const std::string& request, int ms = 3000) {
  // The placeholder text matches no expected answer, so a failed connection shows up by name in
  // the failure output. When ms pass before the peer closes, the part received so far is returned
  // and the caller is not told.
  Client c(address, port);
  if (!c.Ok() || !c.Send(request)) return "(no connection)";
  c.ReadFor(ms);
  return c.data;
}

std::vector<std::string> Args(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

// Splits a multipart/x-mixed-replace body into the bodies of its parts, using
// each part's Content-Length. Stops at the first incomplete part.
std::vector<std::pair<std::string, std::string>> MultipartParts(const std::string& data, const std::string& boundary) {
  std::vector<std::pair<std::string, std::string>> parts;  // (content type, body)
  // The first blank line ends the HTTP header; the parts start right behind it.
  size_t pos = data.find("\r\n\r\n");
  if (pos == std::string::npos) return parts;
  pos += 4;
  for (;;) {
    // The 4 extra characters are the leading "--" and the trailing CR LF. pos may equal
    // data.size() here, which compare accepts as an empty rest, but the length check further down
    // keeps it from going past the end.
    if (data.compare(pos, boundary.size() + 4, "--" + boundary + "\r\n") != 0) break;
    const size_t headEnd = data.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    const std::string head = data.substr(pos, headEnd - pos);
    const size_t ct = head.find("Content-Type: ");
    const size_t cl = head.find("Content-Length: ");
    if (ct == std::string::npos || cl == std::string::npos) break;
    // 14 is the length of "Content-Type: ". If this is the last line of the part's header, head
    // holds no CR LF after it; find then gives npos and the huge count makes substr take the rest
    // of head.
    const std::string type = head.substr(ct + 14, head.find("\r\n", ct) - ct - 14);
    // stoul stops at the first character that is no digit, so the CR behind the number does no
    // harm.
    const size_t length = std::stoul(head.substr(cl + 16));
    const size_t bodyStart = headEnd + 4;
    // The 2 stands for the CR LF after the body. A part counts as complete only when these two
    // bytes have arrived as well.
    if (bodyStart + length + 2 > data.size()) break;
    parts.emplace_back(type, data.substr(bodyStart, length));
    // The part is already stored at this point: wrong bytes behind a body end the walk but do not
    // discard that body.
    if (data.compare(bodyStart + length, 2, "\r\n") != 0) break;
    pos = bodyStart + length + 2;
  }
  return parts;
}

// Cuts at the first blank line. An answer without one gives the empty string, the same as an
// answer with an empty body.
std::string Body(const std::string& answer) {
  const size_t e = answer.find("\r\n\r\n");
  return e == std::string::npos ? "" : answer.substr(e + 4);
}

// camsim ends with status 0 on SIGTERM; a sanitizer report inside it would not.
void ExpectCleanExit(CamsimProcess& camsim) {
  // A simulator that never came up has already failed every test through SetUp, so its end is not
  // reported a second time.
  if (!camsim.Ready()) return;
  const int status = camsim.Stop();
  // WIFEXITED has to come first, since WEXITSTATUS means nothing for a process that a signal
  // ended. The log is printed to show why the status is not 0.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << camsim.Log();
}

constexpr char kCam1[] = "127.0.8.2";
constexpr char kCam2[] = "127.0.8.3";

// Two cameras of different models and credentials in one camsim.
class CamsimTwoCameras : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // One process serves the whole suite. Options ahead of the first --camera hold for both
    // cameras unless a camera sets its own, as the second does with --size. Port 0 lets the system
    // choose a free port, which Port() looks up by address.
    s_camsim = new CamsimProcess(Args({"--no-port80", "--size", "320x240", "--fps", "20",
                                       "--camera", "127.0.8.2:0", "--model", "EVO-05LXD", "--name", "Lobby",
                                       "--mac", "00:11:22:33:44:AA", "--firmware", "5.1.0",
                                       "--user", "admin", "--password", "pass1", "--motion", "on:0.4,off:0.4",
                                       "--camera", "127.0.8.3:0", "--model", "EVO-12N", "--name", "Yard",
                                       "--user", "root", "--password", "pass2", "--size", "176x144",
                                       "--input", "high:0.6,low:0.6", "--motion", "on"}));
  }
  static void TearDownTestSuite() {
    // The exit check needs the live object for its status and log, so it comes before the delete.
    ExpectCleanExit(*s_camsim);
    delete s_camsim;
    s_camsim = nullptr;
  }
  // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a simulator that
  // is not there.
  void SetUp() override { ASSERT_TRUE(s_camsim->Ready()) << s_camsim->Error(); }
  static uint16_t Port(const char* address) { return s_camsim->Port(address); }
  static std::string Get(const char* address, const std::string& path, const std::string& user,
                         const std::string& password, int ms = 3000) {
    return Fetch(address, Port(address), DriverRequest(path, user, password, address), ms);
  }
  // Static because gtest builds a new fixture object for every test, while the process has to
  // outlive them all.
  static CamsimProcess* s_camsim;
};
CamsimProcess* CamsimTwoCameras::s_camsim = nullptr;

const char kIdentityPath[] = "/admin/getparam.cgi?cameraname&macaddress&softwareversion&hwmodel";

TEST_F(CamsimTwoCameras, IdentityAnswersInKeyValueFormPerCamera) {
  const std::string body1 =
      "cameraname=Lobby\nmacaddress=00:11:22:33:44:AA\nsoftwareversion=5.1.0\nhwmodel=EVO-05LXD\n";
  const std::string answer1 = Get(kCam1, kIdentityPath, "admin", "pass1");
  // Compares the complete answer, which also fixes the order of the header lines and rules out
  // additional ones.
  EXPECT_EQ(answer1, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(body1.size()) + "\r\n\r\n" + body1);
  EXPECT_LT(answer1.size(), 500u) << "the driver reads the identity answer into 500 bytes";

  const std::string answer2 = Get(kCam2, kIdentityPath, "root", "pass2");
  // This camera has no --mac and no --firmware, so the defaults are expected. The default MAC ends
  // in 00:08:03, the last three numbers of its address 127.0.8.3.
  EXPECT_NE(answer2.find("\r\n\r\ncameraname=Yard\nmacaddress=02:CA:50:00:08:03\nsoftwareversion=3.2.1-camsim\n"
                         "hwmodel=EVO-12N\n"),
            std::string::npos)
      << answer2;
  // Keys come in the order asked; unknown keys are left out.
  EXPECT_EQ(Body(Get(kCam2, "/admin/getparam.cgi?hwmodel&nosuchkey&cameraname", "root", "pass2")),
            "hwmodel=EVO-12N\ncameraname=Yard\n");
}

TEST_F(CamsimTwoCameras, CredentialsOfEveryRequestAreChecked) {
  // The length 19 is the 18 characters of "401 Not Authorized" plus the line feed.
  const std::string denied =
      "HTTP/1.0 401 Not Authorized\r\nWWW-Authenticate: Basic realm=\"camsim\"\r\nContent-Type: text/plain\r\n"
      "Content-Length: 19\r\n\r\n401 Not Authorized\n";
  struct Case {
    const char* what;
    const char* address;
    std::string path, user, password;
    // Selects which of the two complete answers the request must get: the "OK" text or denied.
    bool allowed;
  } cases[] = {
      {"wrong password", kCam1, kIdentityPath, "admin", "wrong", false},
      {"other camera's credentials", kCam1, kIdentityPath, "root", "pass2", false},
      {"no credentials", kCam1, kIdentityPath, "", "", false},
      {"motion poll, wrong password", kCam1, "/io/motiondata.cgi", "admin", "x", false},
      {"input poll, wrong password", kCam2, "/io/input.cgi?timeout=10000", "root", "x", false},
      {"video, wrong password", kCam2, "/video.cgi", "root", "x", false},
      {"analytics switch, wrong password", kCam1, "/analytics/setanalyticsconfig.cgi?motionmode=2", "a", "b", false},
      // The driver sends its two analytics requests without credentials.
      {"analytics switch, no credentials", kCam1, "/analytics/setanalyticsconfig.cgi?motionmode=2", "", "", true},
      {"metadata switch, no credentials", kCam2, "/admin/motionmetadata.cgi?AddMetadata=Fisheye2", "", "", true},
      {"metadata switch, good credentials", kCam2, "/admin/motionmetadata.cgi?AddMetadata=Fisheye1", "root", "pass2", true},
  };
  for (const auto& c : cases) {
    // The 1500 ms also bound the failure case: if a poll or video request with a wrong password
    // were let through, its open answer would be cut off here and then differ from denied.
    const std::string answer = Get(c.address, c.path, c.user, c.password, 1500);
    if (c.allowed)
      EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\n\r\nOK\n") << c.what;
    else
      EXPECT_EQ(answer, denied) << c.what;
  }
}

TEST_F(CamsimTwoCameras, MjpegStreamPartsAreJpegPicturesOfTheConfiguredSize) {
  struct {
    const char* address;
    const char* user;
    const char* password;
    int width, height;
  } cams[] = {{kCam1, "admin", "pass1", 320, 240}, {kCam2, "root", "pass2", 176, 144}};
  // One decompressor serves the pictures of both cameras and is released after the loop.
  tjhandle tj = tjInitDecompress();
  ASSERT_NE(tj, nullptr);
  for (const auto& cam : cams) {
    Client c(cam.address, Port(cam.address));
    ASSERT_TRUE(c.Ok());
    ASSERT_TRUE(c.Send(DriverRequest("/video.cgi", cam.user, cam.password, cam.address)));
    const auto start = Clock::now();
    std::vector<std::pair<std::string, std::string>> parts;
    // MultipartParts keeps no state, so the whole buffer is split again after every 50 ms. At 20
    // frames a second six parts take about 0.3 s; the 5 s are only a limit for slow machines.
    while (parts.size() < 6 && MsSince(start) < 5000) {
      c.ReadFor(50);
      parts = MultipartParts(c.data, "camsimframe");
    }
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the stream.
    ASSERT_EQ(c.data.rfind("HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=camsimframe\r\n", 0), 0u)
        << c.data.substr(0, 200);
    ASSERT_GE(parts.size(), 6u);
    for (const auto& [type, jpeg] : parts) {
      EXPECT_EQ(type, "image/jpeg");
      int w = 0, h = 0, sub = 0, cs = 0;
      // Reads only the JPEG header, which yields the size needed for the buffer below; the full
      // decode follows separately.
      ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                    static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &cs),
                0)
          << tjGetErrorStr2(tj);
      EXPECT_EQ(w, cam.width);
      EXPECT_EQ(h, cam.height);
      // Three bytes per pixel with no gap between rows, matching the pitch of 0 passed to
      // tjDecompress2. For 320x240 that is 230400 bytes.
      std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
      EXPECT_EQ(tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                              static_cast<unsigned long>(jpeg.size()), rgb.data(), w, 0, h, TJPF_RGB, 0),
                0)
          << "a whole picture decodes";
    }
    EXPECT_NE(parts[0].second, parts[1].second) << "the pattern moves";
  }
  tjDestroy(tj);
}

TEST_F(CamsimTwoCameras, MotionAnswerStaysOpenAndTogglesWithTheSchedule) {
  Client c(kCam1, Port(kCam1));
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Send(DriverRequest("/io/motiondata.cgi", "admin", "pass1", kCam1)));
  // 1.5 s span three or four changes, so with the state sent at the start four or five lines are
  // due. The test asks for only three, which leaves room for delays.
  c.ReadFor(1500);  // the schedule changes every 0.4 s
  EXPECT_FALSE(c.closed);
  ASSERT_EQ(c.data.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << c.data;
  const std::string body = Body(c.data);
  std::vector<std::string> states;
  // Each entry is 9 characters: "alarm=", one digit and CR LF. Taking the line end along lets the
  // check below also catch a wrong or missing one. The step of 6 moves past the match just found.
  for (size_t pos = 0; (pos = body.find("alarm=", pos)) != std::string::npos; pos += 6)
    states.push_back(body.substr(pos, 9));
  ASSERT_GE(states.size(), 3u) << body;
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_TRUE(states[i] == "alarm=1\r\n" || states[i] == "alarm=0\r\n") << states[i];
    if (i > 0) {
      EXPECT_NE(states[i], states[i - 1]) << "a piece goes out only when the state changes";
    }
  }
  // The first piece carries the header and the current state together.
  EXPECT_NE(c.pieces[0].find("\r\n\r\nalarm="), std::string::npos);
}

TEST_F(CamsimTwoCameras, InputLongPollAnswersNewStatesAtOnceAndWaitsForChanges) {
  // The request allows 10 s but the client gives up after 5 s, so an answer that never comes shows
  // up as an empty body. tookMs includes connecting and reading until the close.
  auto poll = [&](int64_t& tookMs) {
    const auto start = Clock::now();
    const std::string a = Get(kCam2, "/io/input.cgi?timeout=10000", "root", "pass2", 5000);
    tookMs = MsSince(start);
    return Body(a);
  };
  int64_t took1 = 0, took2 = 0;
  const std::string first = poll(took1);
  ASSERT_TRUE(first == "state0:H\r\n" || first == "state0:L\r\n") << first;
  EXPECT_LT(took1, 400) << "a state not answered yet goes out at once";
  // Each poll opens a new connection, so the camera has to remember the last answered state across
  // connections. The input changes every 0.6 s, hence the limit of 1.5 s below.
  const std::string second = poll(took2);
  EXPECT_NE(second, first) << "the same state waits for the change";
  EXPECT_TRUE(second == "state0:H\r\n" || second == "state0:L\r\n") << second;
  EXPECT_LT(took2, 1500);

  // Run-time override, then a short time-out on an unchanged state.
  EXPECT_NE(Get(kCam2, "/camsim/set?input=unavailable", "root", "pass2").find("\r\n\r\nOK\n"), std::string::npos);
  int64_t took3 = 0, took4 = 0;
  // The override counts as a state not answered yet and is fetched here first. Only then does the
  // next request see an unchanged state and wait for its time-out.
  EXPECT_EQ(poll(took3), "IO data unavailable\r\n");
  const auto start = Clock::now();
  EXPECT_EQ(Body(Get(kCam2, "/io/input.cgi?timeout=300", "root", "pass2")), "IO data unavailable\r\n");
  took4 = MsSince(start);
  // 50 ms less than the 300 ms asked for, to allow for rounding and timer differences between the
  // two processes.
  EXPECT_GE(took4, 250) << "held until the request's time-out";
  EXPECT_LT(took4, 2000);
  // The simulator is shared by the suite, so the override is taken back for tests that run later.
  Get(kCam2, "/camsim/set?input=auto", "root", "pass2");
}

TEST_F(CamsimTwoCameras, MetadataStreamCarriesAnalyticsMessagesWhileMotionIsOn) {
  Client c(kCam2, Port(kCam2));  // camera 2: motion always on
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Send(DriverRequest("/camsim/metadata.cgi", "root", "pass2", kCam2)));
  c.ReadFor(800);
  const auto parts = MultipartParts(c.data, "camsimmeta");
  ASSERT_GE(parts.size(), 1u) << c.data.substr(0, 300);
  const std::string& m = parts[0].second;
  EXPECT_EQ(parts[0].first, "application/xml");
  // Compares the tail of the message from its length minus that of the end text, so nothing may
  // follow the closing text within a part.
  EXPECT_EQ(m.compare(m.size() - std::strlen(camsim::kMetadataMessageEnd), std::string::npos,
                      camsim::kMetadataMessageEnd),
            0);
  // The three positions are compared to check order as well as presence: the notification opens
  // first, then comes the level, then the box.
  const size_t note = m.find("<wsnt:NotificationMessage>");
  const size_t level = m.find("Histogram=\"");
  const size_t box = m.find("<oncam:BoundingBox left=\"");
  EXPECT_NE(note, std::string::npos);
  EXPECT_GT(level, note);
  EXPECT_GT(box, level);
  // 11 is the length of the searched text including the opening quote; stod stops by itself at the
  // closing quote.
  EXPECT_GT(std::stod(m.substr(level + 11)), 0.0);

  // The header builds the same shape for tests that feed messages themselves.
  const std::string built = camsim::MetadataMessage(0.3, {{0.1, 0.2, 0.25, 0.5}});
  // The search text includes both quotes, so the number has to be written as 0.3 and not, for
  // example, as 0.300000.
  EXPECT_NE(built.find("Histogram=\"0.3\""), std::string::npos);
  EXPECT_NE(built.find("<oncam:BoundingBox left=\"0.1\" top=\"0.2\" right=\"0.25\" bottom=\"0.5\"/>"), std::string::npos);
  // The search is case-sensitive, so only a lower-case first letter passes here.
  EXPECT_NE(camsim::MetadataMessage(0.5, {}, camsim::HistogramSpelling::Lower).find("histogram=\"0.5\""),
            std::string::npos);
}

// Faults, one per path; "*1" makes a fault hit the first request only.
class CamsimFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Each fault is written kind@path, with an optional count. "/analytics/" also catches the
    // longer paths below it. The two counted faults sit on paths that only the counting test
    // requests, so the order of the tests does not matter.
    s_camsim = new CamsimProcess(Args({"--no-port80", "--camera", "127.0.8.4:0", "--user", "u", "--password", "p",
                                       "--slow-ms", "30", "--oversize-bytes", "4194304", "--garbage-bytes", "777",
                                       "--fault", "silence@/io/motiondata.cgi", "--fault", "reset@/video.cgi",
                                       "--fault", "slow@/io/input.cgi", "--fault", "garbage@/mjpg/snapshot.cgi",
                                       "--fault", "oversize@/admin/motionmetadata.cgi", "--fault", "close@/camsim/set",
                                       "--fault", "deny@/analytics/*1", "--fault", "reset@/admin/getparam.cgi*1"}));
  }
  static void TearDownTestSuite() {
    ExpectCleanExit(*s_camsim);
    delete s_camsim;
    s_camsim = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(s_camsim->Ready()) << s_camsim->Error(); }
  // Returns an owning pointer that the callers put into a unique_ptr. It uses EXPECT_TRUE because
  // gtest's ASSERT macros work only in functions that return void.
  static Client* Open(const std::string& path) {
    auto* c = new Client("127.0.8.4", s_camsim->Port("127.0.8.4"));
    EXPECT_TRUE(c->Ok());
    c->Send(DriverRequest(path, "u", "p", "127.0.8.4"));
    return c;
  }
  static CamsimProcess* s_camsim;
};
CamsimProcess* CamsimFaults::s_camsim = nullptr;

TEST_F(CamsimFaults, EachFaultMisbehavesAsNamed) {
  {  // silence: the connection stays open and nothing comes
    std::unique_ptr<Client> c(Open("/io/motiondata.cgi"));
    c->ReadFor(600);
    EXPECT_TRUE(c->data.empty());
    EXPECT_FALSE(c->closed);
  }
  {  // reset: part of the answer, then RST
    std::unique_ptr<Client> c(Open("/video.cgi"));
    c->ReadFor(2000);
    EXPECT_TRUE(c->closed);
    EXPECT_TRUE(c->reset);
    EXPECT_FALSE(c->data.empty());
    EXPECT_EQ(c->data.rfind("HTTP/1.0 200", 0), 0u);
    // FF D9 is the JPEG end-of-image marker. Its absence shows that the reset came in the middle
    // of the first picture.
    EXPECT_EQ(c->data.find("\xff\xd9"), std::string::npos) << "the first picture is cut before its end";
  }
  {  // slow: one byte at a time
    std::unique_ptr<Client> c(Open("/io/input.cgi?timeout=10000"));
    const auto start = Clock::now();
    while (c->data.size() < 10 && MsSince(start) < 3000) c->ReadFor(10);
    // Ten bytes have nine gaps of 30 ms between them, 270 ms in all; one gap is taken off as
    // tolerance, so at least 240 ms are required.
    EXPECT_GE(MsSince(start), 9 * 30 - 30);
    EXPECT_EQ(c->data.substr(0, 10), "HTTP/1.0 2");
    // Holds because the 30 ms pause is far longer than the reader needs to fetch a byte, so two
    // bytes do not pile up in one recv.
    for (const auto& piece : c->pieces) EXPECT_EQ(piece.size(), 1u);
  }
  {  // garbage: random bytes of the set length, then close
    std::unique_ptr<Client> c(Open("/mjpg/snapshot.cgi"));
    c->ReadFor(2000);
    EXPECT_TRUE(c->closed);
    EXPECT_EQ(c->data.size(), 777u);
    EXPECT_NE(c->data.rfind("HTTP/", 0), 0u);
  }
  {  // oversize: a whole, well-formed answer of 4 MiB
    std::unique_ptr<Client> c(Open("/admin/motionmetadata.cgi?AddMetadata=Fisheye1"));
    // With exactly 4194304 bytes held, ReadFor keeps reading until the close or the 5 s limit, so
    // surplus bytes would break the size check.
    c->ReadFor(5000, 4194304);
    c->ReadFor(200);
    // The set size covers the entire answer, header included, so the body is smaller; the
    // Content-Length check therefore uses the body's real size.
    EXPECT_EQ(c->data.size(), 4194304u);
    const std::string body = Body(c->data);
    EXPECT_NE(c->data.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
    // The normal answer text is still at the front, and the rest of the body is filler behind it.
    EXPECT_EQ(body.rfind("OK\n", 0), 0u);
  }
  {  // close: no byte at all
    std::unique_ptr<Client> c(Open("/camsim/set?motion=on"));
    c->ReadFor(2000);
    EXPECT_TRUE(c->closed);
    EXPECT_TRUE(c->data.empty());
  }
}

TEST_F(CamsimFaults, CountedFaultHitsOnlyTheFirstRequests) {
  std::unique_ptr<Client> first(Open("/admin/getparam.cgi?hwmodel"));
  first->ReadFor(2000);
  EXPECT_TRUE(first->reset);
  std::unique_ptr<Client> second(Open("/admin/getparam.cgi?hwmodel"));
  second->ReadFor(2000);
  // No --model is given for this simulator, so the default model is expected.
  EXPECT_EQ(Body(second->data), "hwmodel=EVO-05LXD\n");

  std::unique_ptr<Client> deny(Open("/analytics/setanalyticsconfig.cgi?motionmode=2"));
  deny->ReadFor(2000);
  EXPECT_EQ(deny->data.rfind("HTTP/1.0 401 Not Authorized\r\n", 0), 0u) << "deny answers 401 despite good credentials";
  std::unique_ptr<Client> after(Open("/analytics/setanalyticsconfig.cgi?motionmode=2"));
  after->ReadFor(2000);
  EXPECT_EQ(Body(after->data), "OK\n");
}

// Options that make camsim as particular as a real camera.
class CamsimLikeACamera : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_camsim = new CamsimProcess(Args({"--no-port80", "--user", "u", "--password", "p", "--model", "EVO-12N",
                                       "--camera", "127.0.8.6:0", "--strict", "--identity-crlf", "--input-hold",
                                       "--input", "low", "--fault", "close@/admin/reboot.cgi*1",
                                       "--camera", "127.0.8.7:0", "--no-content-length"}));
  }
  static void TearDownTestSuite() {
    ExpectCleanExit(*s_camsim);
    delete s_camsim;
    s_camsim = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(s_camsim->Ready()) << s_camsim->Error(); }
  static std::string Send(const char* address, const std::string& request, int ms = 2000) {
    return Fetch(address, s_camsim->Port(address), request, ms);
  }
  static CamsimProcess* s_camsim;
};
CamsimProcess* CamsimLikeACamera::s_camsim = nullptr;

// Changes only the first match. When from does not occur, the text comes back unchanged, so a
// mistyped pattern in a case that expects 400 would send the exact request and make that case
// fail.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST_F(CamsimLikeACamera, StrictCameraTakesOnlyTheDriversExactRequest) {
  const char* cam = "127.0.8.6";
  const std::string path = "/admin/getparam.cgi?hwmodel";
  // The base for the cases below, which are mostly built by changing one thing in it, so a wrong
  // status points at that one rule.
  const std::string exact = DriverRequest(path, "u", "p", cam);
  struct Case {
    const char* what;
    std::string request;
    int code;
  };
  const Case cases[] = {
      {"the driver's request", exact, 200},
      {"no credentials (an empty user name)", DriverRequest("/analytics/setanalyticsconfig.cgi?motionmode=2", "", "", cam), 200},
      {"the keep-alive line where the driver puts it",
       Replaced(exact, "Proxy-Connection: Keep-Alive\r\n", "Proxy-Connection: Keep-Alive\r\nConnection: Keep-Alive\r\n"), 200},
      {"bare line feeds", Replaced(Replaced(exact, "en\r\n", "en\n"), "*/*\r\n\r\n", "*/*\n\n"), 400},
      {"another method", Replaced(exact, "GET ", "HEAD "), 400},
      {"HTTP/1.1", Replaced(exact, " HTTP/1.0\r\n", " HTTP/1.1\r\n"), 400},
      {"no Host line", Replaced(exact, std::string("Host: ") + cam + "\r\n", ""), 400},
      {"the port on the Host line", Replaced(exact, std::string("Host: ") + cam, std::string("Host: ") + cam + ":80"), 400},
      {"a header line of its own", Replaced(exact, "Accept-Language: en\r\n", "Accept-Language: en\r\nX-Extra: 1\r\n"), 400},
      {"lines out of order",
       Replaced(Replaced(exact, "Accept-Language: en\r\n", ""), "Cache-Control: no-cache\r\n",
                "Cache-Control: no-cache\r\nAccept-Language: en\r\n"),
       400},
      {"another value", Replaced(exact, "Accept-Encoding: gzip, deflate", "Accept-Encoding: identity"), 400},
      {"bytes after the header block", exact + "x=1", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string answer = Send(cam, c.request);
    // The space after the code makes sure that the status is compared as a whole number.
    EXPECT_EQ(answer.rfind("HTTP/1.0 " + std::to_string(c.code) + " ", 0), 0u) << answer;
  }
  // A refused request uses up no fault: the one counted close still comes.
  EXPECT_EQ(Send(cam, Replaced(DriverRequest("/admin/reboot.cgi", "u", "p", cam), "GET ", "PUT ")).rfind("HTTP/1.0 400", 0), 0u);
  // An empty string means that the connection was made and closed without a byte; a failed
  // connection would have returned Fetch's placeholder text instead.
  EXPECT_EQ(Send(cam, DriverRequest("/admin/reboot.cgi", "u", "p", cam)), "");
  // Streams (fetched by a host's own module) and camsim's own paths keep their plain clients.
  const std::string plain = "GET /camsim/set?motion=off HTTP/1.0\r\nAuthorization: Basic " + Base64("u:p") + "\r\n\r\n";
  EXPECT_EQ(Body(Send(cam, plain)), "OK\n");
  Client stream(cam, s_camsim->Port(cam));
  // The Host value is not the camera's address and all of the driver's fixed lines are missing. It
  // passes because the exact form is demanded only for requests that the driver's own client
  // sends.
  ASSERT_TRUE(stream.Send("GET /video.cgi HTTP/1.0\r\nHost: x\r\nAuthorization: Basic " + Base64("u:p") + "\r\n\r\n"));
  // The stream does not end by itself, so the test waits for a text from its header and not for a
  // close.
  EXPECT_TRUE(stream.ReadUntil("multipart/x-mixed-replace", 3000)) << stream.data;
}

TEST_F(CamsimLikeACamera, IdentityLinesCanEndInCrLf) {
  // This camera has no --name, so the expected default is "camsim-" followed by its address.
  EXPECT_EQ(Body(Send("127.0.8.6", DriverRequest("/admin/getparam.cgi?hwmodel&cameraname", "u", "p", "127.0.8.6"))),
            "hwmodel=EVO-12N\r\ncameraname=camsim-127.0.8.6\r\n");
}

TEST_F(CamsimLikeACamera, HeldInputPollAnswersOnlyAChangeOrAtItsTimeOut) {
  const char* cam = "127.0.8.6";
  auto poll = [&](int timeoutMs, int64_t& tookMs) {
    const auto start = Clock::now();
    // The client's 6 s are longer than the longest time-out used below, 5 s, so it is the camera
    // that ends each poll.
    const std::string a = Send(cam, DriverRequest("/io/input.cgi?timeout=" + std::to_string(timeoutMs), "u", "p", cam), 6000);
    tookMs = MsSince(start);
    return Body(a);
  };
  int64_t took = 0;
  // Never answered before, and still held until the time-out.
  EXPECT_EQ(poll(400, took), "state0:L\r\n");
  EXPECT_GE(took, 350);
  // The second poll shows that repeating an already answered state is held in the same way as the
  // first answer was.
  EXPECT_EQ(poll(400, took), "state0:L\r\n");
  EXPECT_GE(took, 350);
  // A change while the poll waits ends it at once.
  std::thread change([&] {
    // Gives the poll below time to reach the camera, so that the change happens while it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Send(cam, "GET /camsim/set?input=high HTTP/1.0\r\nAuthorization: Basic " + Base64("u:p") + "\r\n\r\n");
  });
  EXPECT_EQ(poll(5000, took), "state0:H\r\n");
  // Joined before the captured variables go out of scope; destroying a thread that is still
  // joinable would also terminate the program.
  change.join();
  // The change comes at about 300 ms, so an earlier answer would not be due to it. The upper limit
  // lies well below the 5 s time-out, which proves that the change ended the wait.
  EXPECT_GE(took, 250);
  EXPECT_LT(took, 3000);
}

TEST_F(CamsimLikeACamera, AnswerWithoutLengthLeavesTheConnectionOpen) {
  const char* cam = "127.0.8.7";
  Client c(cam, s_camsim->Port(cam));
  ASSERT_TRUE(c.Send(DriverRequest("/admin/getparam.cgi?hwmodel", "u", "p", cam)));
  // With neither a length nor a close to mark the end, the test can recognise the complete answer
  // only by its text.
  ASSERT_TRUE(c.ReadUntil("hwmodel=EVO-12N\n", 2000)) << c.data;
  c.ReadFor(600);
  EXPECT_FALSE(c.closed) << "the client has to end the answer itself";
  // Comparing all of data after the additional 600 ms shows both that no length line was sent and
  // that nothing followed the body.
  EXPECT_EQ(c.data, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhwmodel=EVO-12N\n");
  // camsim's own answers keep their length and their close.
  const std::string set = Fetch(cam, s_camsim->Port(cam),
                                "GET /camsim/set?motion=off HTTP/1.0\r\nAuthorization: Basic " + Base64("u:p") + "\r\n\r\n");
  EXPECT_NE(set.find("Content-Length: 3\r\n"), std::string::npos) << set;
}

TEST(Camsim, AnswersOnPort80OfItsAddressWhenItCanBindIt) {
  // Without --no-port80 the simulator also listens on port 80 of the camera's address, beside the
  // port the system picked for the 0.
  CamsimProcess camsim(Args({"--camera", "127.0.8.5:0", "--model", "EVO-180N"}));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  ASSERT_TRUE(camsim.HasPort80("127.0.8.5")) << "port 80 of 127.0.8.5 cannot be bound here: " << camsim.Log();
  EXPECT_NE(camsim.Port("127.0.8.5"), 80);
  // No user or password is set, so the request uses the defaults, admin and admin.
  const std::string answer = Fetch("127.0.8.5", 80, DriverRequest("/admin/getparam.cgi?hwmodel", "admin", "admin", "127.0.8.5"));
  EXPECT_EQ(Body(answer), "hwmodel=EVO-180N\n");
}

TEST(Camsim, EndsCleanlyOnSigintAndSigtermWithStreamsOpen) {
  // Each signal gets a fresh simulator, because the first one has ended by the time the second
  // signal is tried.
  for (int sig : {SIGINT, SIGTERM}) {
    CamsimProcess camsim(Args({"--no-port80", "--camera", "127.0.8.6:0", "--fps", "30", "--size", "64x64"}));
    ASSERT_TRUE(camsim.Ready()) << camsim.Error();
    Client video("127.0.8.6", camsim.Port("127.0.8.6"));
    Client motion("127.0.8.6", camsim.Port("127.0.8.6"));
    video.Send(DriverRequest("/video.cgi", "admin", "admin", "127.0.8.6"));
    motion.Send(DriverRequest("/io/motiondata.cgi", "admin", "admin", "127.0.8.6"));
    // Both streams must have delivered something before the signal is sent, so that their
    // connection threads are known to be busy. Server::Run() returns only when every such thread
    // has ended, and that is what this test puts to the proof.
    EXPECT_TRUE(video.ReadUntil("image/jpeg", 2000));
    EXPECT_TRUE(motion.ReadUntil("alarm=", 2000));
    const auto start = Clock::now();
    const int status = camsim.Stop(sig, 5000);
    // Tighter than the 5000 passed to Stop: the streams have to notice the stop request and not
    // merely run out of time.
    EXPECT_LT(MsSince(start), 2000);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << ", status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(Camsim, RefusesAddressesOutsideLoopback) {
  CamsimProcess camsim(Args({"--camera", "10.1.2.3:8080"}), 3000);
  EXPECT_FALSE(camsim.Ready());
  // Binding an address that this host does not own would fail as well. Asking for this word in the
  // log shows that the address itself was refused.
  EXPECT_NE(camsim.Log().find("loopback"), std::string::npos) << camsim.Log();
}

// Discovery runs in a network namespace of its own (multicast never leaves it):
// a child process makes the namespace, starts camsim there, probes and reports
// the answers it received through a pipe.
std::string ProbeInOwnNamespace(const std::vector<std::string>& camsimArgs, int& exitCode) {
  int out[2];
  if (pipe(out) != 0) return "(no pipe)";
  // The child must not use gtest's checks, as their results would stay in its copy of the program.
  // It reports through the pipe and its exit code, and leaves with _exit so that no exit handlers
  // inherited from the test program run twice.
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // Making a network namespace needs privileges. A code of its own lets the caller tell this
    // from a failure of the simulator.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    // In a new namespace loopback is down and there are no routes, so it has to be brought up,
    // allowed to carry multicast and made the route for the group addresses.
    if (system("ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo") != 0) _exit(78);
    std::string report;
    {
      // Lives in an inner block so that its destructor runs before the report is written; _exit
      // below calls no destructors.
      CamsimProcess camsim(camsimArgs);
      if (!camsim.Ready()) {
        report = "not ready: " + camsim.Error();
      } else {
        auto listener = [](const char* bindAddress) {
          const int fd = socket(AF_INET, SOCK_DGRAM, 0);
          const int one = 1;
          // Needed because two sockets, and possibly more, share port 12346.
          setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(12346);
          inet_pton(AF_INET, bindAddress, &a.sin_addr);
          bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
          ip_mreq m{};
          inet_pton(AF_INET, "225.0.0.38", &m.imr_multiaddr);
          inet_pton(AF_INET, "127.0.0.1", &m.imr_interface);
          // Without joining the group on the loopback interface, the group socket would receive
          // nothing.
          setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
          return fd;
        };
        const int unicast = listener("127.0.0.1");
        const int group = listener("225.0.0.38");
        const int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &self.sin_addr);
        // The port is left at 0, so the probe leaves from a random port. The answers are awaited
        // on port 12346 instead, which shows that only the sender's address is used and not its
        // source port.
        bind(probe, reinterpret_cast<sockaddr*>(&self), sizeof self);
        setsockopt(probe, IPPROTO_IP, IP_MULTICAST_IF, &self.sin_addr, sizeof self.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(12345);
        inet_pton(AF_INET, "225.0.0.37", &to.sin_addr);
        // 16 bytes are the 15 characters of the text and its terminating zero, which is part of
        // the probe.
        sendto(probe, "Oncam Grandeye.", 16, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        const auto start = Clock::now();
        // Listens for the full 600 ms and does not stop after the expected answers, because the
        // test also has to show that one answer does not come.
        while (MsSince(start) < 600) {
          pollfd p[2] = {{unicast, POLLIN, 0}, {group, POLLIN, 0}};
          if (poll(p, 2, 100) <= 0) continue;
          for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & POLLIN)) continue;
            char buf[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            char src[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
            report += std::string(i == 0 ? "unicast " : "group ") + src + " " +
                      std::string(buf, n > 0 ? static_cast<size_t>(n) : 0) + "|";
          }
        }
        close(unicast);
        close(group);
        close(probe);
      }
    }
    (void)!write(out[1], report.data(), report.size());
    close(out[1]);
    _exit(0);
  }
  // The parent has to close its copy of the write end, or the read loop below would never see the
  // end of the data.
  close(out[1]);
  std::string report;
  char buf[4096];
  // Reads to the end before waiting for the child: the other way round, a report larger than the
  // pipe's buffer would block both processes.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // -1 stands for a child that a signal ended, so that it cannot be confused with one of the exit
  // codes.
  exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return report;
}

TEST(Camsim, AnswersDiscoveryProbesToTheGroupAndTheSender) {
  int code = 0;
  const std::string report = ProbeInOwnNamespace(
      Args({"--no-port80", "--camera", "127.0.0.2:8080", "--name", "Lobby", "--mac", "0011223344aa", "--firmware",
            "1.2.3", "--model", "EVO-05LXD", "--discovery", "--camera", "127.0.0.3:0", "--discovery",
            "--discovery-to", "sender", "--discovery-answer", "cameraname=C-Cam\\nHWMODEL=EVO-X\\n"}),
      code);
  // The setup codes are checked before the general one, so that a host without the needed rights
  // gets a clear message.
  ASSERT_NE(code, 77) << "cannot make a network namespace here";
  ASSERT_NE(code, 78) << "cannot bring up loopback with multicast in the namespace";
  ASSERT_EQ(code, 0);
  // The first camera listens on the fixed port 8080 so that the port in its answer is known in
  // advance.
  const std::string answer1 =
      "cameraname=Lobby\nwebserverport=8080\nmacaddress=0011223344aa\nnetmask=255.0.0.0\nsoftware=1.2.3\n"
      "HWMODEL=EVO-05LXD\n";
  // Including the bar in the search proves that nothing follows the last line of the answer.
  EXPECT_NE(report.find("unicast 127.0.0.2 " + answer1 + "|"), std::string::npos) << report;
  EXPECT_NE(report.find("group 127.0.0.2 " + answer1 + "|"), std::string::npos) << report;
  EXPECT_NE(report.find("unicast 127.0.0.3 cameraname=C-Cam\nHWMODEL=EVO-X\n|"), std::string::npos) << report;
  EXPECT_EQ(report.find("group 127.0.0.3"), std::string::npos) << "camera 2 answers the sender only: " << report;
}

// A test process that dies without its destructors (a crash, a ctest time-out) takes
// its simulator with it. A keeper process adopts the orphaned simulator, so it can
// tell how the simulator ended: exit code 0 when it was killed within 5 s.
TEST(CamsimProcess, SimulatorEndsWhenItsTestProcessDies) {
  const pid_t keeper = fork();
  ASSERT_NE(keeper, -1);
  if (keeper == 0) {
    // Makes orphaned descendants children of the keeper and not of init. Without it waitpid on the
    // simulator's process id would fail, and its end could not be observed.
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) _exit(10);
    int pidPipe[2];
    if (pipe(pidPipe) != 0) _exit(11);
    const pid_t test = fork();
    if (test == 0) {
      // Started one level further down, so that the process that owns the simulator can be killed
      // while the keeper lives on.
      CamsimProcess camsim(Args({"--no-port80", "--camera", "127.0.8.8:0"}));
      const pid_t pid = camsim.Ready() ? camsim.Pid() : -1;
      (void)!write(pidPipe[1], &pid, sizeof pid);
      // SIGKILL cannot be caught, so no destructor gets to stop the simulator; whatever ends it
      // now does not depend on this process.
      raise(SIGKILL);
    }
    // With the keeper's own write end closed, the read returns 0 instead of hanging if the test
    // process dies before it has written.
    close(pidPipe[1]);
    pid_t sim = -1;
    if (read(pidPipe[0], &sim, sizeof sim) != ssize_t(sizeof sim) || sim <= 0) _exit(12);
    // Once the killed process is reaped, the simulator has passed to the keeper. Waiting for it
    // any earlier could fail, because it would not be a child yet.
    waitpid(test, nullptr, 0);
    // 500 rounds of 10 ms make up the 5 s.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      // With WNOHANG the result is 0 while the simulator still runs. Code 13 means that it ended,
      // but not by SIGKILL.
      if (waitpid(sim, &status, WNOHANG) == sim) _exit(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? 0 : 13);
      usleep(10000);
    }
    // Removes the survivor before code 14 is reported, so that a failed test leaves no simulator
    // running.
    kill(sim, SIGKILL);
    waitpid(sim, nullptr, 0);
    _exit(14);
  }
  int status = 0;
  ASSERT_EQ(waitpid(keeper, &status, 0), keeper);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_NE(code, 12) << "camsim did not start in the test process";
  EXPECT_NE(code, 14) << "camsim outlived its test process by 5 s";
  // The remaining codes, 10, 11 and 13, have no message of their own and show up here as a plain
  // number.
  EXPECT_EQ(code, 0);
}

}  // namespace

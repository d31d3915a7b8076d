// The firmware package as the upload reads it: entry headers, the multipart body
// built by the read callback, chunk splits at every position, the steps between
// entries and the final report. The transfers here are the test's own (a libcurl
// stand-in that pulls each body through the read callback and pauses when told);
// the network side is FirmwareUpload_test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/NetworkCamera.h"
#include "grandeye/FirmwareUpgrade.h"
#include "tests/support/FirmwareHost.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {

using testsupport::FirmwareBody;
using testsupport::FirmwareBytes;
using testsupport::FirmwareEntryHeader;
using testsupport::FirmwareFile;
using testsupport::FirmwareHost;
using testsupport::FirmwarePackage;
using testsupport::SplitPackage;
using Answer = FirmwareHost::Answer;

// ---- Entry headers ----

TEST(FirmwarePackage, EntryHeaderGivesSizeLengthAndPartHead) {
  const std::string entry = "abcdef\n10\n0123456789";
  int consumed = -1;
  uint32_t size = 0;
  std::string head;
  ASSERT_EQ(fwupload::ParseUploadEntry(entry.data(), static_cast<int>(entry.size()), consumed, size, head), 0);
  EXPECT_EQ(consumed, 10);
  EXPECT_EQ(size, 10u);
  EXPECT_EQ(head,
            "------------------------------a89fd86d624d\r\n"
            "Content-Disposition: form-data; name=\"sendfile\"; filename=\"/tmp/abcdef\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
  EXPECT_EQ(head.size(), 159u);
  EXPECT_EQ(std::string(g_uploadTrailer).size(), 150u);
}

TEST(FirmwarePackage, EntryHeaderTable) {
  struct Case {
    std::string bytes;
    int length;  // bytes the parser may look at; -1: all
    int result;
    uint32_t size;
    const char* what;
  };
  const Case cases[] = {
      {"a\n7\n", -1, 0, 7, "smallest"},
      {"a\n+7\n", -1, 0, 7, "a leading plus, as a lexical cast takes it"},
      {"a\n0007\n", -1, 0, 7, "leading zeros"},
      {"a\n0\n", -1, 0, 0, "empty file"},
      {"a\n4294967295\n", -1, 0, 4294967295u, "largest 32-bit size"},
      {"pr\xc3\xbc" "f.bin\n1\n", -1, 0, 1, "UTF-8 name"},
      {"a\n4294967296\n", -1, 202, 0, "size past 32 bits"},
      {"a\n-1\n", -1, 202, 0, "negative size (a cast would make it 4 GiB)"},
      {"a\n10x\n", -1, 202, 0, "letter after the digits"},
      {"a\n\n", -1, 202, 0, "empty size"},
      {"a\n 10\n", -1, 202, 0, "space before the size"},
      {"a\n10\r\n", -1, 202, 0, "CR LF after the size"},
      {"a\r\n10\n", -1, 202, 0, "CR in the name"},
      {"a\"b\n1\n", -1, 202, 0, "quote in the name (would end filename=)"},
      {"a\\b\n1\n", -1, 202, 0, "backslash in the name"},
      {"../etc/x\n1\n", -1, 202, 0, "slash in the name (leaves /tmp/)"},
      {std::string("a\0b\n1\n", 6), -1, 202, 0, "NUL in the name"},
      {"a\tb\n1\n", -1, 202, 0, "tab in the name"},
      {"a\x7f" "b\n1\n", -1, 202, 0, "DEL in the name"},
      {"abcdef", -1, 202, 0, "no line feed"},
      {"abcdef\n10", -1, 202, 0, "one line feed"},
      {"abc\n10\n", 6, 202, 0, "second line feed just past the limit"},
      {"abc\n10\n", 0, 202, 0, "nothing to look at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int consumed = -1;
    uint32_t size = 99;
    std::string head = "unchanged";
    const int length = c.length < 0 ? static_cast<int>(c.bytes.size()) : c.length;
    EXPECT_EQ(fwupload::ParseUploadEntry(c.bytes.data(), length, consumed, size, head), c.result);
    if (c.result == 0) {
      EXPECT_EQ(size, c.size);
      EXPECT_EQ(consumed, static_cast<int>(c.bytes.size()));
      EXPECT_EQ(head.size(), kUploadPartHeadFixedLength + c.bytes.find('\n'));
    } else {
      EXPECT_EQ(consumed, -1);
      EXPECT_EQ(size, 99u);
      EXPECT_EQ(head, "unchanged");
    }
  }
}

TEST(FirmwarePackage, UrlsFollowTheirPortRules) {
  EXPECT_EQ(fwupload::UploadUrl("10.0.0.5", 8080), "http://10.0.0.5:8080/alta/update.cgi");
  EXPECT_EQ(fwupload::UploadUrl("10.0.0.5", 80), "http://10.0.0.5/alta/update.cgi");
  EXPECT_EQ(fwupload::UploadUrl("10.0.0.5", 0), "http://10.0.0.5/alta/update.cgi");
  EXPECT_EQ(fwupload::RebootUrl("10.0.0.5", 8080), "http://10.0.0.5:8080/admin/reboot.cgi");
  EXPECT_EQ(fwupload::RebootUrl("10.0.0.5", 80), "http://10.0.0.5:80/admin/reboot.cgi");
  EXPECT_EQ(fwupload::RebootUrl("10.0.0.5", 0), "http://10.0.0.5/admin/reboot.cgi");
}

TEST(FirmwarePackage, AnswerCodesGiveStatuses) {
  EXPECT_EQ(fwupload::StatusOfAnswer(200), 0);
  EXPECT_EQ(fwupload::StatusOfAnswer(401), 11);
  EXPECT_EQ(fwupload::StatusOfAnswer(201), 202);
  EXPECT_EQ(fwupload::StatusOfAnswer(299), 202);
  EXPECT_EQ(fwupload::StatusOfAnswer(300), 201);
  EXPECT_EQ(fwupload::StatusOfAnswer(199), 201);
  EXPECT_EQ(fwupload::StatusOfAnswer(500), 201);
  EXPECT_EQ(fwupload::StatusOfAnswer(0), 201);
}

// ---- Uploads over a stand-in transfer ----

// A loopback port where nothing listens: the reboot request is refused at once.
class ClosedPort {
 public:
  ClosedPort() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      m_port = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(m_fd); }
  uint16_t Port() const { return m_port; }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

// The camera side of the stand-in transfer: what every POST carried.
struct FakeCamera {
  enum class Reads { kUntilAnnounced, kUntilZero };  // libcurl stops at the announced size
  size_t room = 65536;
  Reads reads = Reads::kUntilAnnounced;
  long answer = 200;

  std::mutex mutex;
  std::vector<std::string> bodies;
  std::vector<int64_t> announced;
  std::vector<std::vector<size_t>> readSizes;
  std::string current;  // the running POST's body so far
  int overruns = 0;

  UploadTransfer Transfer() {
    return [this](UploadState& s, int64_t length, long& code) -> CURLcode {
      std::vector<char> buffer(room + 16, '\x55');
      std::string body;
      std::vector<size_t> sizes;
      {
        std::lock_guard<std::mutex> lock(mutex);
        current.clear();
      }
      for (;;) {
        const size_t r = fwupload::UploadReadCallback(buffer.data(), 1, room, &s);
        if (r == CURL_READFUNC_ABORT) return CURLE_ABORTED_BY_CALLBACK;
        if (r == CURL_READFUNC_PAUSE) {
          std::unique_lock<std::mutex> lock(s.mutex);
          if (!s.changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return s.available > 0 || s.lastChunk || s.abort; }))
            return CURLE_OPERATION_TIMEDOUT;
          s.paused = false;
          continue;
        }
        if (r > room || buffer[room] != '\x55') {
          std::lock_guard<std::mutex> lock(mutex);
          ++overruns;
          return CURLE_READ_ERROR;
        }
        if (r == 0) break;
        body.append(buffer.data(), r);
        sizes.push_back(r);
        {
          std::lock_guard<std::mutex> lock(mutex);
          current = body;
        }
        if (reads == Reads::kUntilAnnounced && static_cast<int64_t>(body.size()) >= length) break;
      }
      std::lock_guard<std::mutex> lock(mutex);
      bodies.push_back(body);
      announced.push_back(length);
      readSizes.push_back(sizes);
      code = answer;
      return CURLE_OK;
    };
  }
};

// A camera object whose upload runs over the stand-in transfer.
struct FakeUpload {
  explicit FakeUpload(uint16_t rebootPort) : camera(3, "admin", "secret", rebootPort, "127.0.0.1") {
    state->transfer = fake.Transfer();
  }
  ~FakeUpload() { state.reset(); }

  void Host(const std::vector<std::string>& chunks, int total, Answer answer) {
    host = std::make_unique<FirmwareHost>(
        [this](const char* data, int length, int t, int last, int continuation) {
          return fwupload::FirmwareUpgrade(camera, *state, thread, data, length, t, last, continuation);
        },
        chunks, total, answer, 0);
    camera.SetFwUploadClbk(FirmwareHost::Callback, host->ContextA(), host.get());
  }
  int Final() {
    int status = -1;
    EXPECT_TRUE(host->WaitFinal(10000, status)) << "no final report";
    return status;
  }
  // Waits until the upload thread has left the record.
  void WaitIdle() {
    for (int i = 0; i < 10000; ++i) {
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->users == 0) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "upload thread still running";
  }

  CNetworkCamera camera;
  FakeCamera fake;
  std::unique_ptr<FirmwareHost> host;
  std::unique_ptr<UploadState> state = std::make_unique<UploadState>();
  boost::thread thread;
};

std::vector<std::string> Bodies(const std::vector<FirmwareFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(FirmwareBody(f));
  return out;
}

// One file of 10 bytes whose name has 6 characters, in one chunk: one POST of the
// 159-byte head, the content and the trailer, announced as 319 bytes; the head
// goes in a read of its own.
TEST(FirmwarePackage, OneChunkOneFile) {
  ClosedPort closed;
  for (bool marker : {false, true}) {
    SCOPED_TRACE(marker ? "with end marker" : "without end marker");
    FakeUpload up(closed.Port());
    const FirmwareFile file{"abcdef", "0123456789"};
    const std::string pkg = FirmwarePackage({file}, marker);
    up.Host({pkg}, static_cast<int>(pkg.size()), Answer::kInside);
    ASSERT_EQ(up.host->Start(), 0);
    EXPECT_EQ(up.Final(), 0);
    up.WaitIdle();
    EXPECT_EQ(up.fake.bodies, Bodies({file}));
    EXPECT_EQ(up.fake.announced, std::vector<int64_t>{319});
    EXPECT_EQ(up.fake.readSizes, (std::vector<std::vector<size_t>>{{159, 10, 150}}));
    EXPECT_EQ(up.host->Statuses(), std::vector<int>{0});
  }
}

// Every place a chunk boundary can fall (after the first entry header, which must
// lie in the first chunk), with the host answering from within its callback and
// from another thread, with libcurl's usual room and with rooms so small that the
// head and the trailer go out in pieces.
TEST(FirmwarePackage, ChunkBoundaryAtEveryPosition) {
  const std::vector<std::vector<FirmwareFile>> packages = {
      {{"abcdef", "0123456789"}},
      {{"fw.bin", "0123456789"}, {"empty", ""}, {"last.bin", "xyz"}},
  };
  struct Mode {
    Answer answer;
    size_t room;
    FakeCamera::Reads reads;
  };
  const Mode modes[] = {
      {Answer::kInside, 65536, FakeCamera::Reads::kUntilAnnounced},
      {Answer::kLater, 65536, FakeCamera::Reads::kUntilAnnounced},
      {Answer::kInside, 1, FakeCamera::Reads::kUntilZero},
      {Answer::kLater, 149, FakeCamera::Reads::kUntilZero},
  };
  ClosedPort closed;
  for (const auto& files : packages) {
    for (bool marker : {false, true}) {
      const std::string pkg = FirmwarePackage(files, marker);
      const size_t firstHeader = FirmwareEntryHeader(files[0]).size();
      for (size_t cut = firstHeader; cut < pkg.size(); ++cut) {
        for (const auto& mode : modes) {
          SCOPED_TRACE("package of " + std::to_string(files.size()) + " files" + (marker ? " + marker" : "") +
                       ", cut at " + std::to_string(cut) + ", room " + std::to_string(mode.room) +
                       (mode.answer == Answer::kLater ? ", answered later" : ", answered inside"));
          FakeUpload up(closed.Port());
          up.fake.room = mode.room;
          up.fake.reads = mode.reads;
          up.Host(SplitPackage(pkg, {cut}), static_cast<int>(pkg.size()), mode.answer);
          ASSERT_EQ(up.host->Start(), 0);
          ASSERT_EQ(up.Final(), 0);
          up.WaitIdle();
          ASSERT_EQ(up.fake.bodies, Bodies(files));
          for (size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(up.fake.announced[i], static_cast<int64_t>(up.fake.bodies[i].size()));
          EXPECT_EQ(up.host->Asks(), 1u);
          EXPECT_EQ(up.host->Fed(), 2u);
          EXPECT_EQ(up.fake.overruns, 0);
        }
      }
    }
  }
}

// Three chunks, both boundaries anywhere after the first header.
TEST(FirmwarePackage, TwoChunkBoundariesAtEveryPair) {
  const std::vector<FirmwareFile> files = {{"fw.bin", "0123456789"}, {"empty", ""}, {"last.bin", "xyz"}};
  const std::string pkg = FirmwarePackage(files, true);
  const size_t firstHeader = FirmwareEntryHeader(files[0]).size();
  ClosedPort closed;
  for (size_t a = firstHeader; a < pkg.size(); ++a) {
    for (size_t b = a + 1; b < pkg.size(); ++b) {
      SCOPED_TRACE("cuts at " + std::to_string(a) + " and " + std::to_string(b));
      FakeUpload up(closed.Port());
      up.Host(SplitPackage(pkg, {a, b}), static_cast<int>(pkg.size()), (a + b) % 2 ? Answer::kLater : Answer::kInside);
      ASSERT_EQ(up.host->Start(), 0);
      ASSERT_EQ(up.Final(), 0);
      up.WaitIdle();
      ASSERT_EQ(up.fake.bodies, Bodies(files));
      EXPECT_EQ(up.host->Asks(), 2u);
    }
  }
}

// A file that ends exactly where its chunk ends: the trailer goes out at once and
// the host is asked for more only once the body is complete.
TEST(FirmwarePackage, HostAskedOnlyAfterTheTrailer) {
  ClosedPort closed;
  FakeUpload up(closed.Port());
  const std::vector<FirmwareFile> files = {{"fw.bin", "0123456789"}, {"b.bin", "abc"}};
  const std::string pkg = FirmwarePackage(files, false);
  const size_t cut = FirmwareEntryHeader(files[0]).size() + files[0].content.size();
  up.Host(SplitPackage(pkg, {cut}), static_cast<int>(pkg.size()), Answer::kInside);
  // Record how far the first body had got when the host was asked.
  struct Spy {
    FakeUpload* up;
    std::vector<size_t> bodyAtAsk;
    static int Clbk(void* ctxB, int status, void* ctxA) {
      auto* self = static_cast<Spy*>(ctxB);
      {
        std::lock_guard<std::mutex> lock(self->up->fake.mutex);
        self->bodyAtAsk.push_back(self->up->fake.current.size());
      }
      (void)ctxA;
      return FirmwareHost::Callback(self->up->host.get(), status, self->up->host->ContextA());
    }
  } spy{&up, {}};
  up.camera.SetFwUploadClbk(Spy::Clbk, nullptr, &spy);
  ASSERT_EQ(up.host->Start(), 0);
  EXPECT_EQ(up.Final(), 0);
  up.WaitIdle();
  ASSERT_EQ(up.fake.bodies, Bodies(files));
  ASSERT_EQ(spy.bodyAtAsk.size(), 2u);  // the request, then the report
  EXPECT_EQ(spy.bodyAtAsk[0], FirmwareBody(files[0]).size());
}

TEST(FirmwarePackage, FailuresBetweenEntriesAndAnswers) {
  struct Case {
    const char* what;
    std::string package;
    std::vector<size_t> cuts;
    long answer;
    int status;
    size_t posts;
    int totalBeyond = 0;    // the host's total exceeds the package by this much
    bool markLast = true;   // the host marks its last chunk
  };
  const std::string one = FirmwarePackage({{"fw.bin", "0123456789"}}, false);
  const Case cases[] = {
      {"later header unreadable", one + "b.bin\n3y\nabc", {}, 200, 202, 1},
      {"later header cut off by the last chunk", one + "b.bin\n3", {}, 200, 202, 1},
      {"later header cut off, completed by the next chunk", one + "b.bin\n3\nabc", {one.size() + 7}, 200, 0, 2},
      {"end marker in a chunk the host did not mark last", one + "rebootnow", {}, 200, 202, 1, 0, false},
      {"total longer than the package", one, {}, 200, 202, 1, 5},
      {"camera answers 401", one + "b.bin\n3\nabc", {}, 401, 11, 1},
      {"camera answers 202", one + "b.bin\n3\nabc", {}, 202, 202, 1},
      {"camera answers 404", one, {}, 404, 201, 1},
  };
  ClosedPort closed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpload up(closed.Port());
    up.fake.answer = c.answer;
    up.Host(SplitPackage(c.package, c.cuts), static_cast<int>(c.package.size()) + c.totalBeyond, Answer::kLater);
    if (!c.markLast) up.host->NeverMarkLast();
    ASSERT_EQ(up.host->Start(), 0);
    EXPECT_EQ(up.Final(), c.status);
    up.WaitIdle();
    EXPECT_EQ(up.fake.bodies.size(), c.posts);
  }
}

// The reboot request follows a 0 report, with the camera's credentials; a package
// with nothing after its first header posts nothing and reports the state's status.
TEST(FirmwarePackage, RebootRequestFollowsSuccess) {
  testsupport::LoopbackHttpServer camera;
  camera.SetReply(testsupport::ReplyScript().Send("HTTP/1.0 200 OK\r\n\r\nOK\n").Close());
  struct Case {
    const char* what;
    std::string package;
    int total;
    size_t posts;
  };
  const std::string one = FirmwarePackage({{"fw.bin", "0123456789"}}, false);
  const Case cases[] = {
      {"one file", one, static_cast<int>(one.size()), 1},
      {"total no larger than the first header", "fw.bin\n10\n", 10, 0},
  };
  size_t reboots = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeUpload up(camera.Port());
    up.Host({c.package}, c.total, Answer::kInside);
    ASSERT_EQ(up.host->Start(), 0);
    EXPECT_EQ(up.Final(), 0);
    up.WaitIdle();
    EXPECT_EQ(up.fake.bodies.size(), c.posts);
    ++reboots;
    ASSERT_TRUE(camera.WaitForConnections(reboots, 5000));
    ASSERT_TRUE(camera.WaitForPeerClose(reboots - 1, 5000));
    const std::string request = camera.Received(reboots - 1);
    EXPECT_EQ(request.rfind("GET /admin/reboot.cgi HTTP/1.0\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\n", 0), 0u)
        << request;
  }
}

TEST(FirmwarePackage, ChunksTheOperationRefusesOrDrops) {
  ClosedPort closed;
  FakeUpload up(closed.Port());
  const std::string bad = "fw.bin\n10x\n0123456789";
  up.Host({bad}, static_cast<int>(bad.size()), Answer::kInside);
  EXPECT_EQ(up.host->Start(), 202);
  {
    std::lock_guard<std::mutex> lock(up.state->mutex);
    EXPECT_FALSE(up.state->running);
    EXPECT_EQ(up.state->users, 0);
  }
  EXPECT_EQ(fwupload::FirmwareUpgrade(up.camera, *up.state, up.thread, nullptr, 0, 0, 0, 0), 202);
  EXPECT_EQ(fwupload::FirmwareUpgrade(up.camera, *up.state, up.thread, "x", -1, 0, 0, 1), CAMERR_INVALID_DATA);
  EXPECT_EQ(fwupload::FirmwareUpgrade(up.camera, *up.state, up.thread, nullptr, 5, 0, 0, 1), CAMERR_INVALID_DATA);
  // No upload runs: a later chunk has no one to take it and is dropped.
  EXPECT_EQ(fwupload::FirmwareUpgrade(up.camera, *up.state, up.thread, "abc", 3, 0, 0, 1), 0);
  EXPECT_TRUE(up.state->buffer.empty());
  // An abort with nothing running only sets the flag, which the next first chunk clears.
  EXPECT_EQ(fwupload::FirmwareUpgrade(up.camera, *up.state, up.thread, nullptr, 0, 0, 1, 1), 0);
  const std::string good = FirmwarePackage({{"fw.bin", "0123456789"}}, false);
  up.Host({good}, static_cast<int>(good.size()), Answer::kInside);
  EXPECT_EQ(up.host->Start(), 0);
  EXPECT_EQ(up.Final(), 0);
  EXPECT_EQ(up.host->Statuses(), std::vector<int>{0});
}

TEST(FirmwarePackage, BigFileThroughSmallChunks) {
  ClosedPort closed;
  FakeUpload up(closed.Port());
  const std::vector<FirmwareFile> files = {{"big.img", FirmwareBytes(1 << 20, 9)}, {"b.bin", "abc"}};
  const std::string pkg = FirmwarePackage(files, true);
  std::vector<size_t> cuts;
  for (size_t at = 4000; at < pkg.size(); at += 4093) cuts.push_back(at);
  up.Host(SplitPackage(pkg, cuts), static_cast<int>(pkg.size()), Answer::kLater);
  ASSERT_EQ(up.host->Start(), 0);
  EXPECT_EQ(up.Final(), 0);
  up.WaitIdle();
  EXPECT_EQ(up.fake.bodies, Bodies(files));
  EXPECT_EQ(up.host->Asks(), cuts.size());
  // Only the unused bytes and the latest chunk are ever held.
  EXPECT_LE(up.state->buffer.capacity(), 3u * 4093);
}

}  // namespace

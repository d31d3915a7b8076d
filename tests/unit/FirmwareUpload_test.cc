// The upload thread over libcurl against camsim: the request on the wire, pause
// and resume, the camera's answers and faults, aborts, stalls and destruction.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "framework/NetworkCamera.h"
#include "grandeye/FirmwareUpgrade.h"
#include "tests/support/CamsimProcess.h"
#include "tests/support/FirmwareHost.h"

namespace {

using testsupport::CamsimProcess;
using testsupport::ExpectFiles;
using testsupport::FirmwareBody;
using testsupport::FirmwareBytes;
using testsupport::FirmwareFile;
using testsupport::FirmwareHost;
using testsupport::FirmwarePackage;
using testsupport::SplitPackage;
using Answer = FirmwareHost::Answer;
using Clock = std::chrono::steady_clock;

// No other test binds this address, so its port 80 is free while tests run in parallel.
constexpr char kAddress[] = "127.0.74.2";
// Upper bound for waiting on the host. It is longer than the elapsed-time limits the tests assert
// (2, 5 and 10 s), so an upload that ends late but within 20 s fails on those limits and not on a
// missing report.
constexpr int kWaitMs = 20000;

// Uses the steady clock, so a change of the system time during a test cannot upset the limits.
int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Restarts the search one character after each match, so overlapping matches count: "aa" is found
// twice in "aaa".
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The port is given as 0, and the tests read the real one back with camsim.Port(kAddress). User
// and password match the defaults of Upload, so a test gets a login failure only by passing
// another password or a fault option.
std::vector<std::string> CamsimArgs(const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--verbose", "--camera", std::string(kAddress) + ":0", "--user", "admin",
                                   "--password", "secret"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// One camera object and its upload record, with a host that feeds a package.
struct Upload {
  explicit Upload(uint16_t port, const char* password = "secret") : camera(7, "admin", password, port, kAddress) {}
  // Members are destroyed in reverse order of declaration, which would take the thread object away
  // before the record. Resetting the record first ends a running upload while thread, host and
  // camera all still exist. After a test has reset it already, this does nothing.
  ~Upload() { state.reset(); }  // before the host and the camera

  // Must run before Start, since it creates the host and registers its callback with the camera.
  // The total is passed separately from the chunks because a test may announce more bytes than its
  // chunks carry.
  void Host(const std::vector<std::string>& chunks, int total, Answer answer, int laterMs = 20) {
    host = std::make_unique<FirmwareHost>(
        [this](const char* data, int length, int t, int last, int continuation) {
          // Every chunk goes through the same entry point with the same record and thread object.
          // The record is dereferenced at each call, so the host must not feed once state has been
          // reset.
          return fwupload::FirmwareUpgrade(camera, *state, thread, data, length, t, last, continuation);
        },
        chunks, total, answer, laterMs);
    camera.SetFwUploadClbk(FirmwareHost::Callback, host->ContextA(), host.get());
  }
  void Host(const std::string& package, Answer answer = Answer::kInside) {
    Host({package}, static_cast<int>(package.size()), answer);
  }
  // An abort is a call without data: null pointer, length and total 0, with last and continuation
  // both set. Its return value only tells whether the call was accepted; the upload's own result
  // still comes through Final.
  int Abort() { return fwupload::FirmwareUpgrade(camera, *state, thread, nullptr, 0, 0, 1, 1); }
  // Without a report the status stays -1, which no test expects, so the caller's comparison fails
  // as well and the test goes on to its remaining checks.
  int Final() {
    int status = -1;
    EXPECT_TRUE(host->WaitFinal(kWaitMs, status)) << "no final report";
    return status;
  }

  // Declared first so that it is destroyed last: the host's callback is registered with it and the
  // upload works on it.
  CNetworkCamera camera;
  std::unique_ptr<FirmwareHost> host;
  std::unique_ptr<UploadState> state = std::make_unique<UploadState>();
  boost::thread thread;
};

TEST(FirmwareUpload, OneFileGoesOutWithTheDriverHeadersThenTheCameraIsRebooted) {
  const FirmwareFile file{"fw.bin", "0123456789"};
  ExpectFiles expect;
  CamsimProcess camsim(CamsimArgs(expect.Args({file})));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  Upload up(camsim.Port(kAddress));
  up.Host(FirmwarePackage({file}, false));
  ASSERT_EQ(up.host->Start(), 0);
  EXPECT_EQ(up.Final(), 0);
  EXPECT_EQ(up.host->Statuses(), std::vector<int>{0});
  EXPECT_EQ(up.host->ContextErrors(), 0);
  ASSERT_TRUE(camsim.WaitForLog("reboot requested"));

  const std::string log = camsim.Log();
  const std::string port = std::to_string(camsim.Port(kAddress));
  // The request head as the camera saw it (camsim prints it line by line).
  const std::string head = "  POST /alta/update.cgi HTTP/1.1\\r\n  Host: 127.0.74.2:" + port +
                           "\\r\n  Authorization: *** (user \"admin\": good)\\r\n"
                           "  Expect: 100-continue\\r\n  Accept: text/plain\\r\n"
                           "  Content-Type: multipart/form-data; boundary------------------------------a89fd86d624d\\r\n"
                           "  Content-Length: 319\\r\n";
  EXPECT_NE(log.find(head), std::string::npos) << log;
  const size_t verdict = log.find("firmware upload 1 \"fw.bin\" 10 bytes: good");
  EXPECT_NE(verdict, std::string::npos) << log;
  EXPECT_GT(log.find("GET /admin/reboot.cgi HTTP/1.0"), verdict) << log;
  EXPECT_EQ(Count(log, "firmware upload"), 1) << log;
}

// Files split over chunks that the host hands over from within its callback or
// later from a thread of its own (the transfer then waits paused): every body
// stays byte-exact, one POST per file, the host is asked once per chunk.
TEST(FirmwareUpload, ChunkedPackagesArriveByteExact) {
  const FirmwareFile big{"evo-rootfs.img", FirmwareBytes(300000, 1)};
  const FirmwareFile small{"u-boot.bin", FirmwareBytes(777, 2)};
  const std::string pkg = FirmwarePackage({big, small}, true);
  // Offset of the second file's header, found by its name and newline. Cutting 5 bytes further on
  // splits the name into "u-boo" and "t.bin", so the header has to be put together from two
  // chunks.
  const size_t secondHeader = pkg.find("u-boot.bin\n");
  struct Case {
    const char* what;
    // Offsets into the package where it is split, in rising order; n cuts make n + 1 chunks.
    std::vector<size_t> cuts;
    Answer answer;
  };
  const Case cases[] = {
      {"in 64 KiB pieces, answered later", {65536, 131072, 196608, 262144, 300020}, Answer::kLater},
      {"in 64 KiB pieces, answered inside", {65536, 131072, 196608, 262144, 300020}, Answer::kInside},
      {"second header cut in two, answered later", {100000, secondHeader + 5}, Answer::kLater},
      {"first file ends where its chunk ends", {secondHeader}, Answer::kLater},
      {"end marker in a chunk of its own", {pkg.size() - 9}, Answer::kInside},
  };
  ExpectFiles expect;
  // One camsim serves all the cases, so its upload numbers run on from case to case.
  CamsimProcess camsim(CamsimArgs(expect.Args({big, small})));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  int uploads = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload up(camsim.Port(kAddress));
    up.Host(SplitPackage(pkg, c.cuts), static_cast<int>(pkg.size()), c.answer);
    ASSERT_EQ(up.host->Start(), 0);
    EXPECT_EQ(up.Final(), 0);
    // The first chunk comes with Start and each later one answers a request: five cuts give six
    // chunks fed and five requests.
    EXPECT_EQ(up.host->Fed(), c.cuts.size() + 1);
    EXPECT_EQ(up.host->Asks(), c.cuts.size());
    EXPECT_EQ(up.host->FeedErrors(), 0);
    // Each case sends two files. After the third case the count is 6, so its files are looked up
    // as uploads 5 and 6.
    uploads += 2;
    const std::string log = camsim.Log();
    EXPECT_NE(log.find("firmware upload " + std::to_string(uploads - 1) + " \"evo-rootfs.img\" 300000 bytes: good"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("firmware upload " + std::to_string(uploads) + " \"u-boot.bin\" 777 bytes: good"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(Count(camsim.Log(), ": bad:"), 0);
}

// A host may answer a request for data with an empty chunk that is not the last:
// the upload asks again, inside a file and between two files alike, and the
// bodies stay byte-exact. Empty answers alone do not hold the upload past the
// time-out for want of data.
TEST(FirmwareUpload, EmptyChunkLeadsToANewRequest) {
  const FirmwareFile first{"evo-rootfs.img", FirmwareBytes(5000, 6)};
  const FirmwareFile second{"u-boot.bin", FirmwareBytes(700, 7)};
  const std::string pkg = FirmwarePackage({first, second}, false);
  const size_t secondHeader = pkg.find("u-boot.bin\n");
  // The first piece ends inside the 5000-byte file, the second ends exactly with that file, and
  // the third starts at the second header. An empty chunk after the first piece thus falls inside
  // a file, one after the second piece between two files.
  const std::string a = pkg.substr(0, 2000);
  const std::string b = pkg.substr(2000, secondHeader - 2000);
  const std::string c = pkg.substr(secondHeader);
  struct Case {
    const char* what;
    std::vector<std::string> chunks;
    Answer answer;
  };
  const Case cases[] = {
      {"inside a file, answered inside", {a, "", b, c}, Answer::kInside},
      {"inside a file, answered later", {a, "", "", b, c}, Answer::kLater},
      {"between the files, answered later", {a, b, "", c}, Answer::kLater},
      {"between the files, answered inside", {a, b, "", "", c}, Answer::kInside},
  };
  ExpectFiles expect;
  CamsimProcess camsim(CamsimArgs(expect.Args({first, second})));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  int uploads = 0;
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.what);
    Upload up(camsim.Port(kAddress));
    up.Host(cs.chunks, static_cast<int>(pkg.size()), cs.answer);
    ASSERT_EQ(up.host->Start(), 0);
    EXPECT_EQ(up.Final(), 0);
    // Empty chunks count like the others: the five chunks a, "", "", b, c need four requests.
    EXPECT_EQ(up.host->Fed(), cs.chunks.size());
    EXPECT_EQ(up.host->Asks(), cs.chunks.size() - 1);
    uploads += 2;
    const std::string log = camsim.Log();
    EXPECT_NE(log.find("firmware upload " + std::to_string(uploads - 1) + " \"evo-rootfs.img\" 5000 bytes: good"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("firmware upload " + std::to_string(uploads) + " \"u-boot.bin\" 700 bytes: good"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(Count(camsim.Log(), ": bad:"), 0);

  SCOPED_TRACE("a host that only answers with empty chunks");
  Upload up(camsim.Port(kAddress));
  // The time-out is in seconds and has to be set before Start, while no upload is using the
  // record.
  up.state->tuning.lowSpeedTime = 1;
  std::vector<std::string> chunks(1000, "");
  chunks.front() = a;
  // The total names the whole package although only the first 2000 bytes arrive, so the upload
  // goes on wanting data. The 999 empty chunks at 10 ms each would last about 10 s, far beyond the
  // 1 s limit.
  up.Host(chunks, static_cast<int>(pkg.size()), Answer::kLater, 10);
  const auto t0 = Clock::now();
  ASSERT_EQ(up.host->Start(), 0);
  EXPECT_EQ(up.Final(), CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(MsSince(t0), 5000);  // the empty answers (10 s of them) did not restart the wait
  // Shows that empty answers really were arriving while the limit ran out, and that the host had
  // not simply gone quiet.
  EXPECT_GT(up.host->Asks(), 5u);
}

// A host that answers every request for data at once, from within its callback,
// with an empty chunk is asked again once per second, not in a tight loop: inside
// a file and between two files alike. The upload still ends at the time-out.
TEST(FirmwareUpload, EmptyAnswersWithinTheCallbackAreAskedAgainOncePerSecond) {
  const FirmwareFile first{"evo-rootfs.img", FirmwareBytes(5000, 8)};
  const FirmwareFile second{"u-boot.bin", FirmwareBytes(700, 9)};
  const std::string pkg = FirmwarePackage({first, second}, false);
  struct Case {
    const char* what;
    size_t firstChunk;  // bytes of the package; every later chunk is empty
  };
  const Case cases[] = {{"inside a file", 2000}, {"between the files", pkg.find("u-boot.bin\n")}};
  CamsimProcess camsim(CamsimArgs({}));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Upload up(camsim.Port(kAddress));
    up.state->tuning.lowSpeedTime = 2;
    std::vector<std::string> chunks(10000, "");
    chunks.front() = pkg.substr(0, c.firstChunk);
    up.Host(chunks, static_cast<int>(pkg.size()), Answer::kInside);
    ASSERT_EQ(up.host->Start(), 0);
    EXPECT_EQ(up.Final(), CURLE_OPERATION_TIMEDOUT);
    // Asked at about 0, 1 and 2 s.
    EXPECT_GE(up.host->Asks(), 2u);
    EXPECT_LE(up.host->Asks(), 4u);
  }
}

// The time-out for want of data counts from the last data the host gave, also
// when that came from within the callback after an empty answer.
TEST(FirmwareUpload, TheWaitForDataCountsFromTheLastData) {
  const std::string pkg = FirmwarePackage({{"fw.bin", FirmwareBytes(8000, 10)}}, false);
  CamsimProcess camsim(CamsimArgs({}));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  Upload up(camsim.Port(kAddress));
  up.state->tuning.lowSpeedTime = 2;
  // Each request is answered a second after it came: the first with nothing, the
  // second with data, the third never.
  up.Host({pkg.substr(0, 2000), "", pkg.substr(2000, 2000), pkg.substr(4000)}, static_cast<int>(pkg.size()),
          Answer::kInsideAfterDelay, 1000);
  up.host->StopAfter(3);
  ASSERT_EQ(up.host->Start(), 0);
  EXPECT_EQ(up.Final(), CURLE_OPERATION_TIMEDOUT);
  const int64_t waited = MsSince(up.host->LastFedAt());
  EXPECT_GE(waited, 2000);
  EXPECT_LT(waited, 6000);
  EXPECT_EQ(up.host->Fed(), 3u);
}

// The camera's answer decides the status; only 200 leads to the reboot request.
TEST(FirmwareUpload, CameraAnswersAndFaultsGiveTheirStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> camsim;
    const char* password;
    // Either one of the upload's own codes or, when no HTTP answer came, libcurl's error code
    // passed on as it is.
    int status;
  };
  // Among the HTTP answers 401 gives 11, 204 gives 202, and the 500 and 302 tried here both give
  // 201. The last two cases are slow but correct cameras and must still succeed.
  const Case cases[] = {
      {"wrong password: 401", {}, "wrong", 11},
      {"401 whatever the credentials", {"--fault", "deny@/alta"}, "secret", 11},
      {"204", {"--firmware-answer", "204"}, "secret", 202},
      {"500", {"--firmware-answer", "500"}, "secret", 201},
      {"302", {"--firmware-answer", "302"}, "secret", 201},
      {"closed without an answer", {"--fault", "close@/alta"}, "secret", CURLE_GOT_NOTHING},
      {"reset", {"--fault", "reset@/alta"}, "secret", CURLE_RECV_ERROR},
      {"no \"100 Continue\" (libcurl goes on after 1 s)", {"--no-continue"}, "secret", 0},
      {"answer byte by byte", {"--fault", "slow@/alta", "--slow-ms", "1"}, "secret", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The faults are command-line options, so each case needs a camsim of its own.
    CamsimProcess camsim(CamsimArgs(c.camsim));
    ASSERT_TRUE(camsim.Ready()) << camsim.Error();
    Upload up(camsim.Port(kAddress), c.password);
    // Two files, so that a failure on the first also shows whether the second is still sent.
    up.Host(FirmwarePackage({{"fw.bin", "0123456789"}, {"second.bin", "abc"}}, false));
    ASSERT_EQ(up.host->Start(), 0);
    EXPECT_EQ(up.Final(), c.status);
    up.state.reset();  // the thread has left: a reboot request, if any, is on its way
    if (c.status == 0) {
      EXPECT_TRUE(camsim.WaitForLog("reboot requested"));
      EXPECT_EQ(Count(camsim.Log(), "bytes: good"), 2);
    } else {
      // A request that should not come cannot be waited for, so a stray one gets 100 ms to reach
      // the log before its absence is checked.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string log = camsim.Log();
      EXPECT_EQ(log.find("reboot"), std::string::npos) << log;
      EXPECT_EQ(log.find("second.bin"), std::string::npos) << "no POST after a failed one\n" << log;
    }
  }
}

// A header after the first that cannot be read ends the upload with 202.
TEST(FirmwareUpload, UnreadableLaterHeaderEndsWith202) {
  CamsimProcess camsim(CamsimArgs({}));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  Upload up(camsim.Port(kAddress));
  // The size line "12x" is not a number. The bad header is part of the announced total, so the
  // upload has to read it after the first file has been accepted.
  up.Host(FirmwarePackage({{"fw.bin", "0123456789"}}, false) + "next.bin\n12x\nabc");
  ASSERT_EQ(up.host->Start(), 0);
  EXPECT_EQ(up.Final(), 202);
  up.state.reset();
  const std::string log = camsim.Log();
  EXPECT_EQ(Count(log, "bytes: good"), 1) << log;
  EXPECT_EQ(log.find("reboot"), std::string::npos) << log;
}

TEST(FirmwareUpload, AbortWhilePausedEndsTheTransferWithTheAbortCode) {
  CamsimProcess camsim(CamsimArgs({}));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  Upload up(camsim.Port(kAddress));
  const std::string pkg = FirmwarePackage({{"fw.bin", FirmwareBytes(5000, 3)}}, false);
  up.Host(SplitPackage(pkg, {2000}), static_cast<int>(pkg.size()), Answer::kLater);
  // The host feeds the first 2000 bytes and leaves the request that follows unanswered, which
  // keeps the transfer paused in the middle of the file.
  up.host->StopAfter(1);
  ASSERT_EQ(up.host->Start(), 0);
  ASSERT_TRUE(up.host->WaitAsks(1, kWaitMs));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the transfer is paused now
  const auto t0 = Clock::now();
  EXPECT_EQ(up.Abort(), 0);
  EXPECT_EQ(up.Final(), CURLE_ABORTED_BY_CALLBACK);
  // The abort has to wake a paused transfer by itself; the low-speed limit is not shortened in
  // this test.
  EXPECT_LT(MsSince(t0), 2000);
  // The camera sees the connection end before the announced Content-Length, so it logs a short
  // body.
  EXPECT_TRUE(camsim.WaitForLog("bad: body ended after"));
  up.state.reset();
  EXPECT_EQ(camsim.Log().find("reboot"), std::string::npos);
}

// Nothing stays stuck: a host that stops feeding and a camera that stops answering
// both end the upload with libcurl's time-out code (limits shortened for the test).
TEST(FirmwareUpload, StalledHostOrCameraEndsWithTheTimeOutCode) {
  {
    SCOPED_TRACE("the host answers no request");
    CamsimProcess camsim(CamsimArgs({}));
    ASSERT_TRUE(camsim.Ready()) << camsim.Error();
    Upload up(camsim.Port(kAddress));
    up.state->tuning.lowSpeedTime = 1;
    const std::string pkg = FirmwarePackage({{"fw.bin", FirmwareBytes(5000, 4)}}, false);
    up.Host(SplitPackage(pkg, {3000}), static_cast<int>(pkg.size()), Answer::kLater);
    // Only the first 3000 bytes are fed, so the transfer waits for the host and not for the
    // network.
    up.host->StopAfter(1);
    const auto t0 = Clock::now();
    ASSERT_EQ(up.host->Start(), 0);
    EXPECT_EQ(up.Final(), CURLE_OPERATION_TIMEDOUT);
    EXPECT_LT(MsSince(t0), 10000);
  }
  {
    SCOPED_TRACE("the camera never answers");
    CamsimProcess camsim(CamsimArgs({"--fault", "silence@/alta"}));
    ASSERT_TRUE(camsim.Ready()) << camsim.Error();
    Upload up(camsim.Port(kAddress));
    up.state->tuning.lowSpeedTime = 1;
    // The whole package is there from the start, so what runs out here is the wait for the
    // camera's answer.
    up.Host(FirmwarePackage({{"fw.bin", "0123456789"}}, false));
    ASSERT_EQ(up.host->Start(), 0);
    EXPECT_EQ(up.Final(), CURLE_OPERATION_TIMEDOUT);
  }
}

// The camera object goes away while its upload waits for data: the record's
// destructor ends the transfer at once and the host hears nothing more.
TEST(FirmwareUpload, DestroyingTheRecordEndsAPausedUpload) {
  CamsimProcess camsim(CamsimArgs({}));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  Upload up(camsim.Port(kAddress));
  const std::string pkg = FirmwarePackage({{"fw.bin", FirmwareBytes(5000, 5)}}, false);
  up.Host(SplitPackage(pkg, {2000}), static_cast<int>(pkg.size()), Answer::kLater);
  up.host->StopAfter(1);
  ASSERT_EQ(up.host->Start(), 0);
  ASSERT_TRUE(up.host->WaitAsks(1, kWaitMs));
  const auto t0 = Clock::now();
  // Nobody has called Abort, so the destructor itself must end the transfer; the time limit
  // catches one that waits for data or for the low-speed limit instead.
  up.state.reset();
  EXPECT_LT(MsSince(t0), 2000);
  EXPECT_EQ(up.host->Statuses(), std::vector<int>{0});  // the request only, no report
  EXPECT_TRUE(camsim.WaitForLog("bad: body ended after"));
}

TEST(FirmwareUpload, FirstChunkWhileAnUploadRunsIsRefused) {
  CamsimProcess camsim(CamsimArgs({}));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  Upload up(camsim.Port(kAddress));
  const std::string pkg = FirmwarePackage({{"fw.bin", FirmwareBytes(5000, 6)}}, false);
  // The 200 ms before each answer leave time to offer a second first chunk while the upload waits
  // for its next one.
  up.Host(SplitPackage(pkg, {2000}), static_cast<int>(pkg.size()), Answer::kLater, 200);
  ASSERT_EQ(up.host->Start(), 0);
  ASSERT_TRUE(up.host->WaitAsks(1, kWaitMs));
  // The last argument, continuation 0, marks this as the start of a new upload. It must be refused
  // without disturbing the running one, which then finishes with 0 and a single POST.
  EXPECT_EQ(fwupload::FirmwareUpgrade(up.camera, *up.state, up.thread, pkg.data(), 2000,
                                      static_cast<int>(pkg.size()), 0, 0),
            CAMERR_TOO_MANY_UPDATES_RUNNING);
  EXPECT_EQ(up.Final(), 0);
  EXPECT_TRUE(camsim.WaitForLog("reboot requested"));
  EXPECT_EQ(Count(camsim.Log(), "firmware upload"), 1);
}

// Port 80 (and 0) leave the port out of the upload URL; the reboot request writes
// it unless it is 0. Both reach the camera's port 80.
TEST(FirmwareUpload, CameraOnPort80) {
  CamsimProcess camsim(CamsimArgs({}));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  ASSERT_TRUE(camsim.HasPort80(kAddress)) << "camsim could not bind port 80 of " << kAddress;
  for (uint16_t port : {80, 0}) {
    SCOPED_TRACE(port);
    const size_t before = static_cast<size_t>(Count(camsim.Log(), "reboot requested"));
    Upload up(port);
    up.Host(FirmwarePackage({{"fw.bin", "0123456789"}}, false));
    ASSERT_EQ(up.host->Start(), 0);
    EXPECT_EQ(up.Final(), 0);
    up.state.reset();
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (static_cast<size_t>(Count(camsim.Log(), "reboot requested")) == before && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(static_cast<size_t>(Count(camsim.Log(), "reboot requested")), before + 1);
  }
  const std::string log = camsim.Log();
  EXPECT_EQ(Count(log, "  Host: 127.0.74.2\\r\n  Authorization: *** (user \"admin\": good)\\r\n  Expect"), 2) << log;
}

// camsim's verdicts mean something only if it refuses what is not byte-exact:
// requests sent here with plain libcurl, each with one thing wrong.
TEST(FirmwareUpload, CamsimRefusesUploadsThatAreNotExact) {
  const FirmwareFile file{"fw.bin", "0123456789"};
  const std::string good = FirmwareBody(file);
  const std::string type = "Content-Type: multipart/form-data; boundary------------------------------a89fd86d624d";
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::string body;
    long code;
    const char* verdict;
  };
  std::string otherContent = good;
  otherContent[good.find("0123") + 3] = 'X';
  std::string badTrailer = good;
  badTrailer[badTrailer.size() - 5] = '-';
  const Case cases[] = {
      {"exact", {"Expect: 100-continue", "Accept: text/plain", type}, good, 200, "\"fw.bin\" 10 bytes: good"},
      {"boundary with \"=\"",
       {"Expect: 100-continue", "Accept: text/plain",
        "Content-Type: multipart/form-data; boundary=------------------------------a89fd86d624d"},
       good, 400, "bad: Content-Type is"},
      {"no Accept", {"Expect: 100-continue", type}, good, 400, "bad: Accept"},
      {"no Expect", {"Expect:", "Accept: text/plain", type}, good, 400, "bad: no \"Expect: 100-continue\""},
      {"content differs", {"Expect: 100-continue", "Accept: text/plain", type}, otherContent, 400,
       "bad: \"fw.bin\": content differs at byte 3"},
      {"trailer differs", {"Expect: 100-continue", "Accept: text/plain", type}, badTrailer, 400,
       "bad: \"fw.bin\": body does not end with the Submit part"},
      {"file not expected", {"Expect: 100-continue", "Accept: text/plain", type},
       FirmwareBody({"other.bin", "0123456789"}), 400, "bad: \"other.bin\": unexpected file"},
      {"delimiter with leading \"--\"", {"Expect: 100-continue", "Accept: text/plain", type}, "--" + good, 400,
       "bad: part head does not start"},
  };
  ExpectFiles expect;
  CamsimProcess camsim(CamsimArgs(expect.Args({file})));
  ASSERT_TRUE(camsim.Ready()) << camsim.Error();
  const std::string url = "http://127.0.74.2:" + std::to_string(camsim.Port(kAddress)) + "/alta/update.cgi";
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    curl_slist* headers = nullptr;
    for (const auto& h : c.headers) headers = curl_slist_append(headers, h.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, "admin");
    curl_easy_setopt(easy, CURLOPT_PASSWORD, "secret");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, c.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(c.body.size()));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char*, size_t n, size_t m, void*) { return n * m; });
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    EXPECT_EQ(code, c.code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    const std::string line = "firmware upload " + std::to_string(++number);
    const std::string log = camsim.Log();
    const size_t at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(c.verdict), std::string::npos) << log.substr(at);
  }
}

}  // namespace

// HttpGet on a thread that has a stop token: a request of the token ends the connect
// and every wait for the camera at once; without a request nothing changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "framework/HttpClient.h"
#include "framework/StopToken.h"
#include "tests/support/FrozenPeer.h"
#include "tests/support/LoopbackHttpServer.h"

namespace {

using testsupport::FrozenListener;
using testsupport::LoopbackHttpServer;
using testsupport::ReplyScript;
using Clock = std::chrono::steady_clock;

// Generous for sanitizers; the waits stopped here would otherwise last 10 s or more.
constexpr int kStopBoundMs = 1000;

struct Outcome {
  int result = -1;
  int size = 0;
  int socket = -1;
  int64_t ms = 0;
};

// HttpGet on a thread with token installed; the token is requested after
// requestAfterMs (never when negative).
Outcome GetWithToken(StopToken& token, const std::string& url, int requestAfterMs, int socketIn = -1,
                     HttpMode mode = HTTP_MODE_CLOSE, int timeoutMs = 10000) {
  Outcome o;
  o.socket = socketIn;
  std::thread stopper;
  if (requestAfterMs >= 0)
    stopper = std::thread([&token, requestAfterMs] {
      std::this_thread::sleep_for(std::chrono::milliseconds(requestAfterMs));
      token.Request();
    });
  std::thread caller([&] {
    const ScopedStopToken installed(&token);
    char answer[512];
    int size = sizeof answer;
    int header = 0;
    const auto t0 = Clock::now();
    o.result = HttpGet(url.c_str(), "admin", "pw", answer, &size, &header, &o.socket, mode, 1, timeoutMs);
    o.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    o.size = size;
  });
  caller.join();
  if (stopper.joinable()) stopper.join();
  return o;
}

bool IsOpen(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

TEST(HttpGetStop, RequestEndsTheConnectAndTheWaitsAtOnce) {
  FrozenListener frozen("127.0.0.1");
  ASSERT_TRUE(frozen.Full());
  LoopbackHttpServer silent;  // accepts, reads the request, never answers
  LoopbackHttpServer trickling;
  ReplyScript trickle;
  for (int i = 0; i < 20; ++i) trickle.Send("H").Pause(300);  // each byte renews the wait
  trickling.SetReply(trickle);

  struct Case {
    const char* what;
    std::string url;
  };
  const Case cases[] = {
      {"connect never answered", "http://127.0.0.1:" + std::to_string(frozen.Port()) + "/io/input.cgi"},
      {"answer never comes", silent.Url("/io/input.cgi")},
      {"answer trickles", trickling.Url("/io/input.cgi")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StopToken token;
    const Outcome o = GetWithToken(token, c.url, 200);
    EXPECT_EQ(o.result, 0);  // what came so far is not used
    EXPECT_EQ(o.socket, -1);
    EXPECT_GE(o.ms, 150);
    EXPECT_LT(o.ms, kStopBoundMs);
  }
}

// A kept connection (the motion stream) read on after a stop: the read gives up
// with 0, and the socket is the caller's, open and unchanged.
TEST(HttpGetStop, KeptConnectionIsLeftOpen) {
  LoopbackHttpServer server;
  server.SetReply(ReplyScript().Send("HTTP/1.0 200 OK\r\n\r\nalarm=0\r\n"));
  StopToken first;
  const Outcome opened = GetWithToken(first, server.Url("/io/motiondata.cgi"), -1, -1, HTTP_MODE_STREAM, 2000);
  ASSERT_EQ(opened.result, 1);
  ASSERT_TRUE(IsOpen(opened.socket));

  StopToken token;
  const Outcome o = GetWithToken(token, "", 200, opened.socket, HTTP_MODE_STREAM, 10000);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.socket, opened.socket);
  EXPECT_TRUE(IsOpen(o.socket));
  EXPECT_LT(o.ms, kStopBoundMs);
  close(opened.socket);
}

TEST(HttpGetStop, RequestBeforeTheCallSendsNothing) {
  LoopbackHttpServer server;
  server.SetReply(ReplyScript().Send("HTTP/1.0 200 OK\r\n\r\nok").Close());
  StopToken token;
  token.Request();
  const Outcome o = GetWithToken(token, server.Url("/x"), -1);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.socket, -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

// With a token installed and never requested, the exchange is the one made
// without a token: same request bytes, same result and answer, and a refused
// connection still fails at once.
TEST(HttpGetStop, TokenWithoutRequestChangesNothing) {
  LoopbackHttpServer server;
  server.SetReply(ReplyScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok").Close());
  auto get = [&](bool withToken) {
    StopToken token;
    const ScopedStopToken installed(withToken ? &token : nullptr);
    char answer[256] = {};
    int size = sizeof answer;
    int header = 0;
    int socket = -1;
    const int r = HttpGet(server.Url("/a?b=c").c_str(), "admin", "pw", answer, &size, &header, &socket,
                          HTTP_MODE_KEEP_ALIVE, 1, 2000);
    if (socket != -1) close(socket);
    return std::to_string(r) + " " + std::to_string(size) + " " + std::to_string(header) + " " + answer;
  };
  const std::string without = get(false);
  const std::string with = get(true);
  EXPECT_EQ(with, without);
  EXPECT_EQ(with, "1 40 38 HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_EQ(server.ConnectionCount(), 2u);
  EXPECT_EQ(server.Received(1), server.Received(0));

  // A port nothing listens on: refused at once, with or without a token.
  LoopbackHttpServer* gone = new LoopbackHttpServer;
  const std::string url = gone->Url("/x");
  delete gone;
  StopToken token;
  const Outcome refused = GetWithToken(token, url, -1);
  EXPECT_EQ(refused.result, 0);
  EXPECT_EQ(refused.socket, -1);
  EXPECT_LT(refused.ms, kStopBoundMs);
}

TEST(StopToken, SleepEndsOnRequestOrAfterItsTime) {
  StopToken token;
  auto t0 = Clock::now();
  EXPECT_FALSE(token.SleepFor(50));
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(50));

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    token.Request();
  });
  t0 = Clock::now();
  EXPECT_TRUE(token.SleepFor(10000));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(kStopBoundMs));
  stopper.join();

  token.Reset();
  EXPECT_FALSE(token.IsRequested());
  EXPECT_FALSE(token.SleepFor(10));  // the wake-up was read down with the request
}

}  // namespace

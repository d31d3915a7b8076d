#include "framework/HttpClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"

using testsupport::LoopbackHttpServer;
using testsupport::ReplyScript;

namespace {

// The request exactly as cameras receive it.
std::string ExpectedRequest(const std::string& path, const std::string& host, const std::string& basic,
                            bool keepAlive) {
  std::string r = "GET " + path + " HTTP/1.0\r\n";
  if (!basic.empty()) r += "Authorization: Basic " + basic + "\r\n";
  r += "Accept-Language: en\r\n"
       "Accept-Encoding: gzip, deflate\r\n"
       "Cache-Control: no-cache\r\n"
       "Proxy-Connection: Keep-Alive\r\n";
  if (keepAlive) r += "Connection: Keep-Alive\r\n";
  r += "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows NT; DigExt; DTS Agent;)\r\n";
  r += "Host: " + host + "\r\n";
  r += "Content-Type: application/x-www-form-urlencoded\r\n"
       "Accept: image/gif, image/x-bitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
       "application/vnd.ms-excel, application/msword, application/x-comet, */*\r\n"
       "\r\n";
  return r;
}

// "<P>" in a URL template stands for the server's port.
std::string WithPort(std::string url, uint16_t port) {
  const auto at = url.find("<P>");
  if (at != std::string::npos) url.replace(at, 3, std::to_string(port));
  return url;
}

bool IsOpenFd(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

struct Outcome {
  int result = -99;
  int size = 0;
  int headerLength = -99;
  int socket = -1;
  std::string answer;  // the first size bytes of the buffer
  bool nulAfterAnswer = false;
  long long ms = 0;
};

Outcome Get(const char* url, const char* user, const char* password, HttpMode mode, int capacity = 4096,
            int timeoutMs = 3000, int socket = -1, int readAnswer = 1) {
  std::vector<char> buffer(capacity > 0 ? size_t(capacity) : size_t(kHttpDefaultAnswerCapacity) + 1, '#');
  Outcome o;
  o.size = capacity;
  o.socket = socket;
  const auto start = std::chrono::steady_clock::now();
  o.result = HttpGet(url, user, password, buffer.data(), &o.size, &o.headerLength, &o.socket, mode, readAnswer,
                     timeoutMs);
  o.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (o.size >= 0 && size_t(o.size) < buffer.size()) {
    o.answer.assign(buffer.data(), size_t(o.size));
    o.nulAfterAnswer = buffer[size_t(o.size)] == '\0';
  }
  return o;
}

const ReplyScript kOkAndClose = ReplyScript().Send("HTTP/1.0 200 OK\r\n\r\n").Close();

}  // namespace

TEST(HttpGetRequest, SendsExactRequestLinesForEachUrlAndCredentials) {
  struct Case {
    const char* url;
    const char* user;
    const char* password;
    HttpMode mode;
    const char* path;
    const char* host;
    const char* basic;  // expected Authorization value, "" for no line
  };
  const Case cases[] = {
      // Path and query sent unchanged; the Host line carries the host alone.
      {"http://127.0.0.1:<P>/a?b=c", "", "", HTTP_MODE_CLOSE, "/a?b=c", "127.0.0.1", ""},
      {"http://127.0.0.1:<P>/cgi-bin/q.cgi?x=%41&y=a+b", "", "", HTTP_MODE_CLOSE, "/cgi-bin/q.cgi?x=%41&y=a+b",
       "127.0.0.1", ""},
      // The scheme is compared ignoring case.
      {"HTTP://127.0.0.1:<P>/x", "", "", HTTP_MODE_CLOSE, "/x", "127.0.0.1", ""},
      {"hTtP://127.0.0.1:<P>/x", "", "", HTTP_MODE_CLOSE, "/x", "127.0.0.1", ""},
      // A host name goes through a name look-up and is sent as written.
      {"http://localhost:<P>/x", "", "", HTTP_MODE_CLOSE, "/x", "localhost", ""},
      // Joined length 10 (remainder 1): two "=".
      {"http://127.0.0.1:<P>/x", "admin", "1234", HTTP_MODE_CLOSE, "/x", "127.0.0.1", "YWRtaW46MTIzNA=="},
      // Joined length 6 (multiple of 3): no "=".
      {"http://127.0.0.1:<P>/x", "abc", "de", HTTP_MODE_CLOSE, "/x", "127.0.0.1", "YWJjOmRl"},
      // Joined length 5 (remainder 2): one "=".
      {"http://127.0.0.1:<P>/x", "abc", "d", HTTP_MODE_CLOSE, "/x", "127.0.0.1", "YWJjOmQ="},
      // An empty user sends no Authorization line, whatever the password.
      {"http://127.0.0.1:<P>/x", "", "secret", HTTP_MODE_CLOSE, "/x", "127.0.0.1", ""},
      // Credentials in the URL replace the arguments ...
      {"http://root:pass@127.0.0.1:<P>/x", "u", "p", HTTP_MODE_CLOSE, "/x", "127.0.0.1", "cm9vdDpwYXNz"},
      // ... and a user alone keeps the password argument.
      {"http://root@127.0.0.1:<P>/x", "u", "p", HTTP_MODE_CLOSE, "/x", "127.0.0.1", "cm9vdDpw"},
      // Only HTTP_MODE_KEEP_ALIVE adds its line, right after Proxy-Connection.
      {"http://127.0.0.1:<P>/x", "user", "pw", HTTP_MODE_KEEP_ALIVE, "/x", "127.0.0.1", "dXNlcjpwdw=="},
      {"http://127.0.0.1:<P>/x", "user", "pw", HTTP_MODE_STREAM, "/x", "127.0.0.1", "dXNlcjpwdw=="},
  };
  LoopbackHttpServer server;
  server.SetReply(kOkAndClose);
  size_t connection = 0;
  for (const Case& c : cases) {
    const std::string url = WithPort(c.url, server.Port());
    SCOPED_TRACE(url);
    Outcome o = Get(url.c_str(), c.user, c.password, c.mode);
    // The camera closed after its 19 bytes; in stream mode the first piece ends the call.
    EXPECT_EQ(o.result, c.mode == HTTP_MODE_STREAM ? 1 : 19);
    if (o.socket != -1) close(o.socket);
    EXPECT_EQ(server.Received(connection++), ExpectedRequest(c.path, c.host, c.basic, c.mode == HTTP_MODE_KEEP_ALIVE));
  }
  EXPECT_EQ(server.ConnectionCount(), connection);
}

// The builder's request, host and port, and the bytes HttpGet sends, against requests
// written out line by line.
TEST(HttpGetRequest, BuiltRequestIsTheOneSent) {
  const std::string commonTail =
      "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows NT; DigExt; DTS Agent;)\r\n";
  const std::string accept =
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Accept: image/gif, image/x-bitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
      "application/vnd.ms-excel, application/msword, application/x-comet, */*\r\n"
      "\r\n";
  struct Case {
    const char* url;
    HttpMode mode;
    const char* host;
    std::string request;
  };
  const Case cases[] = {
      {"http://root:pass@127.0.0.1:<P>/a?b=c", HTTP_MODE_CLOSE, "127.0.0.1",
       "GET /a?b=c HTTP/1.0\r\n"
       "Authorization: Basic cm9vdDpwYXNz\r\n"
       "Accept-Language: en\r\n"
       "Accept-Encoding: gzip, deflate\r\n"
       "Cache-Control: no-cache\r\n"
       "Proxy-Connection: Keep-Alive\r\n" +
           commonTail + "Host: 127.0.0.1\r\n" + accept},
      {"HTTP://localhost:<P>/x", HTTP_MODE_KEEP_ALIVE, "localhost",
       "GET /x HTTP/1.0\r\n"
       "Authorization: Basic dTpw\r\n"
       "Accept-Language: en\r\n"
       "Accept-Encoding: gzip, deflate\r\n"
       "Cache-Control: no-cache\r\n"
       "Proxy-Connection: Keep-Alive\r\n"
       "Connection: Keep-Alive\r\n" +
           commonTail + "Host: localhost\r\n" + accept},
      {"http://127.0.0.1:<P>/cgi-bin/q.cgi?x=1", HTTP_MODE_STREAM, "127.0.0.1",
       "GET /cgi-bin/q.cgi?x=1 HTTP/1.0\r\n"
       "Authorization: Basic dTpw\r\n"
       "Accept-Language: en\r\n"
       "Accept-Encoding: gzip, deflate\r\n"
       "Cache-Control: no-cache\r\n"
       "Proxy-Connection: Keep-Alive\r\n" +
           commonTail + "Host: 127.0.0.1\r\n" + accept},
  };
  LoopbackHttpServer server;
  server.SetReply(kOkAndClose);
  size_t connection = 0;
  for (const Case& c : cases) {
    const std::string url = WithPort(c.url, server.Port());
    SCOPED_TRACE(url);
    std::string request, host;
    uint16_t port = 0;
    ASSERT_EQ(HttpBuildRequest(url.c_str(), "u", "p", c.mode, request, host, port), 1);
    EXPECT_EQ(request, c.request);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, server.Port());
    Outcome o = Get(url.c_str(), "u", "p", c.mode);
    if (o.socket != -1) close(o.socket);
    EXPECT_EQ(server.Received(connection++), c.request);
  }
  std::string request = "untouched", host;
  uint16_t port = 0;
  EXPECT_EQ(HttpBuildRequest("http://127.0.0.1/a\r\nX: 1", "u", "p", HTTP_MODE_CLOSE, request, host, port), 0);
  EXPECT_EQ(request, "untouched");
}

TEST(HttpGetRequest, LengthLimitsAcceptTheLimitAndRefuseOneMore) {
  LoopbackHttpServer server;
  server.SetReply(kOkAndClose);
  std::string url = server.Url("/");
  const std::string path1024 = "/" + std::string(1024 - url.size(), 'p');
  url = server.Url(path1024);
  ASSERT_EQ(url.size(), 1024u);
  const std::string user511(511, 'u');
  const std::string password511(511, 'w');

  EXPECT_EQ(Get(url.c_str(), "", "", HTTP_MODE_CLOSE).result, 19);
  EXPECT_EQ(server.Received(0), ExpectedRequest(path1024, "127.0.0.1", "", false));
  EXPECT_EQ(Get((url + "p").c_str(), "", "", HTTP_MODE_CLOSE).result, 0);

  const std::string shortUrl = server.Url("/x");
  EXPECT_EQ(Get(shortUrl.c_str(), user511.c_str(), password511.c_str(), HTTP_MODE_CLOSE).result, 19);
  EXPECT_NE(server.Received(1).find("Authorization: Basic "), std::string::npos);
  EXPECT_EQ(Get(shortUrl.c_str(), (user511 + "u").c_str(), "", HTTP_MODE_CLOSE).result, 0);
  EXPECT_EQ(Get(shortUrl.c_str(), "u", (password511 + "w").c_str(), HTTP_MODE_CLOSE).result, 0);
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST(HttpGetRequest, CredentialsMayHoldAnyByteAsTheyGoBase64Encoded) {
  struct Case {
    const char* user;
    const char* password;
    const char* basic;
  };
  const Case cases[] = {
      {"admin", "pw\t1", "YWRtaW46cHcJMQ=="},               // TAB in the password
      {"admin", "pw\x7f", "YWRtaW46cHd/"},                  // DEL
      {"ad\r\nX-Injected: 1", "pw", "YWQNClgtSW5qZWN0ZWQ6IDE6cHc="},  // CR LF stay inside the Base64 text
  };
  LoopbackHttpServer server;
  server.SetReply(kOkAndClose);
  size_t connection = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.basic);
    EXPECT_EQ(Get(server.Url("/x").c_str(), c.user, c.password, HTTP_MODE_CLOSE).result, 19);
    EXPECT_EQ(server.Received(connection++), ExpectedRequest("/x", "127.0.0.1", c.basic, false));
  }
}

TEST(HttpGetRequest, RefusedUrlsAndCredentialsSendNothing) {
  struct Case {
    const char* url;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {nullptr, "", ""},
      {"", "", ""},
      {"https://127.0.0.1:<P>/x", "", ""},
      {"127.0.0.1:<P>/x", "", ""},          // no "://": empty scheme
      {"http://127.0.0.1:0/x", "", ""},     // port 0
      {"http://127.0.0.1:abc/x", "", ""},   // no digits: port 0
      {"http://127.0.0.1:70000/x", "", ""}, // would wrap to another port
      {"http://:<P>/x", "", ""},            // empty host
      {"http:///x", "", ""},
      {"http://255.255.255.255:<P>/x", "", ""},  // counts as a failed look-up
      // Control characters would let the text add request lines of its own.
      {"http://127.0.0.1:<P>/x HTTP/1.0\r\nX-Injected: 1\r\n", "", ""},
      {"http://127.0.0.1:<P>/x\n", "", ""},
      {"http://127.0.0.1:<P>/x\ty", "", ""},
      {"http://127.0.0.1:<P>/x\x7f", "", ""},
      {"http://adm\r\nin:pw@127.0.0.1:<P>/x", "", ""},  // credentials inside the URL are URL text
  };
  LoopbackHttpServer server;
  server.SetReply(kOkAndClose);
  for (const Case& c : cases) {
    const std::string url = c.url ? WithPort(c.url, server.Port()) : std::string();
    SCOPED_TRACE(c.url ? url : "(null)");
    Outcome o = Get(c.url ? url.c_str() : nullptr, c.user, c.password, HTTP_MODE_CLOSE);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.socket, -1);
  }
  // One good request afterwards is the server's first and only connection.
  EXPECT_EQ(Get(server.Url("/ok").c_str(), "", "", HTTP_MODE_CLOSE).result, 19);
  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_EQ(server.Received(0), ExpectedRequest("/ok", "127.0.0.1", "", false));
}

// An address of this test's own: no other test binds its port 80 while tests run in parallel.
TEST(HttpGetRequest, UrlWithoutPortUsesPort80) {
  std::unique_ptr<LoopbackHttpServer> server;
  try {
    server = std::make_unique<LoopbackHttpServer>("127.0.75.9", 80);
  } catch (const std::system_error& e) {
    FAIL() << "cannot listen on 127.0.75.9:80 (" << e.what() << ")";
  }
  server->SetReply(kOkAndClose);
  EXPECT_EQ(Get("http://127.0.75.9/a?b=c", "", "", HTTP_MODE_CLOSE).result, 19);
  EXPECT_EQ(server->Received(0), ExpectedRequest("/a?b=c", "127.0.75.9", "", false));
}

TEST(HttpGetRequest, ReadAnswerZeroReturnsRightAfterTheSend) {
  LoopbackHttpServer server;
  server.SetReply(ReplyScript().Pause(100).Send("HTTP/1.0 200 OK\r\n\r\nlate"));
  Outcome closed = Get(server.Url("/a").c_str(), "", "", HTTP_MODE_CLOSE, 4096, 3000, -1, 0);
  EXPECT_EQ(closed.result, 1);
  EXPECT_EQ(closed.size, 0);
  EXPECT_EQ(closed.socket, -1);
  EXPECT_TRUE(server.WaitForPeerClose(0, 2000));
  EXPECT_EQ(server.Received(0), ExpectedRequest("/a", "127.0.0.1", "", false));

  // In stream mode the connection comes back open and a later call reads the answer.
  Outcome kept = Get(server.Url("/b").c_str(), "", "", HTTP_MODE_STREAM, 4096, 3000, -1, 0);
  EXPECT_EQ(kept.result, 1);
  EXPECT_EQ(kept.size, 0);
  ASSERT_TRUE(IsOpenFd(kept.socket));
  Outcome answer = Get(nullptr, "", "", HTTP_MODE_STREAM, 4096, 3000, kept.socket);
  EXPECT_EQ(answer.result, 1);
  EXPECT_EQ(answer.answer, "HTTP/1.0 200 OK\r\n\r\nlate");
  EXPECT_EQ(answer.headerLength, 0);  // follow-up reads on a kept stream do not look for the header
  close(kept.socket);
}

struct AnswerCase {
  const char* name;
  ReplyScript reply;
  int capacity;
  HttpMode mode;
  int timeoutMs;
  int result;
  int size;
  int headerLength;
  bool socketOpen;
};

TEST(HttpGetAnswer, EndsAndResultsFollowTheAnswer) {
  // Header block of exactly 40 bytes announcing 5 body bytes.
  const std::string header40 = "HTTP/1.0 200 Good\r\nContent-Length: 5\r\n\r\n";
  ASSERT_EQ(header40.size(), 40u);
  const std::string big(1000, 'x');
  const int quick = 5000;  // cases that must end well before this
  const int slow = 150;    // cases that end on the wait time-out
  const std::vector<AnswerCase> cases = {
      {"announced length reached without waiting", ReplyScript().Send(header40 + "12345"), 4096, HTTP_MODE_CLOSE,
       quick, 1, 45, 40, false},
      {"announced length reached over pieces", ReplyScript().Send(header40).Pause(50).Send("12").Pause(50).Send("345"),
       4096, HTTP_MODE_CLOSE, quick, 1, 45, 40, false},
      {"longer than announced: read to the close", ReplyScript().Send(header40 + "12345678").Close(), 4096,
       HTTP_MODE_CLOSE, quick, 48, 48, 40, false},
      {"no header, camera closes", ReplyScript().Send("hello").Close(), 4096, HTTP_MODE_CLOSE, quick, 5, 5, 0, false},
      {"no header, wait times out", ReplyScript().Send("hello"), 4096, HTTP_MODE_CLOSE, slow, 1, 5, 0, false},
      {"header ends in LF LF", ReplyScript().Send("HTTP/1.0 200 OK\nA: b\n\nbody").Close(), 4096, HTTP_MODE_CLOSE,
       quick, 26, 26, 22, false},
      {"CR LF CR LF wins over an earlier LF LF", ReplyScript().Send("a\n\nb\r\n\r\nc").Close(), 4096, HTTP_MODE_CLOSE,
       quick, 9, 9, 8, false},
      {"header end split across pieces", ReplyScript().Send("HTTP/1.0 200 OK\r\n\r").Pause(50).Send("\nab").Close(),
       4096, HTTP_MODE_CLOSE, quick, 21, 21, 19, false},
      {"Content-Length token split across pieces",
       ReplyScript().Send("HTTP/1.0 200 OK\r\nContent-Len").Pause(50).Send("gth: 3\r\n\r\nabc"), 4096,
       HTTP_MODE_CLOSE, quick, 1, 41, 38, false},
      // Small embedded servers write their header a few bytes at a time: the total
      // counts the whole header block, not the part of it that had arrived.
      {"Content-Length line before the blank line, in pieces",
       ReplyScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n").Pause(50).Send("Server: x\r\n").Pause(50)
           .Send("\r\n").Pause(50).Send("a").Pause(50).Send("bc"),
       4096, HTTP_MODE_CLOSE, quick, 1, 52, 49, false},
      {"keep-alive header in pieces", ReplyScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n").Pause(50)
           .Send("\r\nab"),
       4096, HTTP_MODE_KEEP_ALIVE, quick, 1, 40, 38, true},
      {"Content-Length text of 15 characters is used", ReplyScript().Send("HTTP/1.0 200 OK\r\nContent-Length: "
                                                                          "00000000000002\r\n\r\nab"),
       4096, HTTP_MODE_CLOSE, quick, 1, 53, 51, false},
      {"Content-Length text of 16 characters is not", ReplyScript().Send("HTTP/1.0 200 OK\r\nContent-Length: "
                                                                         "000000000000002\r\n\r\nab").Close(),
       4096, HTTP_MODE_CLOSE, quick, 54, 54, 52, false},
      // A Content-Length of 0 is a known length: the header block is the whole answer,
      // so the read ends on it, neither waiting for a time-out nor reading to a close.
      {"Content-Length 0, camera stays open", ReplyScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"),
       4096, HTTP_MODE_CLOSE, quick, 1, 38, 38, false},
      {"Content-Length 0, camera closes", ReplyScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n").Close(),
       4096, HTTP_MODE_CLOSE, quick, 1, 38, 38, false},
      {"Content-Length 0 before the blank line, in pieces",
       ReplyScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n").Pause(50).Send("\r\n"), 4096,
       HTTP_MODE_CLOSE, quick, 1, 38, 38, false},
      {"capacity 500 keeps 499 bytes", ReplyScript().Send(big), 500, HTTP_MODE_CLOSE, quick, 1, 499, 0, false},
      {"capacity 1 keeps nothing", ReplyScript().Send(big), 1, HTTP_MODE_CLOSE, quick, 1, 0, 0, false},
      {"closed before any byte", ReplyScript().Close(), 4096, HTTP_MODE_CLOSE, quick, 0, 0, 0, false},
      {"wait times out before any byte", ReplyScript(), 4096, HTTP_MODE_CLOSE, slow, 1, 0, 0, false},
      {"reset after a piece", ReplyScript().Send("HTTP/1.0 200 OK\r\n").Pause(100).Reset(), 4096, HTTP_MODE_CLOSE,
       quick, 0, 4096, 0, false},
      {"stream mode returns the first piece, open", ReplyScript().Send("HTTP/1.0 200 OK\r\n\r\n").Pause(100).Send("x"),
       4096, HTTP_MODE_STREAM, quick, 1, 19, 19, true},
      {"keep-alive hands the connection back", ReplyScript().Send(header40 + "12345"), 4096, HTTP_MODE_KEEP_ALIVE,
       quick, 1, 45, 40, true},
      {"keep-alive: camera closing still closes", ReplyScript().Send("abc").Close(), 4096, HTTP_MODE_KEEP_ALIVE, quick,
       3, 3, 0, false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server;
    server.SetReply(c.reply);
    std::string sent;
    bool serverCloses = false;
    for (const auto& step : c.reply.Steps()) {
      if (step.kind == ReplyScript::Step::Kind::kSend) sent += step.bytes;
      serverCloses |= step.kind == ReplyScript::Step::Kind::kClose || step.kind == ReplyScript::Step::Kind::kReset;
    }
    Outcome o = Get(server.Url("/q").c_str(), "", "", c.mode, c.capacity, c.timeoutMs);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.size, c.size);
    EXPECT_EQ(o.headerLength, c.headerLength);
    EXPECT_EQ(o.socket != -1, c.socketOpen);
    if (c.result != 0 || c.size == 0) {
      EXPECT_EQ(o.answer, sent.substr(0, size_t(c.size)));
      EXPECT_TRUE(o.nulAfterAnswer);
    }
    if (c.timeoutMs == quick) {
      EXPECT_LT(o.ms, quick / 2);
    }
    if (c.socketOpen) {
      EXPECT_TRUE(IsOpenFd(o.socket));
      close(o.socket);
    } else if (!serverCloses) {
      EXPECT_TRUE(server.WaitForPeerClose(0, 2000)) << "the call did not close its connection";
    }
  }
}

TEST(HttpGetAnswer, DefaultCapacityHolds3145727BytesAndTheNul) {
  LoopbackHttpServer server;
  server.SetReply(ReplyScript().Send(std::string(size_t(kHttpDefaultAnswerCapacity) + 100, 'z')));
  std::vector<char> buffer(3145728, '#');  // exactly the documented size, so an overrun shows under ASan
  int size = 0;
  int headerLength = -1;
  int socket = -1;
  const int result = HttpGet(server.Url("/big").c_str(), "", "", buffer.data(), &size, &headerLength, &socket,
                             HTTP_MODE_CLOSE, 1, 3000);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(size, 3145727);
  EXPECT_EQ(buffer[3145726], 'z');
  EXPECT_EQ(buffer[3145727], '\0');
  EXPECT_EQ(socket, -1);
}

TEST(HttpGetAnswer, StreamConnectionReadsPieceByPieceWithoutNewRequests) {
  LoopbackHttpServer server;
  server.SetReply(ReplyScript()
                      .Send("HTTP/1.0 200 OK\r\n\r\n")
                      .Pause(100)
                      .Send("--part\r\n\r\n")
                      .Pause(100)
                      .Send("level=3")
                      .Pause(100)
                      .Close());
  Outcome first = Get(server.Url("/motion").c_str(), "u", "p", HTTP_MODE_STREAM);
  EXPECT_EQ(first.result, 1);
  EXPECT_EQ(first.answer, "HTTP/1.0 200 OK\r\n\r\n");
  EXPECT_EQ(first.headerLength, 19);
  const int kept = first.socket;
  ASSERT_TRUE(IsOpenFd(kept));

  Outcome second = Get(nullptr, nullptr, nullptr, HTTP_MODE_STREAM, 4096, 3000, kept);
  EXPECT_EQ(second.result, 1);
  EXPECT_EQ(second.answer, "--part\r\n\r\n");
  EXPECT_EQ(second.headerLength, 0);
  EXPECT_EQ(second.socket, kept);

  Outcome third = Get(nullptr, nullptr, nullptr, HTTP_MODE_STREAM, 4096, 3000, kept);
  EXPECT_EQ(third.result, 1);
  EXPECT_EQ(third.answer, "level=3");

  // The camera closes: 0 bytes, and the kept socket is still the caller's to close.
  Outcome closed = Get(nullptr, nullptr, nullptr, HTTP_MODE_STREAM, 4096, 3000, kept);
  EXPECT_EQ(closed.result, 0);
  EXPECT_EQ(closed.size, 0);
  EXPECT_EQ(closed.socket, kept);
  EXPECT_TRUE(IsOpenFd(kept));
  close(kept);

  EXPECT_EQ(server.ConnectionCount(), 1u);
  EXPECT_EQ(server.Received(0), ExpectedRequest("/motion", "127.0.0.1", "dTpw", false));
}

TEST(HttpGetAnswer, KeepAliveFollowUpStillFindsTheHeader) {
  LoopbackHttpServer server;
  server.SetReply(ReplyScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab").Pause(100).Send("X\r\n\r\nrest"));
  Outcome first = Get(server.Url("/k").c_str(), "", "", HTTP_MODE_KEEP_ALIVE);
  EXPECT_EQ(first.result, 1);
  EXPECT_EQ(first.size, 40);
  ASSERT_TRUE(IsOpenFd(first.socket));
  Outcome next = Get(nullptr, "", "", HTTP_MODE_KEEP_ALIVE, 4096, 200, first.socket);
  EXPECT_EQ(next.result, 1);
  EXPECT_EQ(next.answer, "X\r\n\r\nrest");
  EXPECT_EQ(next.headerLength, 5);
  close(first.socket);
}

TEST(HttpGetAnswer, KeptSocketIsNeverClosedWhateverFails) {
  // Not a socket: the receive time-out cannot be set.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  Outcome notSocket = Get(nullptr, "", "", HTTP_MODE_CLOSE, 4096, 100, pipeFds[0]);
  EXPECT_EQ(notSocket.result, 0);
  EXPECT_EQ(notSocket.socket, pipeFds[0]);
  EXPECT_TRUE(IsOpenFd(pipeFds[0]));
  close(pipeFds[0]);
  close(pipeFds[1]);

  // The camera resets the kept connection: a receive error, in close mode too.
  LoopbackHttpServer server;
  server.SetReply(ReplyScript().Send("HTTP/1.0 200 OK\r\n\r\n").Pause(100).Reset());
  Outcome first = Get(server.Url("/m").c_str(), "", "", HTTP_MODE_STREAM);
  ASSERT_EQ(first.result, 1);
  ASSERT_TRUE(IsOpenFd(first.socket));
  Outcome reset = Get(nullptr, "", "", HTTP_MODE_CLOSE, 77, 3000, first.socket);
  EXPECT_EQ(reset.result, 0);
  EXPECT_EQ(reset.size, 77);  // not written after a receive error
  EXPECT_EQ(reset.socket, first.socket);
  EXPECT_TRUE(IsOpenFd(first.socket));
  close(first.socket);
}

TEST(HttpGetAnswer, ManyThreadsAtOnceWithNameLookUps) {
  LoopbackHttpServer server;
  server.SetReply(ReplyScript().Send("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody"));
  const std::string url = WithPort("http://localhost:<P>/poll", server.Port());
  constexpr int kThreads = 8;
  constexpr int kCalls = 4;
  std::vector<int> ok(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        char answer[500];
        int size = sizeof answer;
        int headerLength = 0;
        int socket = -1;
        if (HttpGet(url.c_str(), "admin", "pw", answer, &size, &headerLength, &socket, HTTP_MODE_CLOSE, 1, 3000) == 1 &&
            size == 42 && headerLength == 38 && socket == -1 && std::strcmp(answer + 38, "body") == 0)
          ++ok[size_t(t)];
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[size_t(t)], kCalls) << "thread " << t;
  EXPECT_EQ(server.ConnectionCount(), size_t(kThreads * kCalls));
}

TEST(CheckSocketWritable, KeepsWritableSocketAndClosesOtherwise) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int s = pair[0];
  CheckSocketWritable(s);
  EXPECT_EQ(s, pair[0]);
  EXPECT_TRUE(IsOpenFd(pair[0]));

  // A full send buffer is not writable: the socket is closed.
  const int flags = fcntl(pair[0], F_GETFL);
  fcntl(pair[0], F_SETFL, flags | O_NONBLOCK);
  const std::string chunk(65536, 'f');
  while (send(pair[0], chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
  }
  CheckSocketWritable(s);
  EXPECT_EQ(s, -1);
  EXPECT_FALSE(IsOpenFd(pair[0]));
  close(pair[1]);

  int none = -1;
  CheckSocketWritable(none);
  EXPECT_EQ(none, -1);
}

TEST(ReplaceAll, FillsTemplatesIntoOtherBufferAndInPlace) {
  struct Case {
    const char* text;
    const char* token;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"http://<IP><PORT>/admin/reboot.cgi", "<IP>", "127.0.0.5", "http://127.0.0.5<PORT>/admin/reboot.cgi"},
      {"http://127.0.0.5<PORT>/admin/reboot.cgi", "<PORT>", "", "http://127.0.0.5/admin/reboot.cgi"},
      {"http://127.0.0.5<PORT>/x", "<PORT>", ":8080", "http://127.0.0.5:8080/x"},
      {"<CAMERA>/<CAMERA>", "<CAMERA>", "12", "12/12"},       // every occurrence, at both ends
      {"<X><X>", "<X>", "<X><X>", "<X><X><X><X>"},            // an inserted replacement is not expanded again
      {"aaa", "aa", "b", "ba"},                               // occurrences do not overlap
      {"no placeholder", "<IP>", "127.0.0.1", "no placeholder"},
      {"", "<IP>", "127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[128];
    std::memset(out, '#', sizeof out);
    ReplaceAll(c.text, c.token, c.replacement, out);
    EXPECT_STREQ(out, c.expected);

    char inPlace[128];
    std::strcpy(inPlace, c.text);
    ReplaceAll(inPlace, c.token, c.replacement, inPlace);
    EXPECT_STREQ(inPlace, c.expected);
  }
  // Two placeholders filled in place one after the other leave no trace of either.
  char url[128] = "http://<IP><PORT>/admin/reboot.cgi";
  ReplaceAll(url, "<IP>", "127.0.0.5", url);
  ReplaceAll(url, "<PORT>", "", url);
  EXPECT_STREQ(url, "http://127.0.0.5/admin/reboot.cgi");
}

// The reading is bracketed by two readings of the same real-time clock, taken in ticks
// here from the clock's own seconds and nanoseconds. (std::time() is not that clock: its
// second can lag the real-time clock's for a few milliseconds after each boundary.)
TEST(NowFileTime, CountsTicksSince1601FromTheSystemClock) {
  EXPECT_EQ(kFileTimeUnixEpoch, 116444736000000000LL);  // 1970-01-01 00:00:00 UTC
  const auto ticks = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return kFileTimeUnixEpoch + int64_t(ts.tv_sec) * kFileTimeTicksPerSecond + int64_t(ts.tv_nsec) / 100;
  };
  const int64_t before = ticks();
  const int64_t now = NowFileTime();
  const int64_t after = ticks();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

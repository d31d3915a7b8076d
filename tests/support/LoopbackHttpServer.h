#pragma once
// A scripted HTTP peer on a loopback address, for tests of anything that talks to a
// camera over HTTP. It records every byte each connection receives and answers with
// scripted pieces, pauses, closes and resets.
//
//   testsupport::LoopbackHttpServer server;                  // 127.0.0.1, ephemeral port
//   server.SetReply(testsupport::ReplyScript()
//                       .Send("HTTP/1.0 200 OK\r\n\r\n").Pause(50).Send("body").Close());
//   ... HttpGet(server.Url("/x").c_str(), ...) ...
//   EXPECT_EQ(server.Received(0), "GET /x HTTP/1.0\r\n...");

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// What the server does on a connection once the request has arrived. Each Send is one
// send call; pieces sent back to back may reach the client as one, so put a Pause between
// pieces that must arrive apart. A script that ends without Close or Reset keeps the
// connection open and silent until the client closes it or the server stops.
class ReplyScript {
 public:
  struct Step {
    enum class Kind { kSend, kPause, kClose, kReset };
    Kind kind;
    std::string bytes;  // kSend
    int ms = 0;         // kPause
  };

  ReplyScript& Send(std::string bytes);
  ReplyScript& Pause(int ms);  // waits, still recording what the client sends
  ReplyScript& Close();        // orderly close (FIN)
  ReplyScript& Reset();        // abortive close (RST)

  const std::vector<Step>& Steps() const { return m_steps; }

 private:
  std::vector<Step> m_steps;
};

class LoopbackHttpServer {
 public:
  // Chooses the reply from the request received so far (the header block, or whatever
  // arrived before the client closed or kRequestWaitMs passed). Runs on the connection's
  // own thread.
  using Handler = std::function<ReplyScript(const std::string& request)>;

  static constexpr int kRequestWaitMs = 2000;

  // Listens on address (a 127.x.y.z address) and port (0: an ephemeral port). Throws
  // std::system_error when it cannot (port 80 without the right to bind it, for example).
  explicit LoopbackHttpServer(const std::string& address = "127.0.0.1", uint16_t port = 0);
  // Stops: every connection still open is closed and every thread joined.
  ~LoopbackHttpServer();

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  const std::string& Address() const { return m_address; }
  uint16_t Port() const { return m_port; }
  // "http://<address>:<port>" followed by path.
  std::string Url(const std::string& path) const;

  // The same reply on every connection (default: an empty script, silence).
  void SetReply(ReplyScript script);
  // A reply per request; replaces SetReply's script.
  void SetHandler(Handler handler);

  // Connections accepted so far, numbered from 0 in the order they were accepted.
  size_t ConnectionCount() const;
  // Every byte connection i has received so far (empty for an unknown i).
  std::string Received(size_t i) const;
  // Waits until at least n connections were accepted.
  bool WaitForConnections(size_t n, int timeoutMs) const;
  // Waits until the client closed its end of connection i (the server read end-of-file).
  bool WaitForPeerClose(size_t i, int timeoutMs) const;

 private:
  struct Connection {
    int fd = -1;
    std::string received;
    bool peerClosed = false;
    bool finished = false;  // its thread is done and may be joined
    std::thread thread;
  };

  void AcceptLoop();
  void Serve(size_t index);
  // Reads what is available on connection index into its record. False after end-of-file
  // or an error.
  bool Drain(size_t index);
  // Waits ms, recording what the client sends; with untilData only until some bytes or
  // the end-of-file arrive. False when the server stops.
  bool Wait(size_t index, int ms, bool untilData);
  bool SendAll(size_t index, const std::string& bytes);
  bool Stopping() const { return m_stop.load(); }

  std::string m_address;
  uint16_t m_port = 0;
  int m_listenFd = -1;
  int m_wakeFd = -1;
  std::atomic<bool> m_stop{false};

  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  std::vector<std::unique_ptr<Connection>> m_connections;
  Handler m_handler;

  std::thread m_acceptThread;
};

}  // namespace testsupport

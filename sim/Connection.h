#pragma once
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/Stopper.h"

namespace camsim {

// One accepted socket. The serving thread uses and closes it; the server may
// shut it down (never close it) from another thread when camsim stops, which
// ends any blocked send or wait at once.
class SocketSlot {
 public:
  explicit SocketSlot(int fd) : m_fd(fd) {}
  ~SocketSlot() { Close(false); }
  int Fd() const { return m_fd; }  // serving thread only
  // reset: close with RST (SO_LINGER 0) instead of an orderly close.
  void Close(bool reset);
  void Shutdown();
  std::atomic<bool> finished{false};

 private:
  std::mutex m_mutex;  // guards m_fd against Shutdown() while Close() runs
  int m_fd;
};

struct Request {
  std::string method;
  std::string target;  // as on the request line
  std::string path;    // target up to "?"
  std::string query;   // after "?", may be empty
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string head;  // the header block exactly as received
  std::string body;  // bytes received after the header block

  // Value of the first header called name (ignoring case); empty when absent.
  std::string Header(const std::string& name, bool* present = nullptr) const;
  // Query items split at "&": "a&b=1" gives ("a",""), ("b","1").
  std::vector<std::pair<std::string, std::string>> QueryItems() const;
  bool QueryValue(const std::string& key, std::string& value) const;
};

class Connection {
 public:
  Connection(std::shared_ptr<SocketSlot> slot, Stopper& stopper, std::string local, std::string peer);
  ~Connection();

  // Reads one request's header block (16 KiB at most, within 10 s).
  bool ReadRequest(Request& req, std::string& error);

  // Reads body bytes after the header block until body holds length bytes
  // (req.body is where it starts). False, with the reason in error, when the peer
  // closes first, no byte comes for idleMs, or camsim stops.
  bool ReadBody(std::string& body, size_t length, int idleMs, std::string& error);

  // Sends all of data (in the connection's fault mode). False when the
  // connection is finished: peer gone, send failed, reset done or camsim stopping.
  bool Send(const std::string& data);
  // Waits ms milliseconds while the peer keeps the connection open. False when the
  // peer closed it, an error occurred or camsim is stopping.
  bool Wait(int ms);
  void Close() { m_slot->Close(false); }
  void Reset() { m_slot->Close(true); }

  // Fault modes, set before the answer is sent.
  void SetSlow(int msPerByte) { m_slowMs = msPerByte; }
  void SetResetOnFirstWrite() { m_resetOnFirstWrite = true; }

  const std::string& Local() const { return m_local; }
  const std::string& Peer() const { return m_peer; }
  bool Stopping() const { return m_stopper.Stopped(); }

 private:
  bool SendAll(const char* data, size_t size);

  std::shared_ptr<SocketSlot> m_slot;
  Stopper& m_stopper;
  std::string m_local;
  std::string m_peer;
  int m_slowMs = -1;
  bool m_resetOnFirstWrite = false;
};

// "HTTP/1.0 <code> <reason>" answer with Content-Type and (unless withLength is
// false) Content-Length.
std::string HttpAnswer(int code, const std::string& reason, const std::string& contentType,
                       const std::string& body, const std::string& extraHeaders = "", bool withLength = true);

}  // namespace camsim

#pragma once
// Firmware packages and a host that feeds one in chunks, for the firmware upload
// tests (unit tests call the operation, integration tests the export).
//
//   FirmwareHost host(feed, SplitPackage(pkg, {40, 100}), pkg.size(), FirmwareHost::Answer::kLater);
//   camera.SetFwUploadClbk(FirmwareHost::Callback, host.ContextA(), &host);
//   host.Start();                          // feeds the first chunk
//   host.WaitFinal(10000, status);         // the report after the last chunk
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct FirmwareFile {
  std::string name;
  std::string content;
};

// name "\n" size "\n" content for each file, then "rebootnow" when asked.
std::string FirmwarePackage(const std::vector<FirmwareFile>& files, bool endMarker);
// The entry header of one file: name "\n" size "\n".
std::string FirmwareEntryHeader(const FirmwareFile& file);
// The multipart body the camera must receive for one file, written out from the
// form's fixed texts.
std::string FirmwareBody(const FirmwareFile& file);
// Cuts text at the given offsets (ascending, inside the text) into chunks.
std::vector<std::string> SplitPackage(const std::string& text, const std::vector<size_t>& cuts);
// Bytes 0..n-1 of a fixed pseudo-random sequence (all 256 byte values occur).
std::string FirmwareBytes(size_t n, unsigned seed);

// A host feeding a package: the first chunk from Start(), every further chunk when
// the firmware callback asks (status 0 while chunks are left), either from within
// the callback or from a thread of its own a little later. The callback's context
// words are checked: ctxB must be this host, ctxA the host's tag.
class FirmwareHost {
 public:
  // The operation or export: (data, length, total, last, continuation) -> result.
  using Feed = std::function<int(const char*, int, int, int, int)>;
  // kInside: from within the callback at once; kInsideAfterDelay: from within the
  // callback, laterMs after it began; kLater: from the host's own thread.
  enum class Answer { kInside, kInsideAfterDelay, kLater };

  FirmwareHost(Feed feed, std::vector<std::string> chunks, int total, Answer answer, int laterMs = 20);
  ~FirmwareHost();  // joins the feeding thread
  FirmwareHost(const FirmwareHost&) = delete;
  FirmwareHost& operator=(const FirmwareHost&) = delete;

  static int Callback(void* ctxB, int status, void* ctxA);
  void* ContextA() { return &m_tag; }

  // Feeds only this many chunks, then answers no request (a host that stops).
  void StopAfter(size_t chunks);
  // Never marks a chunk as the last one (a host that forgets to).
  void NeverMarkLast();
  // Feeds the first chunk; answers FirmwareUpgrade's result.
  int Start();
  // Waits for the final report: a status other than 0, or 0 once every chunk went
  // out (or the feeding stopped). False on time-out.
  bool WaitFinal(int timeoutMs, int& status);
  // Waits until n requests for data have come.
  bool WaitAsks(size_t n, int timeoutMs);

  std::vector<int> Statuses() const;
  size_t Asks() const;
  size_t Fed() const;
  // When the latest chunk went in (FirmwareUpgrade had returned).
  std::chrono::steady_clock::time_point LastFedAt() const;
  // Callbacks whose context words were not the registered ones.
  int ContextErrors() const;
  // Results of FirmwareUpgrade calls for later chunks that were not 0.
  int FeedErrors() const;

 private:
  void FeedNext(std::unique_lock<std::mutex>& lock);
  void FeederLoop();

  Feed m_feed;
  std::vector<std::string> m_chunks;
  int m_total;
  Answer m_answer;
  int m_laterMs;
  int m_tag = 0;

  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  size_t m_next = 0;      // next chunk to feed
  std::chrono::steady_clock::time_point m_lastFedAt{};
  size_t m_stopAfter;     // chunks to feed at most
  bool m_markLast = true;
  size_t m_asks = 0;
  size_t m_pending = 0;   // requests the feeding thread has still to answer
  std::vector<int> m_statuses;
  bool m_final = false;
  int m_finalStatus = -1;
  int m_contextErrors = 0;
  int m_feedErrors = 0;
  bool m_quit = false;
  std::thread m_feeder;
};

// Files for camsim's --firmware-expect, removed when this object goes.
class ExpectFiles {
 public:
  ExpectFiles() = default;
  ExpectFiles(const ExpectFiles&) = delete;
  ExpectFiles& operator=(const ExpectFiles&) = delete;
  ~ExpectFiles();
  // Writes each file's content to a temporary file; returns camsim's options.
  std::vector<std::string> Args(const std::vector<FirmwareFile>& files);

 private:
  std::vector<std::string> m_paths;
};

}  // namespace testsupport

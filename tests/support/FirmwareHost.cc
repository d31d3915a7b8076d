/*
 * Plays the host's side of a firmware upgrade: it builds packages, cuts them into chunks and feeds
 * these one at a time as the receiver asks for them through a status callback. Start hands over
 * the first chunk; each later one answers a callback with status 0, either inside that callback or
 * from a feeder thread. One mutex guards the progress counters, and it is released around every
 * feed because the callback, which takes it too, may run during the feed. Tests wait on the
 * condition variable for requests or the final status.
 */
#include "tests/support/FirmwareHost.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace testsupport {

namespace {
const char kDelimiter[] = "------------------------------a89fd86d624d";
}  // namespace

// Name and decimal size, each on its own line: five bytes named "a.bin" give "a.bin\n5\n".
std::string FirmwareEntryHeader(const FirmwareFile& file) {
  return file.name + "\n" + std::to_string(file.content.size()) + "\n";
}

std::string FirmwarePackage(const std::vector<FirmwareFile>& files, bool endMarker) {
  std::string out;
  for (const auto& f : files) out += FirmwareEntryHeader(f) + f.content;
  if (endMarker) out += "rebootnow";
  return out;
}

std::string FirmwareBody(const FirmwareFile& file) {
  return std::string(kDelimiter) + "\r\n" +
         "Content-Disposition: form-data; name=\"sendfile\"; filename=\"/tmp/" + file.name + "\"\r\n" +
         "Content-Type: application/octet-stream\r\n\r\n" + file.content + "\r\n" + kDelimiter + "\r\n" +
         "Content-Disposition: form-data; name=\"Submit\"\r\n\r\n" + "Upgrade\r\n" + kDelimiter + "--\r\n";
}

// Cuts are absolute offsets in ascending order, none past the end: "abcdef" with {2, 4} gives
// "ab", "cd", "ef". A repeated cut yields an empty chunk.
std::vector<std::string> SplitPackage(const std::string& text, const std::vector<size_t>& cuts) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t cut : cuts) {
    out.push_back(text.substr(from, cut - from));
    from = cut;
  }
  out.push_back(text.substr(from));
  return out;
}

// The same seed gives the same bytes. The first 256 run from 0 to 255, so a longer content holds
// every byte value, zero and line breaks included; the rest take the top byte of the generator's
// state.
std::string FirmwareBytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<char>(i < 256 ? i : x >> 24);
  }
  return out;
}

FirmwareHost::FirmwareHost(Feed feed, std::vector<std::string> chunks, int total, Answer answer, int laterMs)
    : m_feed(std::move(feed)),
      m_chunks(std::move(chunks)),
      m_total(total),
      m_answer(answer),
      m_laterMs(laterMs),
      m_stopAfter(m_chunks.size()) {
  if (m_answer == Answer::kLater) m_feeder = std::thread([this] { FeederLoop(); });
}

FirmwareHost::~FirmwareHost() {
  {
    // Set under the lock so the feeder cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_quit = true;
  }
  m_changed.notify_all();
  if (m_feeder.joinable()) m_feeder.join();
}

// The count includes the chunk Start feeds, so 1 leaves every later request unanswered.
void FirmwareHost::StopAfter(size_t chunks) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_stopAfter = chunks;
}

void FirmwareHost::NeverMarkLast() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_markLast = false;
}

int FirmwareHost::Start() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_chunks.empty()) return -1;
  // Set before the feed, since the receiver may ask for chunk 1 from within this very call.
  m_next = 1;
  const std::string first = m_chunks[0];
  const int last = m_markLast && m_chunks.size() == 1 ? 1 : 0;
  lock.unlock();
  return m_feed(first.data(), static_cast<int>(first.size()), m_total, last, 0);
}

// Feeds the next chunk with the lock released. REQUIRES: lock held, a chunk left.
void FirmwareHost::FeedNext(std::unique_lock<std::mutex>& lock) {
  // The index is claimed while the lock is held, so no other thread can feed the same chunk.
  const size_t i = m_next++;
  const std::string chunk = m_chunks[i];
  // With three chunks, only i = 2 is marked last.
  const int last = m_markLast && i + 1 == m_chunks.size() ? 1 : 0;
  lock.unlock();
  const int r = m_feed(chunk.data(), static_cast<int>(chunk.size()), m_total, last, 1);
  lock.lock();
  m_lastFedAt = std::chrono::steady_clock::now();
  if (r != 0) ++m_feedErrors;
  m_changed.notify_all();
}

int FirmwareHost::Callback(void* ctxB, int status, void* ctxA) {
  auto* self = static_cast<FirmwareHost*>(ctxB);
  std::unique_lock<std::mutex> lock(self->m_mutex);
  if (ctxA != &self->m_tag) ++self->m_contextErrors;
  self->m_statuses.push_back(status);
  // With five chunks and StopAfter(2), more turns false once m_next is 2: the next request is
  // counted but gets no answer. Status 0 is final only when all chunks are out; any other status
  // is final at once.
  const bool more = self->m_next < self->m_chunks.size() && self->m_next < self->m_stopAfter;
  if (status == 0 && more) {
    ++self->m_asks;
    if (self->m_answer == Answer::kInside) {
      self->FeedNext(lock);
    } else if (self->m_answer == Answer::kInsideAfterDelay) {
      lock.unlock();
      // Sleeps unlocked, so the waiting and reading methods stay usable meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(self->m_laterMs));
      lock.lock();
      self->FeedNext(lock);
    } else {
      // Only counted here; the notification below wakes the feeder thread.
      ++self->m_pending;
    }
  } else if (status == 0 && self->m_next < self->m_chunks.size()) {
    ++self->m_asks;  // a request the host no longer answers
  } else {
    self->m_final = true;
    self->m_finalStatus = status;
  }
  self->m_changed.notify_all();
  return 0;
}

void FirmwareHost::FeederLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [this] { return m_quit || m_pending > 0; });
    if (m_quit) return;
    --m_pending;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(m_laterMs));
    lock.lock();
    // The destructor may have run during the sleep, so the flag is tested again before feeding.
    if (m_quit) return;
    if (m_next < m_chunks.size()) FeedNext(lock);
  }
}

bool FirmwareHost::WaitFinal(int timeoutMs, int& status) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // A final status that came before the call returns immediately; on a time-out, status is left
  // untouched.
  if (!m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_final; })) return false;
  status = m_finalStatus;
  return true;
}

bool FirmwareHost::WaitAsks(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_asks >= n; });
}

std::vector<int> FirmwareHost::Statuses() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_statuses;
}
size_t FirmwareHost::Asks() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_asks;
}
size_t FirmwareHost::Fed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Counts a chunk as soon as its feed begins, not when it returns.
  return m_next;
}
std::chrono::steady_clock::time_point FirmwareHost::LastFedAt() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastFedAt;
}
int FirmwareHost::ContextErrors() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_contextErrors;
}
int FirmwareHost::FeedErrors() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_feedErrors;
}

// Writes each content to a temporary file and passes it as name=path. The files last as long as
// this object, so it must outlive the simulator's use of them.
std::vector<std::string> ExpectFiles::Args(const std::vector<FirmwareFile>& files) {
  std::vector<std::string> args;
  for (const auto& f : files) {
    char path[] = "/tmp/fwexpect-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) continue;
    close(fd);
    std::ofstream(path, std::ios::binary) << f.content;
    m_paths.push_back(path);
    args.push_back("--firmware-expect");
    args.push_back(f.name + "=" + path);
  }
  return args;
}

ExpectFiles::~ExpectFiles() {
  for (const auto& p : m_paths) std::remove(p.c_str());
}

}  // namespace testsupport

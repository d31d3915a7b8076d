#include "grandeye/FirmwareUpgrade.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "framework/CamError.h"
#include "framework/Export.h"
#include "framework/HostCallbacks.h"
#include "framework/HttpClient.h"
#include "framework/NetworkCamera.h"
#include "platform/LibraryPin.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kUploadThreadStack = 262144;  // 256 KiB
constexpr char kEndMarker[] = "rebootnow";
constexpr int kEndMarkerLength = sizeof kEndMarker - 1;
constexpr char kPartHeadStart[] =
    "\r\nContent-Disposition: form-data; name=\"sendfile\"; filename=\"/tmp/";
constexpr char kPartHeadEnd[] = "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
static_assert(sizeof kUploadDelimiter - 1 + sizeof kPartHeadStart - 1 + sizeof kPartHeadEnd - 1 ==
              kUploadPartHeadFixedLength);
// Between two polls of a running transfer when nothing wakes it (a chunk or an
// abort wakes it at once). Also the least time between two requests for data
// when the host answers them with empty chunks from within its callback.
constexpr int kPollMs = 1000;

// What NextUploadEntry answers when the package is done.
constexpr int kPackageDone = 1;

// The record whose upload this thread runs; null on every other thread.
thread_local const UploadState* t_uploadingFor = nullptr;

// libcurl's global set-up, once per process. Never undone: the host may use
// libcurl itself.
void CurlGlobalInit() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)rc;
}

// Names go into the part head as filename="/tmp/<name>": a control character
// (CR, LF, ...), '"' or '\\' would let package data write header text, and '/'
// would leave the camera's "/tmp/".
bool IsSafeFileName(const char* name, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/') return false;
  }
  return true;
}

// The size line: decimal digits (a leading '+' taken, as a lexical cast does) of
// an unsigned 32-bit number. '-' is refused: a cast would turn "-1" into 4 GiB.
bool ParseFileSize(const char* text, size_t length, uint32_t& value) {
  size_t i = 0;
  if (i < length && text[i] == '+') ++i;
  if (i == length) return false;
  uint64_t v = 0;
  for (; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    if (v > UINT32_MAX) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

// Fewer than two line feeds in the bytes: an entry header that may still be
// completed by a later chunk.
bool HeaderIncomplete(const char* at, int length) {
  if (length <= 0) return true;
  const void* first = std::memchr(at, '\n', static_cast<size_t>(length));
  if (first == nullptr) return true;
  const char* next = static_cast<const char*>(first) + 1;
  return std::memchr(next, '\n', static_cast<size_t>(at + length - next)) == nullptr;
}

// Calls the host's firmware callback with the state's lock released, so the host
// may answer with FirmwareUpgrade from within the call. The owner stays valid
// meanwhile: the state's destructor waits until this thread has left.
// REQUIRES: lock holds state.mutex; the calling thread counts in state.users.
void CallFirmwareClbk(UploadState& state, std::unique_lock<std::mutex>& lock, int status) {
  if (state.closing || state.owner == nullptr) return;
  CNetworkCamera* owner = state.owner;
  lock.unlock();
  CallHost(owner->m_fwUploadClbk.Get(), status);
  lock.lock();
}

// Wakes the upload thread: its transfer loop (through libcurl's wake-up, which
// any thread may call) and its wait between entries.
// REQUIRES: state.mutex held (the thread clears state.multi under it before freeing).
void Wake(UploadState& state) {
  if (state.multi != nullptr) curl_multi_wakeup(state.multi);
  state.changed.notify_all();
}

// Whether the host may be asked for data now. REQUIRES: state.mutex held.
bool MayRequest(const UploadState& state) { return Clock::now() >= state.nextRequestAt; }

// Milliseconds from now until t, at least 1 and at most kPollMs.
int PollMsUntil(Clock::time_point t) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, kPollMs));
}

size_t ReadThunk(char* buffer, size_t size, size_t count, void* state) {
  return fwupload::UploadReadCallback(buffer, size, count, static_cast<UploadState*>(state));
}

// The camera's answer body is not looked at; it must not reach standard output
// (libcurl's default).
size_t DiscardThunk(char*, size_t size, size_t count, void*) { return size * count; }

// The easy handle, its header list and the multi handle that drives it, freed on
// every path.
struct CurlHandles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  ~CurlHandles() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

bool AppendHeader(curl_slist*& list, const char* line) {
  curl_slist* next = curl_slist_append(list, line);
  if (next == nullptr) return false;
  list = next;
  return true;
}

// Runs one transfer of easy to its end on this thread and answers libcurl's result.
//
// The transfer is driven through a multi handle rather than curl_easy_perform: a
// libcurl handle may be used by one thread at a time, so the host thread that
// delivers a chunk cannot resume the transfer itself. It wakes this loop instead,
// which resumes the paused transfer at once. An abort ends the transfer with
// CURLE_ABORTED_BY_CALLBACK wherever it stands (connecting, sending, waiting for
// the answer). A transfer paused for want of data ends with CURLE_OPERATION_TIMEDOUT
// once no data has come for tuning.lowSpeedTime seconds, like any other transfer
// that stalls under the low-speed limit (libcurl's own check, which averages the
// speed over a few seconds, would end it a little later). The wait starts when the
// transfer first pauses and ends with the first chunk that carries data, however
// it was handed over; empty chunks do not end it.
CURLcode Transfer(UploadState& state, CURLM* multi, CURL* easy) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  const auto pauseLimit = std::chrono::seconds(state.tuning.lowSpeedTime);
  {
    // A POST that ended while it waited (its answer came early) leaves no wait
    // behind for the next one.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.waitingForData = false;
  }
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      result = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;

    bool resume = false;
    int pollMs = kPollMs;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.abort) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (state.paused) {
        const auto now = Clock::now();
        if (state.available > 0 || state.lastChunk) {
          state.paused = false;
          state.waitingForData = false;
          resume = true;
        } else {
          if (!state.waitingForData) {
            state.waitingForData = true;
            state.waitingSince = now;
          }
          if (now - state.waitingSince >= pauseLimit) {
            result = CURLE_OPERATION_TIMEDOUT;
            break;
          }
          if (!state.requested) {
            // An empty chunk answered the request: the read callback asks again,
            // once the host may be asked.
            if (MayRequest(state)) {
              state.paused = false;
              resume = true;
            } else {
              pollMs = PollMsUntil(state.nextRequestAt);
            }
          }
        }
      }
    }
    if (resume) {
      curl_easy_pause(easy, CURLPAUSE_CONT);
      continue;
    }
    curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  std::lock_guard<std::mutex> lock(state.mutex);
  state.paused = false;
  return result;
}

// Sets the options of the upload thread's handle. False when one is refused.
bool SetUploadOptions(CURL* easy, curl_slist* headers, UploadState& state) {
  bool ok = true;
  ok &= curl_easy_setopt(easy, CURLOPT_URL, state.url.c_str()) == CURLE_OK;
  ok &= curl_easy_setopt(easy, CURLOPT_USERNAME, state.user.c_str()) == CURLE_OK;
  ok &= curl_easy_setopt(easy, CURLOPT_PASSWORD, state.password.c_str()) == CURLE_OK;
  ok &= curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "") == CURLE_OK;
  ok &= curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(easy, CURLOPT_READFUNCTION, ReadThunk) == CURLE_OK;
  ok &= curl_easy_setopt(easy, CURLOPT_READDATA, &state) == CURLE_OK;
  ok &= curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, state.tuning.lowSpeedLimit) == CURLE_OK;
  ok &= curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, state.tuning.lowSpeedTime) == CURLE_OK;
  ok &= curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  ok &= curl_easy_setopt(easy, CURLOPT_POST, 1L) == CURLE_OK;
  // A threaded host: libcurl must not use signals (nor be killed by SIGPIPE).
  ok &= curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok &= curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, DiscardThunk) == CURLE_OK;
  return ok;
}

}  // namespace

int fwupload::PostEntries(UploadState& state, const UploadTransfer* post) {
  int status = 0;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    status = state.status;  // a package with nothing to post reports what the state holds
    if (state.remaining <= 0) return status;
  }
  for (;;) {
    if (post == nullptr) return kUploadNoHandle;
    int64_t announced = 0;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      announced = state.partRemaining + static_cast<int64_t>(kUploadTrailerLength);
      state.trailerPhase = false;
      state.trailerSent = 0;
    }
    long code = 0;
    const CURLcode rc = (*post)(state, announced, code);
    if (rc != CURLE_OK) return static_cast<int>(rc);
    status = fwupload::StatusOfAnswer(code);
    if (status != 0) return status;
    const int next = fwupload::NextUploadEntry(state);
    if (next == kPackageDone) return 0;
    if (next != 0) return next;
  }
}

namespace {

// The upload over libcurl: sets up the handles, posts, frees them.
int PostEntriesWithCurl(UploadState& state) {
  CurlGlobalInit();
  CurlHandles curl;
  curl.easy = curl_easy_init();
  if (curl.easy != nullptr) curl.multi = curl_multi_init();
  bool usable = curl.easy != nullptr && curl.multi != nullptr &&
                AppendHeader(curl.headers, "Expect: 100-continue") &&
                AppendHeader(curl.headers, "Accept: text/plain") &&
                AppendHeader(curl.headers, kUploadContentType) &&
                SetUploadOptions(curl.easy, curl.headers, state);
  if (usable) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.curlHandle = curl.easy;
    state.pauseHandle = curl.easy;
    // An abort that came before this was not woken for; the transfer loop sees
    // the flag itself.
    state.multi = curl.multi;
  }
  const UploadTransfer post = [&curl](UploadState& s, int64_t announced, long& code) {
    curl_easy_setopt(curl.easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(announced));
    const CURLcode rc = Transfer(s, curl.multi, curl.easy);
    code = 0;
    curl_easy_getinfo(curl.easy, CURLINFO_RESPONSE_CODE, &code);
    return rc;
  };
  struct Unpublish {
    UploadState& state;
    ~Unpublish() {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.curlHandle = nullptr;
      state.pauseHandle = nullptr;
      state.multi = nullptr;
    }
  } unpublish{state};
  return fwupload::PostEntries(state, usable ? &post : nullptr);
}

}  // namespace

UploadState::~UploadState() { Close(); }

void UploadState::Close() {
  // An upload thread of this record counts itself in users until it leaves.
  const int self = t_uploadingFor == this ? 1 : 0;
  std::unique_lock<std::mutex> lock(mutex);
  if (users == 0) return;
  closing = true;
  abort = true;
  Wake(*this);
  changed.wait(lock, [this, self] { return users <= self; });
}

namespace fwupload {

int ParseUploadEntry(const char* entry, int length, int& consumed, uint32_t& fileSize,
                     std::string& partHead) {
  if (entry == nullptr || length <= 0) return kUploadBadEntry;
  const char* end = entry + length;
  const char* nameEnd = static_cast<const char*>(std::memchr(entry, '\n', static_cast<size_t>(length)));
  if (nameEnd == nullptr) return kUploadBadEntry;
  const char* sizeText = nameEnd + 1;
  const char* sizeEnd =
      static_cast<const char*>(std::memchr(sizeText, '\n', static_cast<size_t>(end - sizeText)));
  if (sizeEnd == nullptr) return kUploadBadEntry;
  const size_t nameLength = static_cast<size_t>(nameEnd - entry);
  uint32_t size = 0;
  if (!IsSafeFileName(entry, nameLength) ||
      !ParseFileSize(sizeText, static_cast<size_t>(sizeEnd - sizeText), size))
    return kUploadBadEntry;

  std::string head;
  head.reserve(kUploadPartHeadFixedLength + nameLength);
  head.append(kUploadDelimiter).append(kPartHeadStart).append(entry, nameLength).append(kPartHeadEnd);
  partHead = std::move(head);
  fileSize = size;
  consumed = static_cast<int>(sizeEnd + 1 - entry);
  return 0;
}

size_t UploadReadCallback(char* buffer, size_t size, size_t count, UploadState* state) {
  try {
    if (state == nullptr || buffer == nullptr) return CURL_READFUNC_ABORT;
    UploadState& s = *state;
    const size_t room = size * count;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (room == 0 || (count != 0 && room / count != size) || s.abort) return CURL_READFUNC_ABORT;

    // Out of data inside the part: ask the host (once per chunk) and wait paused
    // unless the chunk came within the call. While the host may not be asked yet,
    // the transfer waits paused too and the transfer loop resumes it in time.
    if (s.available == 0 && !s.trailerPhase && !s.lastChunk && s.partRemaining != 0) {
      if (!s.requested && MayRequest(s)) {
        s.requested = true;
        CallFirmwareClbk(s, lock, 0);
        if (s.abort) return CURL_READFUNC_ABORT;
      }
      if (s.available == 0 && !s.lastChunk) {
        s.paused = true;
        return CURL_READFUNC_PAUSE;
      }
    }

    // The part head, never mixed with file bytes in one call.
    if (!s.partHead.empty()) {
      const size_t k = std::min(room, s.partHead.size());
      std::memcpy(buffer, s.partHead.data(), k);
      s.partHead.erase(0, k);
      s.partRemaining -= static_cast<int64_t>(k);
      return k;
    }

    if (!s.trailerPhase) {
      if (s.partRemaining != 0) {
        // File bytes. With none buffered (the host's last chunk came before the
        // file was complete) this ends the body short of its announced length.
        const size_t k = static_cast<size_t>(
            std::min<int64_t>({static_cast<int64_t>(room), s.partRemaining, s.available}));
        if (k > 0) std::memcpy(buffer, s.buffer.data() + s.cursor, k);
        s.cursor += k;
        s.remaining -= static_cast<int64_t>(k);
        s.partRemaining -= static_cast<int64_t>(k);
        s.available -= static_cast<int>(k);
        return k;
      }
      s.trailerPhase = true;
      s.trailerSent = 0;
    }

    // The trailer, in as many calls as the room asks for.
    if (s.trailerSent < kUploadTrailerLength) {
      const size_t k = std::min(room, kUploadTrailerLength - s.trailerSent);
      std::memcpy(buffer, g_uploadTrailer + s.trailerSent, k);
      s.trailerSent += k;
      return k;
    }

    // The trailer has gone out: end of this POST's body. When the next entry needs
    // data that is not there, the host is asked for it now (or, when it may not be
    // asked yet, by NextUploadEntry).
    s.trailerPhase = false;
    if (s.remaining > 0 && s.available == 0 && !s.lastChunk && !s.requested && MayRequest(s)) {
      s.requested = true;
      CallFirmwareClbk(s, lock, 0);
    }
    if (s.abort) return CURL_READFUNC_ABORT;
    return 0;
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

int NextUploadEntry(UploadState& s) {
  std::unique_lock<std::mutex> lock(s.mutex);
  const auto wait = std::chrono::seconds(s.tuning.lowSpeedTime);
  auto deadline = Clock::now() + wait;
  int seen = s.available;
  bool seenLast = s.lastChunk;
  for (;;) {
    if (s.remaining == 0) return kPackageDone;
    if (s.abort) return CURLE_ABORTED_BY_CALLBACK;
    const char* at = s.buffer.data() + s.cursor;
    if (s.lastChunk && s.available >= kEndMarkerLength && std::memcmp(at, kEndMarker, kEndMarkerLength) == 0)
      return kPackageDone;
    int consumed = 0;
    uint32_t fileSize = 0;
    std::string head;
    if (ParseUploadEntry(at, s.available, consumed, fileSize, head) == 0) {
      s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(s.cursor) + consumed);
      s.cursor = 0;
      s.available = static_cast<int>(s.buffer.size());
      s.remaining -= consumed;
      s.partRemaining = static_cast<int64_t>(fileSize) + static_cast<int64_t>(head.size());
      s.partHead = std::move(head);
      s.trailerPhase = false;
      s.trailerSent = 0;
      return s.remaining > 0 ? 0 : kPackageDone;
    }
    // A header cut off by the end of the buffered data may be completed by a
    // chunk still to come (the host's total says more is due and it has not
    // marked its last chunk); anything else cannot be read.
    const bool moreDue = !s.lastChunk && s.available < s.remaining;
    if (!moreDue || !HeaderIncomplete(at, s.available)) return kUploadBadEntry;
    const bool mayRequest = MayRequest(s);
    if (!s.requested && mayRequest) {
      s.requested = true;
      CallFirmwareClbk(s, lock, 0);
      continue;
    }
    if (s.available != seen || s.lastChunk != seenLast) {
      seen = s.available;
      seenLast = s.lastChunk;
      deadline = Clock::now() + wait;
      continue;
    }
    if (Clock::now() >= deadline) return CURLE_OPERATION_TIMEDOUT;
    s.changed.wait_until(lock, s.requested || mayRequest ? deadline : std::min(deadline, s.nextRequestAt));
  }
}

int StatusOfAnswer(long code) {
  if (code == 200) return 0;
  if (code == 401) return CAMERR_WRONG_USERNAME_OR_PASSWORD;
  if (code > 200 && code < 300) return kUploadBadEntry;
  return kUploadBadAnswer;
}

std::string UploadUrl(const std::string& ipText, uint16_t port) {
  std::string url = "http://" + ipText;
  if (port != 0 && port != 80) url += ":" + std::to_string(port);
  return url + "/alta/update.cgi";
}

std::string RebootUrl(const std::string& ipText, uint16_t port) {
  static const char kTemplate[] = "http://<IP><PORT>/admin/reboot.cgi";
  const std::string portText = port != 0 ? ":" + std::to_string(port) : std::string();
  // Room for the template with both placeholders filled.
  std::vector<char> out(sizeof kTemplate + ipText.size() + portText.size(), '\0');
  ReplaceAll(kTemplate, "<IP>", ipText.c_str(), out.data());
  ReplaceAll(out.data(), "<PORT>", portText.c_str(), out.data());
  return out.data();
}

int FirmwareUpgrade(CNetworkCamera& camera, UploadState& state, boost::thread& thread,
                    const char* data, int length, int total, int last, int continuation) {
  if (data == nullptr && last == 1) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.abort = true;
    Wake(state);
    return CAMERR_SUCCESSFUL;
  }

  if (continuation == 0) {
    int consumed = 0;
    uint32_t fileSize = 0;
    std::string head;
    if (ParseUploadEntry(data, length, consumed, fileSize, head) != 0) return kUploadBadEntry;
    // The lock is held until the thread handle is stored, so that an upload which
    // ends at once (and whose final callback may start the next one) cannot race
    // this call for it.
    // Taken before the lock: the loader's lock is never waited for under ours.
    void* const libraryReference = AcquireLibraryReference();
    std::unique_lock<std::mutex> lock(state.mutex);
    if (state.running) {
      lock.unlock();
      ReleaseLibraryReference(libraryReference);
      return CAMERR_TOO_MANY_UPDATES_RUNNING;
    }
    state.buffer.assign(data + consumed, data + length);
    state.cursor = 0;
    state.available = length - consumed;
    state.lastChunk = last == 1;
    state.partRemaining = static_cast<int64_t>(fileSize) + static_cast<int64_t>(head.size());
    state.partHead = std::move(head);
    state.remaining = static_cast<int64_t>(total) - consumed;
    state.trailerPhase = false;
    state.trailerSent = 0;
    state.abort = false;
    state.paused = false;
    state.requested = false;
    state.nextRequestAt = {};
    state.waitingForData = false;
    state.owner = &camera;
    const std::string ipText = camera.IpText();
    state.url = UploadUrl(ipText, camera.m_port);
    state.rebootUrl = RebootUrl(ipText, camera.m_port);
    state.user = camera.m_user;
    state.password = camera.m_password;
    state.running = true;
    ++state.users;
    try {
      boost::thread::attributes attributes;
      attributes.set_stack_size(kUploadThreadStack);
      UploadState* s = &state;
      std::shared_ptr<UploadState> shared = state.weak_from_this().lock();
      boost::thread started(attributes, [s, shared = std::move(shared), libraryReference]() mutable {
        ReleaseLibraryReferenceAtThreadExit(libraryReference);
        FirmwareUploadThread(s);
        shared.reset();  // the record ends here when its camera has gone
      });
      if (thread.joinable()) thread.detach();
      thread = std::move(started);
    } catch (...) {
      state.running = false;
      --state.users;
      state.changed.notify_all();
      lock.unlock();
      ReleaseLibraryReference(libraryReference);
      return CAMERR_INTERNAL_ERROR;
    }
    return CAMERR_SUCCESSFUL;
  }

  if (length < 0 || (data == nullptr && length > 0)) return CAMERR_INVALID_DATA;
  std::lock_guard<std::mutex> lock(state.mutex);
  // No upload runs (it ended, or never began): the chunk has no one to take it.
  if (!state.running) return CAMERR_SUCCESSFUL;
  if (length > INT_MAX - state.available) return CAMERR_INVALID_DATA;
  // The buffer becomes the bytes not yet used followed by the chunk.
  state.buffer.erase(state.buffer.begin(), state.buffer.begin() + static_cast<std::ptrdiff_t>(state.cursor));
  if (length > 0) state.buffer.insert(state.buffer.end(), data, data + length);
  state.cursor = 0;
  state.available += length;
  state.lastChunk = last == 1;
  // Every chunk answers the request, an empty one too: while the buffer stays
  // empty the upload asks again. After an empty chunk given from within the
  // firmware callback (on the upload thread) it waits a poll interval first: such
  // a host would otherwise be asked again at once, over and over.
  state.requested = false;
  if (length > 0 || state.lastChunk) {
    state.waitingForData = false;
    state.nextRequestAt = {};
  } else if (t_uploadingFor == &state) {
    state.nextRequestAt = Clock::now() + std::chrono::milliseconds(kPollMs);
  }
  Wake(state);
  return CAMERR_SUCCESSFUL;
}

void FirmwareUploadThread(UploadState* statePointer) {
  if (statePointer == nullptr) return;
  UploadState& state = *statePointer;
  t_uploadingFor = statePointer;
  int status = CAMERR_INTERNAL_ERROR;
  try {
    status = state.transfer ? PostEntries(state, &state.transfer) : PostEntriesWithCurl(state);
  } catch (...) {
    status = CAMERR_INTERNAL_ERROR;
  }

  // Report, then leave the state: from then on the thread uses only its copies,
  // and the camera may be freed.
  std::string rebootUrl, user, password;
  int rebootTimeoutMs = 0;
  bool reboot = false;
  {
    std::unique_lock<std::mutex> lock(state.mutex);
    state.status = status;
    state.running = false;
    try {
      if (status == 0) {
        rebootUrl = state.rebootUrl;
        user = state.user;
        password = state.password;
        rebootTimeoutMs = state.tuning.rebootTimeoutMs;
        reboot = true;
      }
      CallFirmwareClbk(state, lock, status);
    } catch (...) {
      if (!lock.owns_lock()) lock.lock();
    }
    --state.users;
    state.changed.notify_all();
  }
  t_uploadingFor = nullptr;

  if (!reboot) return;
  FIREWALL_BEGIN
  int socket = -1;
  int size = 0;
  int headerLength = 0;
  HttpGet(rebootUrl.c_str(), user.c_str(), password.c_str(), nullptr, &size, &headerLength, &socket,
          HTTP_MODE_CLOSE, 0, rebootTimeoutMs);
  if (socket != -1) close(socket);
  FIREWALL_END_VOID
}

}  // namespace fwupload

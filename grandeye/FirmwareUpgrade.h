#pragma once
// Firmware upgrade of the Evolution-family cameras.
//
// The host hands over one firmware package in chunks of its own choosing. The
// package lists files one after another:
//
//   entry      = name "\n" size "\n" content     (size: decimal, unsigned 32-bit)
//   end marker = "rebootnow" right after the last content (optional)
//
// Each file goes to the camera as its own multipart POST to "/alta/update.cgi";
// the body is built on the fly (part head, the file bytes as they arrive, a fixed
// trailer) and pulled by libcurl through UploadReadCallback. When the buffered
// bytes run out inside a file, the host is asked for the next chunk through its
// firmware callback (status 0) and the transfer waits paused until the chunk
// comes. After the last file the host hears the result through the same callback
// and, on 0, the camera is told to restart ("/admin/reboot.cgi").
//
// Threads: FirmwareUpgrade runs on any host thread (no device lock). The upload
// thread runs the transfers; UploadReadCallback and every firmware callback run on
// it. The host may answer a request for data from within the callback (on the
// upload thread) or later from a thread of its own.

#include <curl/curl.h>

#include <boost/thread/thread.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CNetworkCamera;

// Delimiter of the multipart body: thirty "-" and twelve hex digits. The body's
// delimiter lines are this text as it stands (not "--" plus it), and the
// Content-Type header names it right after the word "boundary", without "=":
// that is what the camera's upload form expects.
inline constexpr char kUploadDelimiter[] = "------------------------------a89fd86d624d";
inline constexpr char kUploadContentType[] =
    "Content-Type: multipart/form-data; boundary------------------------------a89fd86d624d";

// Closing part of every POST body: the form's "Submit" field and the final delimiter.
inline constexpr char g_uploadTrailer[] =
    "\r\n------------------------------a89fd86d624d\r\n"
    "Content-Disposition: form-data; name=\"Submit\"\r\n\r\n"
    "Upgrade\r\n"
    "------------------------------a89fd86d624d--\r\n";
inline constexpr size_t kUploadTrailerLength = sizeof g_uploadTrailer - 1;
static_assert(kUploadTrailerLength == 150);

// The part head is this length plus the file name's.
inline constexpr size_t kUploadPartHeadFixedLength = 153;

// Results of an upload as the firmware callback receives them, besides 0 and
// libcurl's own codes (a failed transfer, CURLE_ABORTED_BY_CALLBACK for an abort,
// CURLE_OPERATION_TIMEDOUT when the camera or the host stalls too long).
inline constexpr int kUploadNoHandle = 1;        // no libcurl handle
inline constexpr int kUploadBadAnswer = 201;     // answer outside 200-299 (not 401)
inline constexpr int kUploadBadEntry = 202;      // unreadable entry header, or an answer 201-299

// Limits of one upload. The defaults are the product's; tests shorten them.
struct UploadTuning {
  long lowSpeedLimit = 1;    // bytes per second ...
  long lowSpeedTime = 200;   // ... for this many seconds, else CURLE_OPERATION_TIMEDOUT
  int rebootTimeoutMs = 2000;
};

struct UploadState;

// One POST as the upload thread runs it: pulls the body (announcedLength bytes)
// through UploadReadCallback, pausing and resuming as it asks, and answers the
// transfer's libcurl result and the camera's answer code.
using UploadTransfer = std::function<CURLcode(UploadState& state, int64_t announcedLength, long& answerCode)>;

// The upload record of one camera. Fields from cursor to abort are the upload's
// state proper; the members after them order the hand-over between the host
// thread and the upload thread. Everything the two share is guarded by mutex.
//
// A camera holds its record through a shared reference, and each upload thread
// holds one too: the host may end the camera from within a firmware callback, on
// the upload thread itself, and the thread still uses the record until it has
// left it. (A record owned otherwise, as tests do, must outlive its threads; its
// destructor waits for them.)
struct UploadState : std::enable_shared_from_this<UploadState> {
  UploadState() = default;
  // Close, for a record that is not shared.
  ~UploadState();
  // The camera is going away: ends a running upload and waits until no other
  // thread uses the camera through this record (the transfer is aborted at once;
  // a firmware callback running on another thread is waited for). Called on an
  // upload thread of this record (from its firmware callback) it waits for the
  // others only: the caller's own callback returns into the thread, which then
  // leaves at once. No host callback is made afterwards.
  void Close();
  UploadState(const UploadState&) = delete;
  UploadState& operator=(const UploadState&) = delete;

  size_t cursor = 0;           // index in buffer of the next package byte to use
  int64_t remaining = 0;       // package bytes still to use (from the host's total)
  int available = 0;           // buffered bytes from cursor on
  bool lastChunk = false;      // the host marked its latest chunk as the last
  bool trailerPhase = false;   // the trailer of the current POST is being handed over
  CURL* pauseHandle = nullptr; // the transfer a chunk resumes; null when none runs
  int status = 0;              // the upload's result; 0 while all goes well
  int64_t partRemaining = 0;   // head and content bytes of the current POST not yet handed over
  std::string partHead;        // what is left to send of the current part head
  CNetworkCamera* owner = nullptr;  // whose firmware callback is used
  CURL* curlHandle = nullptr;  // the upload thread's easy handle; null when none runs
  std::vector<char> buffer;    // package bytes received and not yet dropped
  bool abort = false;          // an abort call: the running transfer ends

  // ---- Hand-over between the host thread and the upload thread. ----
  std::mutex mutex;
  std::condition_variable changed;  // a chunk came, an abort was asked, a thread left
  CURLM* multi = nullptr;      // drives curlHandle; woken when a chunk or an abort comes
  bool running = false;        // an upload runs: from its first chunk to its final report
  int users = 0;               // upload threads that may still use this record or owner
  bool closing = false;        // the camera is going away: no more host callbacks
  bool paused = false;         // the transfer waits paused for a chunk
  bool requested = false;      // the host was asked for a chunk that has not come yet
  // No request before this time: the host answered the last one with an empty
  // chunk from within its callback, and would be asked again at once otherwise.
  std::chrono::steady_clock::time_point nextRequestAt{};
  bool waitingForData = false;  // the transfer paused for want of data and none has come since ...
  std::chrono::steady_clock::time_point waitingSince{};  // ... this time (the time-out counts from it)
  size_t trailerSent = 0;      // trailer bytes handed over in the current POST
  std::string url;             // upload URL, built from the camera at the first chunk
  std::string rebootUrl;
  std::string user;
  std::string password;
  UploadTuning tuning;
  UploadTransfer transfer;     // empty: libcurl over the network; tests put their own here
};

namespace fwupload {

// Reads one entry header from the length bytes at entry (never past them). On
// success sets consumed (the header's length, both "\n" included), fileSize and
// partHead and returns 0; otherwise returns 202 and changes nothing. A name that
// holds a control character, '"', '\\' or '/' is refused: it goes into a header
// of the request and names a file under the camera's "/tmp/".
int ParseUploadEntry(const char* entry, int length, int& consumed, uint32_t& fileSize,
                     std::string& partHead);

// libcurl's read function: hands over the next body bytes of the current POST
// (at most size * count), or CURL_READFUNC_PAUSE when it waits for the host's
// next chunk, or CURL_READFUNC_ABORT. 0 ends the body. Runs on the upload thread.
size_t UploadReadCallback(char* buffer, size_t size, size_t count, UploadState* state);

// The camera's FirmwareUpgrade operation. data/length: the chunk; total: size of
// the whole package (first chunk only); last: 1 on the final chunk; continuation:
// 0 on a package's first chunk. Null data with last = 1 asks for an abort.
// Returns 0; 202 when the first chunk's entry header cannot be read (nothing is
// started); 17 when a first chunk comes while an upload still runs; 4 when the
// upload thread cannot start; 1 for a later chunk with a negative length, or with
// null data and a length. A later chunk while no upload runs is dropped (0).
// The upload thread is started with a 256 KiB stack and held in thread (an earlier
// handle there is detached). It shares the record when the record is shared, and
// keeps this library loaded until its last instruction in it: after the final
// report it still sends the reboot request, while the host may already have
// ended the camera and unloaded the plug-in.
int FirmwareUpgrade(CNetworkCamera& camera, UploadState& state, boost::thread& thread,
                    const char* data, int length, int total, int last, int continuation);

// Body of the upload thread: posts every entry, reports the result, sends the
// reboot request on success.
void FirmwareUploadThread(UploadState* state);

// ---- Pieces of the upload thread, open to tests. ----

// Posts the entries one after another, each through post (null: no libcurl
// handle, answered as 1); answers the upload's status. The POST for the entry
// whose header the state holds comes first. Runs on the upload thread.
int PostEntries(UploadState& state, const UploadTransfer* post);

// What comes after a POST the camera answered with 200: 0 when the next entry's
// header has been read and its POST is due, 1 when the package is done, otherwise
// the final status (202 for an unreadable header; CURLE_ABORTED_BY_CALLBACK;
// CURLE_OPERATION_TIMEDOUT when the host sends no data for tuning.lowSpeedTime s).
// A header not yet complete in the buffer is waited for while the host has not
// marked its last chunk and its total says more bytes are due. Runs on the
// upload thread.
int NextUploadEntry(UploadState& state);

// The status an answer code gives (0 for 200).
int StatusOfAnswer(long code);

// Upload URL: the port is written unless it is 0 or 80.
std::string UploadUrl(const std::string& ipText, uint16_t port);
// Reboot request URL, filled like every camera URL: the port is written unless it is 0.
std::string RebootUrl(const std::string& ipText, uint16_t port);

}  // namespace fwupload

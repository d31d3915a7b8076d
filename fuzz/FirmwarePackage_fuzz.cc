// The firmware package as the upload thread reads it, on this thread alone: the
// first chunk's entry header, then every POST through a stand-in transfer that
// pulls the body through the read callback in rooms the input chooses, while a
// stand-in host feeds the rest of the package in chunks the input chooses (from
// within the firmware callback, or later when the transfer has paused). No thread
// is started and nothing goes to the network.
//
// Checks: no read or write outside a buffer (ASan; every room is a buffer of
// exactly its size), no read returns more than its room, no body grows past the
// length announced for it, the host is never left unasked while the upload waits
// for data, and a well-formed package fed whole (right total, last chunk marked)
// ends with 0 and posts, for each file, its part head, its content and the trailer.
//
// Input: byte 0 flags (bit 0 the host never marks its last chunk, bits 1-2 the
// total: exact, 3 more, 3 fewer, exact; bit 3 reads go on until a 0 instead of
// stopping at the announced length; bits 4-7 which requests the host answers
// later rather than from within the callback, by request number modulo 4); byte 1
// counts (bits 0-2 cuts, bits 4-6 rooms - 1); then 2 bytes per cut (little-endian,
// taken modulo the room after the first entry header), 2 bytes per room (bit 15
// set: 1..256 bytes from the low byte, else up to 64 KiB), then the package.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "framework/NetworkCamera.h"
#include "grandeye/FirmwareUpgrade.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct File {
  std::string name;
  std::string content;
};

bool SafeName(const std::string& name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '/') return false;
  return true;
}

// The files to be posted from a package written as the format says (entries,
// then nothing or exactly "rebootnow"); false for anything else. A later entry
// whose header starts with "rebootnow" counts as not well-formed: once the last
// chunk is in, the reader takes those bytes for the end marker.
bool WellFormed(const std::string& pkg, std::vector<File>& files) {
  size_t pos = 0;
  bool first = true;
  while (pos < pkg.size()) {
    if (!first && pkg.compare(pos, 9, "rebootnow") == 0) {
      if (pkg.size() - pos == 9) break;
      return false;
    }
    const size_t nameEnd = pkg.find('\n', pos);
    if (nameEnd == std::string::npos) return false;
    const size_t sizeEnd = pkg.find('\n', nameEnd + 1);
    if (sizeEnd == std::string::npos) return false;
    first = false;
    File f{pkg.substr(pos, nameEnd - pos), {}};
    if (!SafeName(f.name)) return false;
    size_t i = nameEnd + 1;
    if (i < sizeEnd && pkg[i] == '+') ++i;
    if (i == sizeEnd) return false;
    uint64_t n = 0;
    for (; i < sizeEnd; ++i) {
      if (pkg[i] < '0' || pkg[i] > '9') return false;
      n = n * 10 + static_cast<uint64_t>(pkg[i] - '0');
      if (n > UINT32_MAX) return false;
    }
    if (n > pkg.size() - (sizeEnd + 1)) return false;
    f.content = pkg.substr(sizeEnd + 1, n);
    files.push_back(std::move(f));
    pos = sizeEnd + 1 + n;
  }
  // An empty file that ends the package is not posted: once its header is read
  // no package bytes are due.
  if (pos == pkg.size() && !files.empty() && files.back().content.empty()) files.pop_back();
  return true;
}

// The body the camera must receive for one file, written out from the form's texts.
std::string Body(const File& f) {
  return std::string("------------------------------a89fd86d624d\r\n"
                     "Content-Disposition: form-data; name=\"sendfile\"; filename=\"/tmp/") +
         f.name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.content +
         "\r\n------------------------------a89fd86d624d\r\n"
         "Content-Disposition: form-data; name=\"Submit\"\r\n\r\n"
         "Upgrade\r\n"
         "------------------------------a89fd86d624d--\r\n";
}

// One run: the host's chunks, its answers, the transfers' rooms and what they read.
struct Run {
  CNetworkCamera* camera = nullptr;
  UploadState* state = nullptr;
  std::vector<std::string> chunks;  // chunks[0] went in as the first chunk
  size_t next = 1;
  int total = 0;
  bool markLast = true;
  unsigned laterMask = 0;
  size_t asks = 0;
  bool pending = false;             // a request the host answers later
  bool inTransfer = false;
  std::vector<size_t> rooms;
  size_t roomIndex = 0;
  bool untilZero = false;
  std::vector<std::string> bodies;

  bool ChunksLeft() const { return next < chunks.size(); }

  void FeedNext() {
    if (!ChunksLeft()) return;  // everything went out: the host has nothing more to say
    const std::string& c = chunks[next];
    const int last = markLast && next + 1 == chunks.size() ? 1 : 0;
    ++next;
    static boost::thread unused;
    Check(fwupload::FirmwareUpgrade(*camera, *state, unused, c.data(), static_cast<int>(c.size()), total, last, 1) ==
          0);
  }

  // A firmware callback: 0 asks for the next chunk.
  void Asked(int status) {
    Check(status == 0);  // the final report comes from the upload thread, which does not run here
    const bool later = inTransfer && ((laterMask >> (asks % 4)) & 1);
    ++asks;
    if (later) pending = true;
    else FeedNext();
  }

  void AnswerPending() {
    if (!pending) return;
    pending = false;
    FeedNext();
  }

  CURLcode Transfer(UploadState& s, int64_t announced, long& code) {
    inTransfer = true;
    std::string body;
    CURLcode rc = CURLE_OK;
    for (;;) {
      const size_t room = rooms[roomIndex++ % rooms.size()];
      std::vector<char> buffer(room);
      const size_t r = fwupload::UploadReadCallback(buffer.data(), 1, room, &s);
      if (r == CURL_READFUNC_ABORT) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (r == CURL_READFUNC_PAUSE) {
        if (!pending) {
          // Waiting for a chunk nobody asked for would stall the upload.
          Check(!ChunksLeft());
          rc = CURLE_OPERATION_TIMEDOUT;  // the host has stopped
          break;
        }
        AnswerPending();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.paused = false;
        continue;
      }
      Check(r <= room);
      if (r == 0) break;
      body.append(buffer.data(), r);
      Check(static_cast<int64_t>(body.size()) <= announced);
      if (!untilZero && static_cast<int64_t>(body.size()) == announced) break;
    }
    // A host answering later does so while the camera answers the POST.
    AnswerPending();
    inTransfer = false;
    bodies.push_back(std::move(body));
    code = 200;
    return rc;
  }
};

Run* g_run = nullptr;  // the run in progress

// The firmware callback: 0 asks for the next chunk.
int FirmwareCallback(void*, int status, void*) {
  if (g_run != nullptr) g_run->Asked(status);
  return 0;
}

// One camera for every run (a registration is kept for the camera's lifetime).
CNetworkCamera& Camera() {
  static CNetworkCamera* camera = [] {
    auto* c = new CNetworkCamera(1, "admin", "secret", 80, "127.0.0.1");
    c->SetFwUploadClbk(FirmwareCallback, nullptr, nullptr);
    return c;
  }();
  return *camera;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 16)) return 0;
  CNetworkCamera& camera = Camera();

  const uint8_t flags = data[0];
  const size_t cutCount = data[1] & 7;
  const size_t roomCount = ((data[1] >> 4) & 7) + 1;
  size_t at = 2;
  if (size < at + 2 * (cutCount + roomCount)) return 0;
  std::vector<uint16_t> cutValues, roomValues;
  for (size_t i = 0; i < cutCount; ++i, at += 2) cutValues.push_back(static_cast<uint16_t>(data[at] | data[at + 1] << 8));
  for (size_t i = 0; i < roomCount; ++i, at += 2) roomValues.push_back(static_cast<uint16_t>(data[at] | data[at + 1] << 8));
  const std::string pkg(reinterpret_cast<const char*>(data + at), size - at);
  if (pkg.empty()) return 0;

  Run run;
  run.camera = &camera;
  run.markLast = !(flags & 1);
  const int adjust = ((flags >> 1) & 3) == 1 ? 3 : ((flags >> 1) & 3) == 2 ? -3 : 0;
  run.total = static_cast<int>(pkg.size()) + adjust;
  run.untilZero = flags & 8;
  run.laterMask = flags >> 4;
  for (uint16_t v : roomValues) run.rooms.push_back(v & 0x8000 ? 1 + (v & 0xff) : 1 + (size_t(v) * 2) % 65536);

  // The first chunk must hold the first entry header; cuts fall after it.
  int consumed = 0;
  uint32_t fileSize = 0;
  std::string head;
  const int headerResult =
      fwupload::ParseUploadEntry(pkg.data(), static_cast<int>(pkg.size()), consumed, fileSize, head);
  const size_t firstCutFrom = headerResult == 0 ? static_cast<size_t>(consumed) : 1;
  std::vector<size_t> cuts;
  if (pkg.size() > firstCutFrom)
    for (uint16_t v : cutValues) cuts.push_back(firstCutFrom + v % (pkg.size() - firstCutFrom));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  size_t from = 0;
  for (size_t c : cuts) {
    if (c == from) continue;
    run.chunks.push_back(pkg.substr(from, c - from));
    from = c;
  }
  run.chunks.push_back(pkg.substr(from));

  // The operation's first chunk: its header is read before anything starts.
  const std::string& first = run.chunks[0];
  const int firstLast = run.markLast && run.chunks.size() == 1 ? 1 : 0;
  if (fwupload::ParseUploadEntry(first.data(), static_cast<int>(first.size()), consumed, fileSize, head) != 0) {
    Check(headerResult != 0);
    return 0;
  }

  UploadState state;
  run.state = &state;
  g_run = &run;
  {
    // As the operation sets the record up for its upload thread.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.buffer.assign(first.data() + consumed, first.data() + first.size());
    state.cursor = 0;
    state.available = static_cast<int>(first.size()) - consumed;
    state.lastChunk = firstLast == 1;
    state.partRemaining = static_cast<int64_t>(fileSize) + static_cast<int64_t>(head.size());
    state.partHead = std::move(head);
    state.remaining = static_cast<int64_t>(run.total) - consumed;
    state.owner = &camera;
    state.running = true;
    state.tuning.lowSpeedTime = 0;  // the host's silence ends a wait at once
  }
  const UploadTransfer transfer = [&run](UploadState& s, int64_t announced, long& code) {
    return run.Transfer(s, announced, code);
  };
  const int status = fwupload::PostEntries(state, &transfer);
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.running = false;
    state.owner = nullptr;
  }
  g_run = nullptr;

  // Between entries the host is always asked before the upload gives up on data.
  if (status == CURLE_OPERATION_TIMEDOUT) Check(!run.ChunksLeft());

  std::vector<File> files;
  if (run.markLast && adjust == 0 && WellFormed(pkg, files)) {
    Check(status == 0);
    Check(run.bodies.size() == files.size());
    for (size_t i = 0; i < files.size(); ++i) Check(run.bodies[i] == Body(files[i]));
    Check(!run.ChunksLeft());
  }
  return 0;
}

// The answer-reading loop of the HTTP client on one end of a socket pair, with the answer
// bytes written to the other end in pieces the input chooses. Checks: the stored bytes are
// exactly the bytes sent, nothing is written outside the caller's buffer (ASan) and a NUL
// always lies inside it. Oracle: an answer whose header block announces a Content-Length
// and that holds exactly that many body bytes comes back whole from one call on a
// connection the call opened, however its bytes are cut into pieces.
//
// Input: byte 0 flags (bits 0-1 mode, bit 2 connection opened by the call, bit 3 no read,
// bit 4 peer stays open instead of closing, bits 5-7 follow-up reads on a kept socket);
// bytes 1-2 capacity, little-endian (0: the default capacity); then pieces, each a length
// byte and that many bytes.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "framework/HttpClient.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Writes each piece once the reader has taken everything before it, so the pieces
// reach the reader apart (as far as the reader keeps up).
void WritePieces(int writeFd, int readFd, const std::vector<std::string>& pieces, bool closeAtEnd,
                 const std::atomic<bool>& done) {
  using Clock = std::chrono::steady_clock;
  for (const std::string& piece : pieces) {
    if (done) return;
    if (send(writeFd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(piece.size())) return;
    const auto limit = Clock::now() + std::chrono::milliseconds(500);
    int unread = 1;
    while (!done && ioctl(readFd, FIONREAD, &unread) == 0 && unread > 0 && Clock::now() < limit)
      std::this_thread::yield();
  }
  if (closeAtEnd) shutdown(writeFd, SHUT_WR);
}

// The length of an answer that announces its own end: the header block (ended by its
// first blank line, with no bare "\n\n" before it) holds the first "Content-Length: "
// of the answer with a value text shorter than 16 characters, and the body is exactly
// that long. 0 when the answer is not such.
size_t AnnouncedTotal(const std::string& stream, size_t& headerLength) {
  const size_t end = stream.find("\r\n\r\n");
  if (end == std::string::npos || stream.find("\n\n") < end) return 0;
  headerLength = end + 4;
  const std::string token = "Content-Length: ";
  const size_t at = stream.find(token);
  if (at == std::string::npos || at >= end) return 0;
  const size_t valueAt = at + token.size();
  const size_t nl = stream.find('\n', valueAt);
  if (nl == std::string::npos || nl - valueAt >= 16) return 0;
  unsigned long long value = 0;
  for (size_t i = valueAt; i < nl && stream[i] >= '0' && stream[i] <= '9'; ++i) value = value * 10 + unsigned(stream[i] - '0');
  return value == stream.size() - headerLength ? stream.size() : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int modeBits = data[0] & 3;
  const HttpMode mode = modeBits == 1 ? HTTP_MODE_STREAM : modeBits == 2 ? HTTP_MODE_KEEP_ALIVE : HTTP_MODE_CLOSE;
  const bool opened = data[0] & 4;
  const int readAnswer = (data[0] & 8) ? 0 : 1;
  const bool peerCloses = !(data[0] & 16);
  const int followUps = data[0] >> 5;
  const int capacity = data[1] | (data[2] << 8);

  std::vector<std::string> pieces;
  std::string stream;  // every byte sent, in order
  for (size_t i = 3; i < size && pieces.size() < 64;) {
    const size_t n = data[i++];
    const size_t take = n < size - i ? n : size - i;
    if (take == 0) continue;
    pieces.emplace_back(reinterpret_cast<const char*>(data + i), take);
    stream.append(pieces.back());
    i += take;
  }

  // The caller's buffer, exactly as large as the capacity says.
  static char* defaultBuffer = new char[size_t(kHttpDefaultAnswerCapacity) + 1];
  std::vector<char> ownBuffer(capacity > 0 ? size_t(capacity) : 0);
  char* answer = capacity > 0 ? ownBuffer.data() : defaultBuffer;
  const size_t bufferBytes = capacity > 0 ? size_t(capacity) : size_t(kHttpDefaultAnswerCapacity) + 1;
  const size_t room = bufferBytes - 1;

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const int readEnd = pair[0];
  const int writeEnd = pair[1];
  int socket = dup(readEnd);  // the loop may close this one; readEnd stays for the writer's checks
  if (socket < 0) {
    close(readEnd);
    close(writeEnd);
    return 0;
  }
  std::atomic<bool> done{false};
  std::thread writer(WritePieces, writeEnd, readEnd, std::cref(pieces), peerCloses, std::cref(done));

  size_t announcedHeader = 0;
  const size_t announced = AnnouncedTotal(stream, announcedHeader);
  // Only where the loop looks for the header block and reads past the first piece, and
  // with waits long enough that a slow writer cannot end the read early.
  const bool oracle = announced > 0 && announced <= room && readAnswer && opened && peerCloses &&
                      mode != HTTP_MODE_STREAM;

  const int timeoutMs = peerCloses ? 2000 : 5;
  size_t consumed = 0;
  const bool socketOwnedByLoop = opened;
  for (int call = 0; call <= followUps; ++call) {
    const int before = socket;
    int answerSize = capacity;
    int headerLength = -1;
    answer[0] = 'X';
    const int result = HttpReadAnswer(&socket, socketOwnedByLoop && call == 0, answer, &answerSize, &headerLength,
                                      mode, readAnswer, timeoutMs);
    Check(headerLength >= 0);
    if (!(socketOwnedByLoop && call == 0)) Check(socket == before);
    else Check(socket == before || socket == -1);
    if (readAnswer) Check(std::memchr(answer, '\0', bufferBytes) != nullptr);
    // A receive error leaves the size as it was; no count of stored bytes reaches capacity.
    const bool sizeUnwritten = result == 0 && capacity > 0 && answerSize == capacity;
    if (readAnswer && !sizeUnwritten) {
      Check(answerSize >= 0 && size_t(answerSize) <= room);
      Check(consumed + size_t(answerSize) <= stream.size());
      Check(std::memcmp(answer, stream.data() + consumed, size_t(answerSize)) == 0);
      Check(answer[answerSize] == '\0');
      Check(result == 0 || result == 1 || result == answerSize);
      Check(size_t(headerLength) <= size_t(answerSize));
      consumed += size_t(answerSize);
    }
    if (!readAnswer) Check(result == 0 || (result == 1 && answerSize == 0));
    if (oracle && call == 0) {
      Check(result == 1 && size_t(answerSize) == announced);
      Check(size_t(headerLength) == announcedHeader);
    }
    if (socket == -1 || result != 1) break;
  }
  if (socket != -1) close(socket);
  done = true;
  writer.join();
  close(readEnd);
  close(writeEnd);
  return 0;
}

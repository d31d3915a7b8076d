/*
 * Cuts a multipart stream into parts with a small state machine over one growing buffer. Feed
 * appends the new bytes and calls Step until it can make no progress; Step finds a delimiter line,
 * reads the part's headers, then waits for the body, and hands a complete part to the callback.
 * m_pos marks how far the buffer has been consumed, and Compact drops the consumed bytes once no
 * Step is using them. Errors go through Fail, after which Feed accepts nothing more.
 */
#include "host/MultipartReader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace host {

namespace {

constexpr size_t kMaxBoundaryBytes = 200;
// Erasing the front of the buffer moves everything behind it, so consumed bytes are left in place
// until there are more than this many.
constexpr size_t kCompactAbove = 65536;

void TrimRight(std::string& s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return s.substr(b, e - b);
}

}  // namespace

MultipartReader::MultipartReader(std::string boundary, PartFn onPart, size_t maxPartBytes)
    : m_delimiter("--" + boundary), m_onPart(std::move(onPart)), m_maxPart(maxPartBytes) {
  // Some cameras declare the boundary with its leading dashes and then send it
  // as declared, without two more in front.
  if (boundary.size() > 2 && boundary.compare(0, 2, "--") == 0) m_altDelimiter = boundary;
}

// Finds the key in any letter case and cuts the value at the next semicolon:
// multipart/x-mixed-replace; boundary="abc" gives abc. An empty or overlong value answers false
// and leaves boundary as it was.
bool MultipartReader::BoundaryOf(const std::string& contentType, std::string& boundary) {
  static const char kKey[] = "boundary=";
  const size_t keyLen = sizeof kKey - 1;
  for (size_t i = 0; i + keyLen <= contentType.size(); ++i) {
    if (strncasecmp(contentType.c_str() + i, kKey, keyLen) != 0) continue;
    size_t end = contentType.find(';', i + keyLen);
    if (end == std::string::npos) end = contentType.size();
    std::string v = Trimmed(contentType.substr(i + keyLen, end - i - keyLen));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.empty() || v.size() > kMaxBoundaryBytes) return false;
    boundary = v;
    return true;
  }
  return false;
}

// Keeps the first reason and answers false, so that callers can return it directly. The text must
// not be empty, since Broken() tests m_error.
bool MultipartReader::Fail(const std::string& why) {
  if (m_error.empty()) m_error = why;
  return false;
}

// Expects a line without trailing blanks or carriage return. For the boundary abc, "--abc" opens a
// part, "--abc--" closes the stream and "--abcd" is neither. closing is set only when the answer
// is true.
bool MultipartReader::IsDelimiter(const std::string& line, bool& closing) const {
  for (const std::string* d : {&m_delimiter, &m_altDelimiter}) {
    // An unused alternative is empty, and comparing with it would make a plain "--" line look like
    // a closing delimiter.
    if (d->empty()) continue;
    if (line == *d) {
      closing = false;
      return true;
    }
    if (line.size() == d->size() + 2 && line.compare(0, d->size(), *d) == 0 && line.compare(d->size(), 2, "--") == 0) {
      closing = true;
      return true;
    }
  }
  return false;
}

// A complete line from m_pos (line end and a carriage return before it removed).
// complete is false when no line feed has arrived yet; nothing is consumed then.
bool MultipartReader::TakeLine(std::string& line, bool& complete) {
  const uint8_t* begin = m_buf.data() + m_pos;
  const size_t pending = m_buf.size() - m_pos;
  const void* nl = pending > 0 ? std::memchr(begin, '\n', pending) : nullptr;
  if (nl == nullptr) {
    complete = false;
    return true;
  }
  const size_t len = static_cast<const uint8_t*>(nl) - begin;
  // A carriage return before the line feed is still in line at this point; Step removes it with
  // TrimRight.
  line.assign(reinterpret_cast<const char*>(begin), len);
  m_pos += len + 1;
  complete = true;
  return true;
}

// Does one piece of work. true with progressed unset means that more bytes are needed; false comes
// only from Fail. A branch that consumes input and may find more to do has to set progressed, or
// Feed stops with usable bytes still in the buffer.
bool MultipartReader::Step(bool& progressed) {
  const size_t pending = m_buf.size() - m_pos;
  switch (m_state) {
    case State::kSeekBoundary: {
      std::string line;
      bool complete = false;
      TakeLine(line, complete);
      if (!complete) {
        // A line this long is no delimiter: drop what has come of it as junk.
        if (pending > kMaxLineBytes) {
          m_junk += pending;
          m_pos = m_buf.size();
          if (m_junk > kMaxJunkBytes) return Fail("no part boundary within " + std::to_string(kMaxJunkBytes) + " bytes");
        }
        return true;
      }
      progressed = true;
      TrimRight(line);
      // After a body with Content-Length the line end before the next delimiter is still unread
      // and shows up here as an empty line.
      if (line.empty()) return true;
      bool closing = false;
      if (IsDelimiter(line, closing)) {
        // The junk limit applies between two delimiters, not to the whole stream.
        m_junk = 0;
        if (closing) {
          m_state = State::kFinished;
          return true;
        }
        m_state = State::kHeaders;
        // Cleared for each part, so that a part without its own type or length does not inherit
        // the previous one's; -1 means no length was given.
        m_headerBytes = 0;
        m_partType.clear();
        m_partLength = -1;
        return true;
      }
      m_junk += line.size() + 1;
      if (m_junk > kMaxJunkBytes) return Fail("no part boundary within " + std::to_string(kMaxJunkBytes) + " bytes");
      return true;
    }
    case State::kHeaders: {
      std::string line;
      bool complete = false;
      TakeLine(line, complete);
      if (!complete) {
        // The unfinished line counts too, so a header line that never ends cannot make the buffer
        // grow without limit.
        if (m_headerBytes + pending > kMaxHeaderBytes) return Fail("part headers longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
        return true;
      }
      progressed = true;
      // Counted before trimming, line end included: "A: b" with carriage return and line feed
      // counts as 6.
      m_headerBytes += line.size() + 1;
      if (m_headerBytes > kMaxHeaderBytes) return Fail("part headers longer than " + std::to_string(kMaxHeaderBytes) + " bytes");
      TrimRight(line);
      if (line.empty()) {
        m_state = State::kBody;
        m_scanFrom = m_pos;
        return true;
      }
      const size_t colon = line.find(':');
      if (colon == std::string::npos) return true;  // not a header: ignored, as browsers do
      const std::string name = Trimmed(line.substr(0, colon));
      const std::string value = Trimmed(line.substr(colon + 1));
      if (strcasecmp(name.c_str(), "Content-Type") == 0) {
        m_partType = value;
      } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
        if (value.empty() || value.size() > 18 ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return Fail("bad part Content-Length \"" + value.substr(0, 40) + "\"");
        const long long n = std::stoll(value);
        // Refused from the header alone, before the body is collected.
        if (static_cast<unsigned long long>(n) > m_maxPart)
          return Fail("part of " + value + " bytes is over the limit of " + std::to_string(m_maxPart));
        m_partLength = n;
      }
      return true;
    }
    case State::kBody: {
      if (m_partLength >= 0) {
        const size_t need = static_cast<size_t>(m_partLength);
        // Nothing is consumed until the whole body is there, so the callback gets it in one
        // contiguous piece. A length of 0 delivers an empty part at once.
        if (pending < need) return true;
        progressed = true;
        // The pointer leads into m_buf, so the callback must not call Feed on this reader:
        // appending could move the buffer.
        m_onPart(m_partType, m_buf.data() + m_pos, need);
        ++m_parts;
        m_pos += need;
        m_state = State::kSeekBoundary;
        return true;
      }
      // No length: the part ends before the line feed (and carriage return) of
      // the next delimiter line.
      size_t found = std::string::npos;
      size_t foundAt = std::string::npos;  // where the delimiter line starts
      const uint8_t* base = m_buf.data();
      for (const std::string* d : {&m_delimiter, &m_altDelimiter}) {
        if (d->empty()) continue;
        // An empty body: the delimiter follows the headers' blank line directly, so there is no
        // line feed of its own in front of it to search for.
        if (pending >= d->size() && std::memcmp(base + m_pos, d->data(), d->size()) == 0) {
          found = m_pos;
          foundAt = m_pos;
          break;
        }
        // With the line feed in the pattern, the delimiter's text in the middle of a line does not
        // end the part.
        const std::string pattern = "\n" + *d;
        const size_t from = std::max(m_pos, m_scanFrom);
        if (m_buf.size() - from < pattern.size()) continue;
        const void* hit = memmem(base + from, m_buf.size() - from, pattern.data(), pattern.size());
        if (hit != nullptr) {
          const size_t at = static_cast<const uint8_t*>(hit) - base;
          // The earlier of the two delimiters wins; npos is the largest size_t, so the first hit
          // always counts.
          if (at < found) {
            found = at;
            foundAt = at + 1;
          }
        }
      }
      const size_t longest = m_delimiter.size() + 1;
      if (found == std::string::npos) {
        // The next search resumes just far enough back to catch a delimiter split between two
        // Feeds. For "--abc" longest is 6: with 1000 bytes buffered it resumes at 994, while a
        // split pattern has at most 5 bytes here and starts at 995 or later. Starting over each
        // time would rescan the whole picture.
        if (m_buf.size() > longest) m_scanFrom = std::max(m_pos, m_buf.size() - longest);
        // The part holds at least the bytes before a delimiter line that may have
        // begun at the end of the buffer (and its carriage return).
        if (pending > m_maxPart + longest)
          return Fail("part without length longer than " + std::to_string(m_maxPart) + " bytes");
        return true;
      }
      progressed = true;
      size_t end = found;
      // For a body XY, carriage return, line feed, "--abc" from position 0, found is 3, end
      // becomes 2 and foundAt is 4. The first test keeps an empty body from looking at the byte
      // before it.
      if (end > m_pos && base[end - 1] == '\r') --end;
      // The same limit however the bytes came: all at once, the delimiter is found
      // before the length is looked at.
      if (end - m_pos > m_maxPart)
        return Fail("part without length longer than " + std::to_string(m_maxPart) + " bytes");
      m_onPart(m_partType, base + m_pos, end - m_pos);
      ++m_parts;
      // The delimiter itself stays unread, because kSeekBoundary has to decide whether it opens a
      // part or closes the stream.
      m_pos = foundAt;
      m_state = State::kSeekBoundary;
      return true;
    }
    case State::kFinished:
      return true;
  }
  return true;
}

void MultipartReader::Compact() {
  if (m_pos == m_buf.size()) {
    m_buf.clear();
    m_pos = 0;
    m_scanFrom = 0;
  } else if (m_pos > kCompactAbove) {
    m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(m_pos));
    // Offsets into the buffer shift with the erased bytes: with m_pos at 70000, an m_scanFrom of
    // 90000 becomes 20000.
    m_scanFrom = m_scanFrom > m_pos ? m_scanFrom - m_pos : 0;
    m_pos = 0;
  }
}

// One call may deliver several parts or none. The call that meets the closing delimiter already
// answers false, after delivering the parts before it.
bool MultipartReader::Feed(const uint8_t* data, size_t length) {
  if (Broken() || Finished()) return false;
  if (length > 0) m_buf.insert(m_buf.end(), data, data + length);
  bool progressed = true;
  while (progressed && m_state != State::kFinished) {
    progressed = false;
    if (!Step(progressed)) return false;
  }
  Compact();
  return !Finished();
}

}  // namespace host

#pragma once
// Incremental reader of a multipart/x-mixed-replace body, the way MJPEG cameras
// stream pictures: "--boundary" lines, part headers, then the part's bytes.
//
// Bytes arrive in any pieces through Feed; each complete part goes to the part
// function, with a pointer into the reader's buffer that is valid only during
// that call. Every limit below is a hard bound on what the reader holds: a
// stream that breaks one is reported as broken, never buffered without end.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace host {

class MultipartReader {
 public:
  static constexpr size_t kMaxLineBytes = 1024;          // boundary and header lines
  static constexpr size_t kMaxHeaderBytes = 8192;        // all header lines of one part
  static constexpr size_t kMaxJunkBytes = 65536;         // bytes between parts that are no boundary
  static constexpr size_t kDefaultMaxPartBytes = 16u << 20;

  using PartFn = std::function<void(const std::string& contentType, const uint8_t* body, size_t length)>;

  // boundary: the parameter of the answer's Content-Type, without quotes.
  MultipartReader(std::string boundary, PartFn onPart, size_t maxPartBytes = kDefaultMaxPartBytes);

  // Takes the next bytes of the body. false once the stream is broken (Error()
  // says why) or finished; nothing more is read after that.
  bool Feed(const uint8_t* data, size_t length);

  bool Broken() const { return !m_error.empty(); }
  bool Finished() const { return m_state == State::kFinished; }
  const std::string& Error() const { return m_error; }
  size_t PartsRead() const { return m_parts; }

  // The boundary parameter of a Content-Type value such as
  // multipart/x-mixed-replace; boundary="abc". false when there is none.
  static bool BoundaryOf(const std::string& contentType, std::string& boundary);

 private:
  enum class State {
    kSeekBoundary,  // skip blank lines and junk up to a delimiter line
    kHeaders,       // part header lines up to the empty line
    kBody,          // the part's bytes: Content-Length of them, or up to the next delimiter
    kFinished,      // closing delimiter seen
  };

  bool Step(bool& progressed);
  bool TakeLine(std::string& line, bool& complete);
  bool IsDelimiter(const std::string& line, bool& closing) const;
  bool Fail(const std::string& why);
  void Compact();

  std::string m_delimiter;     // "--" + boundary
  std::string m_altDelimiter;  // the boundary itself when it already starts with "--"
  PartFn m_onPart;
  size_t m_maxPart;

  State m_state = State::kSeekBoundary;
  std::vector<uint8_t> m_buf;
  size_t m_pos = 0;       // first unread byte of m_buf
  size_t m_scanFrom = 0;  // body without length: delimiter search resumes here
  size_t m_junk = 0;
  size_t m_headerBytes = 0;
  std::string m_partType;
  long long m_partLength = -1;
  size_t m_parts = 0;
  std::string m_error;
};

}  // namespace host

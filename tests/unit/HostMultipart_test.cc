// The host's reader of multipart/x-mixed-replace picture streams.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "host/MultipartReader.h"

namespace {

using host::MultipartReader;

struct Part {
  std::string type;
  std::string body;
  // Compares type and body together, so one EXPECT_EQ on two vectors checks the number of parts,
  // their order and every byte.
  bool operator==(const Part& o) const { return type == o.type && body == o.body; }
};

// Feeds the stream in pieces of `piece` bytes (0: all at once) and collects the parts.
struct Collected {
  std::vector<Part> parts;
  // Starts true because a stream of no bytes never reaches Feed, and only a Feed that returns
  // false clears it.
  bool ok = true;
  std::string error;
  bool finished = false;
};

// Runs one reader over the whole stream. The callback fills c.parts through a reference, so parts
// delivered before a failure stay in the result beside the error.
Collected Read(const std::string& boundary, const std::string& stream, size_t piece = 0,
               size_t maxPart = MultipartReader::kDefaultMaxPartBytes) {
  Collected c;
  MultipartReader r(
      boundary,
      [&](const std::string& type, const uint8_t* data, size_t length) {
        // The body is built from pointer and length, not as a C string, so a zero byte inside a
        // picture would not cut it short.
        c.parts.push_back({type, std::string(reinterpret_cast<const char*>(data), length)});
      },
      maxPart);
  const size_t step = piece == 0 ? stream.size() : piece;
  // Stops at the first Feed that fails, so the error read below belongs to that piece. substr
  // shortens the last piece: 10 bytes in pieces of 7 go in as 7 and 3. An empty stream makes step
  // 0, but the loop is then never entered.
  for (size_t i = 0; i < stream.size() && c.ok; i += step) {
    const std::string chunk = stream.substr(i, step);
    c.ok = r.Feed(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
  }
  c.error = r.Error();
  c.finished = r.Finished();
  return c;
}

// Holds a line end followed by two dashes, the start of a delimiter line, so a reader that ended
// the part there without comparing the boundary would cut the picture.
const std::string kJpegA = "\xFF\xD8 picture A \r\n--not-a-boundary \xFF\xD9";
// The blank line inside the body looks like the end of a header block and must come through as
// picture data.
const std::string kJpegB = "\xFF\xD8\r\n\r\nB\xFF\xD9";

// Content-Length counts the body alone, 9 for kJpegB. The line end after it belongs to the
// framing, so the reader has to pass over it before the next boundary.
std::string WithLength(const std::string& b, const std::string& type, const std::string& body) {
  return "--" + b + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body + "\r\n";
}

TEST(HostMultipart, PartsWithLengthArriveIntactWhateverThePieces) {
  // No closing delimiter follows the last part, so its length alone has to complete it.
  const std::string stream = WithLength("frame", "image/jpeg", kJpegA) +
                             WithLength("frame", "application/xml", "<tt:MetaDataStream/>") +
                             WithLength("frame", "image/jpeg", kJpegB);
  const std::vector<Part> expected = {
      {"image/jpeg", kJpegA}, {"application/xml", "<tt:MetaDataStream/>"}, {"image/jpeg", kJpegB}};
  for (size_t piece : {0, 1, 2, 7, 64}) {
    SCOPED_TRACE(piece);
    const Collected c = Read("frame", stream, piece);
    EXPECT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.parts, expected);
  }
}

TEST(HostMultipart, PartsWithoutLengthEndAtTheNextDelimiterLine) {
  // Bare LF line ends, a preamble before the first boundary, no Content-Length.
  const std::string stream = "preamble text\n--b\nContent-Type: image/jpeg\n\n" + kJpegA + "\n--b\n\n" + kJpegB +
                             "\r\n--b\r\nContent-Type: image/jpeg\r\n\r\n\r\n--b--\r\n";
  for (size_t piece : {0, 1, 3, 5}) {
    SCOPED_TRACE(piece);
    const Collected c = Read("b", stream, piece);
    // The line end before a delimiter, LF or CRLF, is not part of the body. The second part has no
    // headers and so an empty type; the third has its delimiter directly after the header block
    // and arrives as an empty body, not dropped.
    EXPECT_EQ(c.parts, (std::vector<Part>{{"image/jpeg", kJpegA}, {"", kJpegB}, {"image/jpeg", ""}}));
    EXPECT_TRUE(c.finished);
  }
}

TEST(HostMultipart, BoundaryDeclaredWithItsDashesIsFoundEitherWay) {
  // Declared as "--myboundary" and sent as declared, as some cameras do, then
  // once more with two further dashes as the standard has it.
  const std::string stream = "--myboundary\r\nContent-Length: " + std::to_string(kJpegB.size()) + "\r\n\r\n" + kJpegB + "\r\n" + WithLength("--myboundary", "image/jpeg", kJpegB);
  // WithLength adds its own two dashes, so the second part opens with four. Pieces of 4 bytes
  // split both forms of the delimiter.
  const Collected c = Read("--myboundary", stream, 4);
  EXPECT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.parts.size(), 2u);
}

TEST(HostMultipart, BrokenStreamsAreReportedNotBuffered) {
  struct Case {
    const char* what;
    std::string stream;
    size_t maxPart;
    const char* errorHas;
  };
  // The first three cases stay far below their part limit of 1 << 20 (the junk lines come to 4000
  // * 19 = 76000 bytes), so the search for a boundary and the header block must have bounds of
  // their own. The 2000-byte case sends no body at all: the declared length is enough to fail.
  // "12x" must not be read as 12.
  const std::vector<Case> cases = {
      {"no boundary at all", std::string(70000, 'x'), 1 << 20, "no part boundary"},
      {"junk lines", [] { std::string s; for (int i = 0; i < 4000; ++i) s += "junk line of text\r\n"; return s; }(),
       1 << 20, "no part boundary"},
      {"endless header", "--b\r\nX-Long: " + std::string(9000, 'h'), 1 << 20, "part headers longer"},
      {"length over the limit", "--b\r\nContent-Length: 2000\r\n\r\n", 1000, "over the limit"},
      {"bad length", "--b\r\nContent-Length: 12x\r\n\r\n", 1000, "bad part Content-Length"},
      {"negative length", "--b\r\nContent-Length: -5\r\n\r\n", 1000, "bad part Content-Length"},
      {"no end without length", "--b\r\n\r\n" + std::string(3000, 'p'), 1000, "without length longer"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // In pieces of 512 the endless body must fail while it is arriving; nothing in the stream ever
    // ends that part.
    const Collected c = Read("b", k.stream, 512, k.maxPart);
    EXPECT_FALSE(c.ok);
    EXPECT_NE(c.error.find(k.errorHas), std::string::npos) << c.error;
    EXPECT_TRUE(c.parts.empty());
  }
}

// A part without length is held to the limit however the stream is cut: one byte
// over fails even when the closing delimiter comes in the same piece, and a part
// of exactly the limit goes through even when its delimiter arrives byte by byte.
TEST(HostMultipart, LimitOfPartsWithoutLengthWhateverThePieces) {
  const size_t limit = 100;
  const auto stream = [](size_t bodyBytes) {
    // With a 100-byte body this makes 7 + 100 + 9 = 116 bytes, so a piece of 512 holds the whole
    // stream. Byte by byte, the reader holds a full body plus the start of a delimiter, and those
    // extra bytes must not count towards the limit.
    return "--b\r\n\r\n" + std::string(bodyBytes, 'p') + "\r\n--b--\r\n";
  };
  for (size_t piece : {0, 1, 7, 512}) {
    SCOPED_TRACE(piece);
    const Collected over = Read("b", stream(limit + 1), piece, limit);
    EXPECT_FALSE(over.ok);
    EXPECT_NE(over.error.find("without length longer"), std::string::npos) << over.error;
    EXPECT_TRUE(over.parts.empty());
    const Collected exact = Read("b", stream(limit), piece, limit);
    EXPECT_TRUE(exact.finished) << exact.error;
    // Asserted rather than expected, since the next line indexes parts[0].
    ASSERT_EQ(exact.parts.size(), 1u);
    EXPECT_EQ(exact.parts[0].body.size(), limit);
  }
}

TEST(HostMultipart, BoundaryParameterOfTheContentType) {
  // The parameter name matches in any case, quotes are stripped while dashes inside them stay, and
  // an unquoted value ends before the space and semicolon.
  const std::vector<std::pair<std::string, std::string>> good = {
      {"multipart/x-mixed-replace; boundary=camsimframe", "camsimframe"},
      {"multipart/x-mixed-replace;boundary=\"--quoted\"", "--quoted"},
      {"multipart/x-mixed-replace; BOUNDARY=abc ; charset=x", "abc"},
  };
  for (const auto& [type, boundary] : good) {
    std::string b;
    EXPECT_TRUE(MultipartReader::BoundaryOf(type, b)) << type;
    EXPECT_EQ(b, boundary);
  }
  std::string b;
  EXPECT_FALSE(MultipartReader::BoundaryOf("multipart/x-mixed-replace", b));
  // An empty quoted boundary is refused just like a missing one.
  EXPECT_FALSE(MultipartReader::BoundaryOf("multipart/x-mixed-replace; boundary=\"\"", b));
}

}  // namespace

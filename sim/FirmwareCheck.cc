/*
 * Compares a firmware upload with the exact bytes expected and reports the first mismatch as text.
 * CheckUploadHeaders works on the parsed request and yields the body length; CheckUploadBody takes
 * the complete body, peels off head and trailer and looks at what lies between. Both share the
 * delimiter constants, which must stay consistent with each other.
 */
#include "sim/FirmwareCheck.h"

#include <strings.h>

namespace camsim {

const char kUploadDelimiter[] = "------------------------------a89fd86d624d";
const char kUploadContentType[] = "multipart/form-data; boundary------------------------------a89fd86d624d";
const char kUploadTrailer[] =
    "\r\n------------------------------a89fd86d624d\r\n"
    "Content-Disposition: form-data; name=\"Submit\"\r\n\r\n"
    "Upgrade\r\n"
    "------------------------------a89fd86d624d--\r\n";

namespace {

const std::string kHeadStart = std::string(kUploadDelimiter) +
                               "\r\nContent-Disposition: form-data; name=\"sendfile\"; filename=\"/tmp/";
const std::string kHeadEnd = "\"\r\nContent-Type: application/octet-stream\r\n\r\n";

// Accepts digits only, no sign or blank. The limit of 15 digits keeps v far below the range of a
// 64-bit size_t, so it cannot overflow; out is written only on success.
bool ParseLength(const std::string& text, size_t& out) {
  if (text.empty() || text.size() > 15) return false;
  size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<size_t>(c - '0');
  }
  out = v;
  return true;
}

}  // namespace

// length is set only when all the other checks have passed, so it means something only with an
// empty result.
std::string CheckUploadHeaders(const Request& req, size_t& length) {
  bool present = false;
  const std::string type = req.Header("Content-Type", &present);
  if (!present) return "no Content-Type";
  if (type != kUploadContentType) return "Content-Type is \"" + type + "\"";
  const std::string accept = req.Header("Accept", &present);
  if (!present || accept != "text/plain") return "Accept is not \"text/plain\"";
  const std::string expect = req.Header("Expect", &present);
  if (!present || strcasecmp(expect.c_str(), "100-continue") != 0) return "no \"Expect: 100-continue\"";
  const std::string lengthText = req.Header("Content-Length", &present);
  if (!present) return "no Content-Length";
  if (!ParseLength(lengthText, length)) return "bad Content-Length \"" + lengthText + "\"";
  return "";
}

// name and content are filled in as they are found, so a bad verdict can still carry them for a
// report.
UploadVerdict CheckUploadBody(const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& expected) {
  UploadVerdict v;
  if (body.compare(0, kHeadStart.size(), kHeadStart) != 0) {
    v.reason = "part head does not start with the delimiter and the sendfile field";
    return v;
  }
  // The first match after the name ends the head, so the same bytes inside the file content do no
  // harm.
  const size_t headEnd = body.find(kHeadEnd, kHeadStart.size());
  if (headEnd == std::string::npos) {
    v.reason = "part head has no end";
    return v;
  }
  v.name = body.substr(kHeadStart.size(), headEnd - kHeadStart.size());
  // As unsigned char, bytes from 0x80 up do not turn negative and are not mistaken for control
  // characters.
  for (unsigned char c : v.name)
    if (c < 0x20 || c == 0x7f || c == '"') {
      v.reason = "file name holds a control character or a quote";
      return v;
    }
  const size_t contentStart = headEnd + kHeadEnd.size();
  const size_t trailerLength = sizeof kUploadTrailer - 1;
  // The size test keeps the trailer from overlapping the head and the subtractions below from
  // wrapping round.
  if (body.size() < contentStart + trailerLength ||
      body.compare(body.size() - trailerLength, trailerLength, kUploadTrailer) != 0) {
    v.reason = "body does not end with the Submit part and the closing delimiter";
    return v;
  }
  v.content = body.substr(contentStart, body.size() - trailerLength - contentStart);
  // With no expected files, any content in a well-formed body is good.
  if (!expected.empty()) {
    const std::string* want = nullptr;
    // There is no early exit, so with duplicate names the last entry counts.
    for (const auto& [name, content] : expected)
      if (name == v.name) want = &content;
    if (want == nullptr) {
      v.reason = "unexpected file";
      return v;
    }
    // Equal sizes keep the index below within both strings.
    if (want->size() != v.content.size()) {
      v.reason = std::to_string(v.content.size()) + " bytes, expected " + std::to_string(want->size());
      return v;
    }
    for (size_t i = 0; i < want->size(); ++i)
      if ((*want)[i] != v.content[i]) {
        v.reason = "content differs at byte " + std::to_string(i);
        return v;
      }
  }
  v.good = true;
  return v;
}

}  // namespace camsim

#include "sim/StrictRequest.h"

#include <vector>

#include "sim/KnownRequests.h"

namespace camsim {

namespace {

// Splits the header block at CR LF; false when a line ends in a bare LF or the
// block does not end in an empty line.
bool CrlfLines(const std::string& head, std::vector<std::string>& lines) {
  size_t pos = 0;
  while (pos < head.size()) {
    const size_t nl = head.find('\n', pos);
    // nl == pos is a line of a bare LF; testing it first also keeps head[nl - 1] within the line.
    if (nl == std::string::npos || nl == pos || head[nl - 1] != '\r') return false;
    // Drops the CR as well: "ab\r\n" at pos 0 has nl 3 and gives the 2 characters "ab".
    lines.push_back(head.substr(pos, nl - 1 - pos));
    pos = nl + 1;
  }
  return !lines.empty() && lines.back().empty();
}

std::string Quoted(const std::string& line) { return "\"" + line.substr(0, 120) + "\""; }

}  // namespace

std::string StrictRequestFault(const Request& req, const std::string& cameraAddress, uint16_t localPort) {
  std::string why;
  const KnownRequest* known = FindKnownRequest(req, localPort, why);
  if (known == nullptr) return why;
  if (known->sender != Sender::Driver) return "";

  std::vector<std::string> lines;
  if (!CrlfLines(req.head, lines)) return "header lines must end in CR LF";
  if (req.method != "GET") return "method " + Quoted(req.method) + " is not GET";
  if (req.version != "HTTP/1.0") return "version " + Quoted(req.version) + " is not HTTP/1.0";
  if (lines[0] != "GET " + req.target + " HTTP/1.0") return "request line " + Quoted(lines[0]) + " is malformed";
  if (!req.body.empty()) return "bytes after the header block";

  static const char* const kBefore[] = {"Accept-Language: en", "Accept-Encoding: gzip, deflate",
                                        "Cache-Control: no-cache", "Proxy-Connection: Keep-Alive"};
  static const char kKeepAlive[] = "Connection: Keep-Alive";
  static const char kUserAgent[] = "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows NT; DigExt; DTS Agent;)";
  static const char* const kAfter[] = {
      "Content-Type: application/x-www-form-urlencoded",
      "Accept: image/gif, image/x-bitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
      "application/vnd.ms-excel, application/msword, application/x-comet, */*"};

  std::vector<std::string> expected;
  size_t i = 1;
  if (i < lines.size() && lines[i].rfind("Authorization: ", 0) == 0) {
    if (lines[i].rfind("Authorization: Basic ", 0) != 0 || lines[i].size() == 21)
      return "line " + Quoted(lines[i]) + " is no Basic authorisation";
    ++i;
  }
  for (const char* e : kBefore) expected.push_back(e);
  auto line = [&](size_t at) { return at < lines.size() - 1 ? lines[at] : std::string(); };
  for (const std::string& e : expected) {
    if (line(i) != e) return "expected " + Quoted(e) + ", got " + Quoted(line(i));
    ++i;
  }
  // The client adds this line only in its kept-alive mode, which none of the
  // driver's requests uses: the motion polls keep their connection in the
  // stream mode, which sends the same lines without it.
  if (line(i) == kKeepAlive) return Quoted(kKeepAlive) + " on the " + known->what + ", which is never sent kept alive";
  std::vector<std::string> rest = {kUserAgent, "Host: " + cameraAddress, kAfter[0], kAfter[1]};
  for (const std::string& e : rest) {
    if (line(i) != e) return "expected " + Quoted(e) + ", got " + Quoted(line(i));
    ++i;
  }
  if (i != lines.size() - 1) return "header line " + Quoted(lines[i]) + " after the last one the driver sends";
  return "";
}

}  // namespace camsim

// URL templates and the request HttpGet builds from a URL, without any socket.
//
// Input: byte 0 selects the case, the rest is split at NUL bytes into texts.
//   0 ReplaceAll(text, token, replacement) against a plain reference, written to a
//     separate buffer, in place, and to a buffer that overlaps the text (byte 1 the shift).
//   1 The camera URL builders (Halocam, the Evolution family, the firmware upload and
//     reboot URLs) for an address, port and camera number from bytes 1-10, on the
//     models' own templates and on a template from the input: every placeholder is
//     filled as a plain reference fills it, and every model URL parses back to the
//     camera's address and port.
//   2 HttpBuildRequest(url, user, password, mode): a refused input is refused by HttpGet
//     too (result 0, nothing opened); an accepted one gives exactly the fixed request
//     lines, with an Authorization line only for a user and a Host line holding no port.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "framework/HttpClient.h"
#include "grandeye/FirmwareUpgrade.h"
#include "grandeye/GeyeEvoMiniCam.h"
#include "grandeye/GrandeyeCamera.h"

namespace {

constexpr size_t kMaxInput = 3000;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> Split(const uint8_t* data, size_t size, size_t parts) {
  std::vector<std::string> out(parts);
  size_t k = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && k + 1 < parts) {
      ++k;
      continue;
    }
    out[k].push_back(static_cast<char>(data[i]));
  }
  // NUL bytes in the last text end it, as they would a C string.
  out.back().resize(std::strlen(out.back().c_str()));
  return out;
}

std::string Reference(const std::string& text, const std::string& token, const std::string& replacement) {
  if (token.empty()) return text;
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
    out.append(text, from, at - from).append(replacement);
    from = at + token.size();
  }
  return out.append(text, from);
}

void FuzzReplaceAll(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const size_t shift = data[0] % 64;
  const std::vector<std::string> t = Split(data + 1, size - 1, 3);
  const std::string expected = Reference(t[0], t[1], t[2]);
  const size_t room = (t[0].size() > expected.size() ? t[0].size() : expected.size()) + 1;

  std::vector<char> out(room, '#');
  ReplaceAll(t[0].c_str(), t[1].c_str(), t[2].c_str(), out.data());
  Check(expected == out.data());

  std::vector<char> inPlace(room, '#');
  std::memcpy(inPlace.data(), t[0].c_str(), t[0].size() + 1);
  ReplaceAll(inPlace.data(), t[1].c_str(), t[2].c_str(), inPlace.data());
  Check(expected == inPlace.data());

  // The text at the start of a buffer, the output shifted into it (or the other way).
  std::vector<char> shared(room + shift, '#');
  const bool outLater = data[0] & 64;
  char* textAt = shared.data() + (outLater ? 0 : shift);
  char* outAt = shared.data() + (outLater ? shift : 0);
  std::memcpy(textAt, t[0].c_str(), t[0].size() + 1);
  ReplaceAll(textAt, t[1].c_str(), t[2].c_str(), outAt);
  Check(expected == outAt);
}

// The host and port a URL sends to, through HttpGet's own parser.
void CheckParsesTo(const std::string& url, const std::string& host, uint16_t port, std::string_view path) {
  std::string request, parsedHost;
  uint16_t parsedPort = 0;
  Check(HttpBuildRequest(url.c_str(), "u", "p", HTTP_MODE_CLOSE, request, parsedHost, parsedPort) == 1);
  Check(parsedHost == host);
  Check(parsedPort == (port != 0 ? port : 80));
  Check(request.compare(0, 4 + path.size() + 11, "GET " + std::string(path) + " HTTP/1.0\r\n") == 0);
}

void FuzzCameraUrls(const uint8_t* data, size_t size) {
  if (size < 10) return;
  uint32_t ip;
  std::memcpy(&ip, data, 4);
  const uint16_t port = static_cast<uint16_t>(data[4] | (data[5] << 8));
  int32_t cameraNumber;
  std::memcpy(&cameraNumber, data + 6, 4);
  // The models' URL buffers hold their own templates filled; a template of this length
  // fills to well below them whatever its placeholders.
  constexpr size_t kMaxTemplate = 200;
  const size_t templateLength = strnlen(reinterpret_cast<const char*>(data + 10), size - 10);
  const std::string templ(reinterpret_cast<const char*>(data + 10), std::min(templateLength, kMaxTemplate));

  in_addr a{};
  a.s_addr = ip;
  char ipText[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, ipText, sizeof ipText);
  const std::string portText = port != 0 ? ":" + std::to_string(port) : "";

  CGrandeyeCamera halocam(1, "u", "p", port, "");
  halocam.m_ip = ip;
  halocam.ResolveAddress();
  Check(halocam.m_ipText == ipText);
  halocam.m_cameraNumber = cameraNumber;
  CGeyeEvoMiniCam evo(2, "u", "p", port, "");
  evo.m_ip = ip;
  evo.ResolveAddress();

  const std::string filled =
      Reference(Reference(Reference(templ, "<IP>", ipText), "<PORT>", portText), "<CAMERA>", std::to_string(cameraNumber));
  Check(halocam.FillUrl(templ.c_str()) == filled);
  Check(evo.CameraUrl(templ.c_str()) == Reference(Reference(templ, "<IP>", ipText), "<PORT>", portText));

  const std::string camera = std::to_string(cameraNumber);
  CheckParsesTo(halocam.FillUrl("http://<IP><PORT>/io/motiondata.cgi"), ipText, port, "/io/motiondata.cgi");
  CheckParsesTo(halocam.FillUrl("http://<IP><PORT>/com/ptz.cgi?camera=<CAMERA>&rzoom=<ZOOM>"), ipText, port,
                "/com/ptz.cgi?camera=" + camera + "&rzoom=<ZOOM>");
  CheckParsesTo(halocam.FillUrl("http://<IP>/mjpg/video.cgi?camera=<CAMERA>"), ipText, 0,
                "/mjpg/video.cgi?camera=" + camera);
  CheckParsesTo(evo.CameraUrl("http://<IP><PORT>/admin/getparam.cgi?cameraname&macaddress&softwareversion&hwmodel"),
                ipText, port, "/admin/getparam.cgi?cameraname&macaddress&softwareversion&hwmodel");
  CheckParsesTo(evo.CameraUrl("http://<IP><PORT>/io/motiondata.cgi"), ipText, port, "/io/motiondata.cgi");
  CheckParsesTo(fwupload::UploadUrl(ipText, port), ipText, port == 80 ? 0 : port, "/alta/update.cgi");
  CheckParsesTo(fwupload::RebootUrl(ipText, port), ipText, port, "/admin/reboot.cgi");
}

// The request lines HttpGet sends, in order, after the request line and the
// Authorization line; "Host" stands for the Host line.
const char* const kFixedLines[] = {
    "Accept-Language: en",
    "Accept-Encoding: gzip, deflate",
    "Cache-Control: no-cache",
    "Proxy-Connection: Keep-Alive",
    "Connection: Keep-Alive",
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.0; Windows NT; DigExt; DTS Agent;)",
    "Host",
    "Content-Type: application/x-www-form-urlencoded",
    ("Accept: image/gif, image/x-bitmap, image/jpeg, image/pjpeg, application/vnd.ms-powerpoint, "
     "application/vnd.ms-excel, application/msword, application/x-comet, */*"),
};

bool IsBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && s[s.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < s.size() - pad; ++i) {
    const char c = s[i];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  return true;
}

std::string DecodeBase64(std::string_view s) {
  auto value = [](char c) -> unsigned {
    if (c >= 'A' && c <= 'Z') return unsigned(c - 'A');
    if (c >= 'a' && c <= 'z') return unsigned(c - 'a' + 26);
    if (c >= '0' && c <= '9') return unsigned(c - '0' + 52);
    return c == '+' ? 62u : c == '/' ? 63u : 0u;
  };
  std::string out;
  for (size_t i = 0; i + 4 <= s.size(); i += 4) {
    const unsigned v = value(s[i]) << 18 | value(s[i + 1]) << 12 | value(s[i + 2]) << 6 | value(s[i + 3]);
    out.push_back(static_cast<char>(v >> 16));
    if (s[i + 2] != '=') out.push_back(static_cast<char>(v >> 8));
    if (s[i + 3] != '=') out.push_back(static_cast<char>(v));
  }
  return out;
}

void FuzzRequest(const uint8_t* data, size_t size) {
  if (size < 1) return;
  const HttpMode mode = static_cast<HttpMode>(data[0] % 3);
  const std::vector<std::string> t = Split(data + 1, size - 1, 3);
  const std::string& url = t[0];
  const std::string& user = t[1];
  const std::string& password = t[2];

  std::string request, host;
  uint16_t port = 0;
  const int built = HttpBuildRequest(url.c_str(), user.c_str(), password.c_str(), mode, request, host, port);
  bool control = false;
  for (unsigned char c : url) control = control || c < 0x20 || c == 0x7f;
  if (control || url.empty() || url.size() > 1024 || user.size() > 511 || password.size() > 511) Check(built == 0);

  if (built == 0) {
    char answer[16];
    int answerSize = sizeof answer;
    int headerLength = 7;
    int socket = -1;
    Check(HttpGet(url.c_str(), user.c_str(), password.c_str(), answer, &answerSize, &headerLength, &socket, mode, 1,
                  0) == 0);
    Check(socket == -1);
    return;
  }
  Check(port != 0);
  Check(!host.empty() && host.find(':') == std::string::npos && host.find('/') == std::string::npos);

  // Every line ends in CR LF, no CR or LF stands anywhere else, and the blank line ends it.
  std::vector<std::string_view> lines;
  const std::string_view text(request);
  Check(text.size() >= 4 && text.substr(text.size() - 4) == "\r\n\r\n");
  for (size_t from = 0; from < text.size() - 2;) {
    const size_t end = text.find("\r\n", from);
    Check(end != std::string_view::npos);
    const std::string_view line = text.substr(from, end - from);
    Check(line.find('\r') == std::string_view::npos && line.find('\n') == std::string_view::npos);
    lines.push_back(line);
    from = end + 2;
  }

  size_t i = 0;
  Check(lines.size() > i && lines[i].substr(0, 5) == "GET /" && lines[i].size() >= 14 &&
        lines[i].substr(lines[i].size() - 9) == " HTTP/1.0");
  ++i;
  const std::string_view auth = "Authorization: Basic ";
  const bool credentialsInUrl = url.find('@') != std::string::npos;
  if (lines.size() > i && lines[i].substr(0, auth.size()) == auth) {
    const std::string_view encoded = lines[i].substr(auth.size());
    Check(IsBase64(encoded));
    const std::string joined = DecodeBase64(encoded);
    Check(joined.find(':') != std::string::npos);
    if (!credentialsInUrl) Check(joined == user + ":" + password);
    ++i;
  } else {
    Check(credentialsInUrl || user.empty());
  }
  for (const char* fixed : kFixedLines) {
    if (std::strcmp(fixed, "Connection: Keep-Alive") == 0 && mode != HTTP_MODE_KEEP_ALIVE) continue;
    const std::string expected = std::strcmp(fixed, "Host") == 0 ? "Host: " + host : std::string(fixed);
    Check(lines.size() > i && lines[i] == expected);
    ++i;
  }
  Check(i == lines.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  switch (data[0] % 3) {
    case 0: FuzzReplaceAll(data + 1, size - 1); break;
    case 1: FuzzCameraUrls(data + 1, size - 1); break;
    default: FuzzRequest(data + 1, size - 1); break;
  }
  return 0;
}

#pragma once
// What a camera checks of a firmware upload (POST /alta/update.cgi): the request
// header lines the driver sends and the multipart body, byte for byte.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "sim/Connection.h"

namespace camsim {

// The upload form's delimiter line text and the request's Content-Type value:
// "boundary" followed directly by the delimiter, without "=".
extern const char kUploadDelimiter[];
extern const char kUploadContentType[];
// The form's closing part ("Submit" field and the final delimiter), 150 bytes.
extern const char kUploadTrailer[];

struct UploadVerdict {
  bool good = false;
  std::string name;     // file name after "/tmp/" (when the head could be read)
  std::string content;  // file content (when the body could be read)
  std::string reason;   // why it is bad
};

// The header lines: Content-Type, Accept and Expect as the driver sends them and
// a Content-Length. Returns "" when they are right, else the reason; sets length.
std::string CheckUploadHeaders(const Request& req, size_t& length);

// The body: part head with the file name, the content, the trailer. With expected
// files given (name, content), the file must be one of them with that content.
UploadVerdict CheckUploadBody(const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& expected);

}  // namespace camsim

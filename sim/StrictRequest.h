#pragma once
#include <string>

#include "sim/Connection.h"

namespace camsim {

// With --strict a camera takes a CGI request only in the exact form the
// driver's HTTP/1.0 client sends: "GET PATH HTTP/1.0", CR LF line ends, the
// optional Basic "Authorization" line, then its fixed header lines in their
// order (the "Connection: Keep-Alive" line only where that client puts it),
// "Host:" with the camera's address alone, and nothing after the blank line.
// Returns why req is not of that form, or the empty text when it is.
std::string StrictRequestFault(const Request& req, const std::string& cameraAddress);

// Paths held to that form: every request but the picture streams and
// snapshots (which a host's own streaming module fetches), camsim's own
// /camsim/ paths and the firmware upload (libcurl's, checked on its own).
bool HeldToStrictForm(const std::string& path);

}  // namespace camsim

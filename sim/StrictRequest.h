#pragma once
#include <cstdint>
#include <string>

#include "sim/Connection.h"

namespace camsim {

// With --strict a camera takes only the requests the driver makes of it
// (sim/KnownRequests.h): their method, path and query as the driver fills
// them, on port 80 where the URL has no port. Those of the driver's own
// HTTP/1.0 client must also have its exact form: "GET TARGET HTTP/1.0", CR LF
// line ends, the optional Basic "Authorization" line, then its fixed header
// lines in their order, "Host:" with the camera's address alone, and nothing
// after the blank line. Returns why req is not such a request, or the empty
// text when it is. localPort is the port the request came in on.
std::string StrictRequestFault(const Request& req, const std::string& cameraAddress, uint16_t localPort);

}  // namespace camsim

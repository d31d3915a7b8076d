#pragma once
#include <cstdint>
#include <string>

#include "sim/Connection.h"

namespace camsim {

// Who builds a request, which decides what else a strict camera checks of it.
enum class Sender {
  Driver,      // the driver's own HTTP/1.0 client: its exact header form (sim/StrictRequest.h)
  HostModule,  // a host's streaming module, given the URL by the driver: the target only
  Upload,      // the firmware upload: checked on its own (sim/FirmwareCheck.h)
};

// One request the driver makes of a camera, with its target as the driver
// fills it. In a query, a word in angle brackets stands for one field the
// driver fills; everything else is literal.
struct KnownRequest {
  const char* what;    // the request it is, for refusals
  const char* method;
  const char* path;
  const char* query;   // nullptr: the target has no "?" at all
  Sender sender;
  bool port80;         // its URL carries no port, so it always reaches port 80
};

// The table entry whose method, path and query the request has, or null with
// the reason in why. localPort is the port the request came in on.
const KnownRequest* FindKnownRequest(const Request& req, uint16_t localPort, std::string& why);

// Whether a request for this path is a CGI request of the driver's own client:
// true for the table's requests from that client and for paths the table does
// not know, false for the others and camsim's own /camsim/ paths.
bool DriverClientPath(const std::string& path);

}  // namespace camsim

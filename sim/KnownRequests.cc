#include "sim/KnownRequests.h"

#include <cstring>

namespace camsim {

namespace {

// Every request a camera gets from the driver or, with a URL the driver
// built, from a host's streaming module. The RTSP streams are not here:
// camsim speaks HTTP only.
const KnownRequest kRequests[] = {
    // Evolution family ("Evo-Mini" and "Evolution").
    {"Evolution-family identification", "GET", "/admin/getparam.cgi", "cameraname&macaddress&softwareversion&hwmodel",
     Sender::Driver, false},
    {"Evolution-family analytics switch-on", "GET", "/analytics/setanalyticsconfig.cgi", "motionmode=2",
     Sender::Driver, true},
    {"Evolution-family motion metadata switch-on", "GET", "/admin/motionmetadata.cgi", "AddMetadata=Fisheye<PROFILE>",
     Sender::Driver, false},
    {"Evolution-family motion poll", "GET", "/io/motiondata.cgi", nullptr, Sender::Driver, false},
    {"Evolution input long poll", "GET", "/io/input.cgi", "timeout=10000", Sender::Driver, false},
    {"Evolution-family reboot after a firmware upload", "GET", "/admin/reboot.cgi", nullptr, Sender::Driver, false},
    {"Evolution-family firmware upload", "POST", "/alta/update.cgi", nullptr, Sender::Upload, false},
    {"Evolution-family MJPEG stream", "GET", "/video.cgi", nullptr, Sender::HostModule, false},
    // Halocam.
    {"Halocam go to preset", "GET", "/presets/viewpreset.cgi", "camera=<CAMERA>&num=<PRESET>", Sender::Driver, false},
    {"Halocam save preset", "GET", "/admin/setpreset.cgi", "camera=<CAMERA>&num=<PRESET>&used=1", Sender::Driver,
     false},
    {"Halocam pan and tilt", "GET", "/com/ptz.cgi", "camera=<CAMERA>&rtilt=<TILT>&rpan=<PAN>", Sender::Driver, false},
    {"Halocam zoom", "GET", "/com/ptz.cgi", "camera=<CAMERA>&rzoom=<ZOOM>", Sender::Driver, false},
    {"Halocam mounting type", "GET", "/admin/setparam.cgi", "mounttype=<MOUNT>", Sender::Driver, false},
    {"Halocam motion poll", "GET", "/io/motiondata.cgi", nullptr, Sender::Driver, false},
    {"Halocam snapshot", "GET", "/mjpg/snapshot.cgi", "camera=<CAMERA>", Sender::HostModule, false},
    {"Halocam picture stream", "GET", "/mjpg/video.cgi", "camera=<CAMERA>", Sender::HostModule, false},
};

bool OneOf(const std::string& v, std::initializer_list<const char*> values) {
  for (const char* x : values)
    if (v == x) return true;
  return false;
}

// A number as "%d" writes it: an optional minus, no leading zero, no plus.
bool DecimalInt(const std::string& v, long& n) {
  size_t i = v.size() > 0 && v[0] == '-' ? 1 : 0;
  if (i == v.size() || v.size() - i > 10 || (v[i] == '0' && v.size() > i + 1) || (i == 1 && v[1] == '0'))
    return false;
  for (size_t k = i; k < v.size(); ++k)
    if (v[k] < '0' || v[k] > '9') return false;
  n = std::stol(v);
  return true;
}

// Whether value is one the driver can put in field. A Halocam camera number
// comes from the view, the picture width and the video channel: -1 and 0 to 27
// but 5, which no view gives.
bool FieldValue(const std::string& field, const std::string& value) {
  long n = 0;
  if (field == "CAMERA") return DecimalInt(value, n) && n >= -1 && n <= 27 && n != 5;
  if (field == "PRESET") return DecimalInt(value, n) && n >= -2147483647L && n <= 2147483647L;  // preset + 1
  if (field == "PAN" || field == "TILT") return OneOf(value, {"2.0", "-2.0", "0.0"});  // the fixed steps
  if (field == "ZOOM") return OneOf(value, {"-100", "100", "0"});
  if (field == "PROFILE") return OneOf(value, {"1", "2"});  // second camera's stream 2, else 1
  if (field == "MOUNT") return OneOf(value, {"0", "1"});
  return false;
}

// Matches query against pattern; a field's value runs to the next "&" (or the end).
bool QueryMatches(const char* pattern, const std::string& query) {
  size_t q = 0;
  for (const char* p = pattern; *p != '\0';) {
    if (*p == '<') {
      const char* close = std::strchr(p, '>');
      const std::string field(p + 1, close);
      const size_t end = query.find('&', q);
      const std::string value = query.substr(q, end == std::string::npos ? std::string::npos : end - q);
      if (!FieldValue(field, value)) return false;
      q += value.size();
      p = close + 1;
    } else {
      if (q >= query.size() || query[q] != *p) return false;
      ++q;
      ++p;
    }
  }
  return q == query.size();
}

std::string Shown(const std::string& text) { return "\"" + text.substr(0, 160) + "\""; }

}  // namespace

const KnownRequest* FindKnownRequest(const Request& req, uint16_t localPort, std::string& why) {
  const bool hasQuery = req.target.find('?') != std::string::npos;
  std::string forms;
  for (const KnownRequest& k : kRequests) {
    if (req.path != k.path) continue;
    const std::string form = std::string(k.method) + " " + k.path + (k.query ? std::string("?") + k.query : "");
    forms += (forms.empty() ? "" : " or ") + Shown(form) + " (" + k.what + ")";
    if (req.method != k.method) continue;
    if (k.query == nullptr ? hasQuery : !hasQuery || !QueryMatches(k.query, req.query)) continue;
    if (k.port80 && localPort != 80) {
      why = std::string(k.what) + " carries no port in its URL, yet came in on port " + std::to_string(localPort);
      return nullptr;
    }
    return &k;
  }
  if (forms.empty())
    why = "no request of the driver goes to " + Shown(req.path);
  else
    why = Shown(req.method + " " + req.target) + " is not " + forms;
  return nullptr;
}

bool DriverClientPath(const std::string& path) {
  if (path.rfind("/camsim/", 0) == 0) return false;
  bool known = false;
  for (const KnownRequest& k : kRequests) {
    if (path != k.path) continue;
    if (k.sender == Sender::Driver) return true;
    known = true;
  }
  return !known;
}

}  // namespace camsim

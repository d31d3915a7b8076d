#pragma once
// Base64 (RFC 4648, with padding) for the Basic authorisation header of the
// host's own HTTP requests.
#include <string>

namespace host {

std::string Base64Encode(const std::string& bytes);

}  // namespace host

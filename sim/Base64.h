#pragma once
#include <string>

namespace camsim {

// Decodes standard Base64 (RFC 4648 alphabet, "=" padding optional).
// Returns false for any other character or an impossible length.
bool Base64Decode(const std::string& in, std::string& out);

}  // namespace camsim

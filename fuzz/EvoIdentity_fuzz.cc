// The identification answer parser on arbitrary camera answers: never reads past
// the answer, and whatever it takes stays within the value limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "framework/Utf8.h"
#include "grandeye/EvoIdentity.h"

namespace {
// The camera's answer buffer holds 499 bytes; a little more exercises the limits.
constexpr size_t kMaxInput = 4096;

void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  EvoIdentity id{"before", "before", "before", "before", "before"};
  const int r = ParseEvoIdentityAnswer(answer, id);
  Check(r == 0 || r == 5 || r == 11);
  if (r != 0) {
    Check(id.model == "before" && id.identityJson == "before" && id.macAddress == "before");
    return 0;
  }
  Check(id.manufacturer == "Oncam");
  Check(id.model.size() <= kEvoMaxValueLength && id.macAddress.size() <= kEvoMaxValueLength &&
        id.firmwareVersion.size() <= kEvoMaxValueLength);
  const std::string_view json = id.identityJson;
  Check(json.substr(0, 9) == "{\n\"MAC\":\"");
  Check(json.size() >= 4 && json.substr(json.size() - 3) == "\"\n}");
  // Escaping keeps the object at its seven lines whatever the values hold.
  size_t lines = 1;
  for (char c : json) lines += c == '\n';
  Check(lines == 7);
  // Whatever bytes the camera sent, the text is UTF-8 throughout.
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  for (size_t i = 0; i < json.size();) {
    uint32_t codePoint = 0;
    const size_t n = Utf8Sequence(p + i, p + json.size(), &codePoint);
    Check(n != 0);
    i += n;
  }
  return 0;
}

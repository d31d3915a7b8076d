#pragma once
// Turns one camera answer datagram into a device description record.
#include <cstdint>
#include <optional>
#include <string_view>

#include "discovery/DeviceDesc.h"

// The value of `key` in an answer: the key's first occurrence anywhere in the text,
// then one separator character (whatever it is), then everything up to, not
// including, the next line feed. No value when the key is absent or no line feed
// follows it. A carriage return before the line feed stays in the value.
std::optional<std::string_view> FindAnswerValue(std::string_view answer, std::string_view key);

// Fills `desc` (freshly constructed) from `answer`, which came from `sourceAddress`
// (IPv4, host byte order). Only looks at the bytes of `answer`. Every text lands
// zero-terminated inside its field; values longer than their field are cut, and a
// text value ends at its first zero byte.
// Returns false when the answer is to be dropped (its camera name holds "C-").
bool ParseAnswer(std::string_view answer, uint32_t sourceAddress, DeviceDesc& desc);

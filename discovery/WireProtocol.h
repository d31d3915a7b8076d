#pragma once
// The cameras' discovery exchange over UDP/IPv4: a probe to one group, text
// answers to another group (or to the prober's address) on a second port.
#include <cstddef>
#include <cstdint>

// The probe: 15 ASCII characters and one zero byte, 16 bytes on the wire.
inline constexpr char kProbeText[] = "Oncam Grandeye.";
inline constexpr std::size_t kProbeBytes = sizeof kProbeText;
static_assert(kProbeBytes == 16);
inline constexpr char kProbeGroup[] = "225.0.0.37";
inline constexpr uint16_t kProbePort = 12345;

// Answers: lines "key<separator>value\n", at most kMaxAnswerBytes in one datagram.
inline constexpr char kAnswerGroup[] = "225.0.0.38";
inline constexpr uint16_t kAnswerPort = 12346;
inline constexpr std::size_t kMaxAnswerBytes = 1024;

// How long a listener reads answers after it was armed.
inline constexpr int kListenSeconds = 4;

#pragma once
// Host name look-up for camera addresses.

#include <netinet/in.h>

// The first IPv4 address of name in the resolver's own order (the order of
// /etc/hosts, or of the DNS answer), as gethostbyname gives it; looked up with
// its thread-safe form gethostbyname_r. getaddrinfo is not used: it sorts the
// addresses by its destination-selection rules, so a name with several
// addresses would lead to another camera. False when the name has no IPv4
// address; out is then unchanged.
//
// On a thread that has installed a stop token (framework/StopToken.h) the
// look-up runs on a helper thread of its own, which the caller waits for
// together with the token: a stop ends the wait at once with false, out
// unchanged and *stopped (when given) true. The helper finishes the look-up
// later on its own; it shares nothing with the caller but its own record and
// keeps the library loaded until it has ended. Without a token, or when no
// helper can be started, the look-up runs on the calling thread.
bool LookUpHostIPv4(const char* name, in_addr& out, bool* stopped = nullptr);

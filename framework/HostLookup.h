#pragma once
// Host name look-up for camera addresses.

#include <netinet/in.h>

// The first IPv4 address of name in the resolver's own order (the order of
// /etc/hosts, or of the DNS answer), as gethostbyname gives it; looked up with
// its thread-safe form gethostbyname_r. getaddrinfo is not used: it sorts the
// addresses by its destination-selection rules, so a name with several
// addresses would lead to another camera. False when the name has no IPv4
// address; out is then unchanged.
bool LookUpHostIPv4(const char* name, in_addr& out);

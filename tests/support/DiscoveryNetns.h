#pragma once
// A private network namespace for discovery tests, so probes and answers never
// leave the test: the calling thread (and every thread it starts afterwards) moves
// into a fresh namespace whose loopback is up, carries multicast, and has the
// route for 224.0.0.0/4. Every address of 127.0.0.0/8 then serves as an interface.
#include <string>

namespace testsupport {

// Call from the main thread before any socket or thread of the test exists.
// Idempotent per process: the first call decides. False, with the reason in
// `why`, when no namespace can be made (not root and no user namespaces); tests
// then skip.
bool EnterPrivateNetwork(std::string* why);

}  // namespace testsupport

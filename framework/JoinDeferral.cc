/*
 * Counts the calling thread's open deferral scopes.
 */
#include "framework/JoinDeferral.h"

namespace {
// A count, not a flag: an inner scope's end leaves outer ones active.
thread_local int t_depth = 0;
}  // namespace

JoinDeferral::JoinDeferral() { ++t_depth; }
JoinDeferral::~JoinDeferral() { --t_depth; }
bool JoinDeferral::Active() { return t_depth > 0; }

#pragma once
// Counts the heap allocations of a whole program, for benches whose goal is a
// steady state that allocates nothing. A program that links AllocationCounter.cc
// has its global operator new and delete replaced: every form of operator new
// (plain, array, nothrow, aligned) adds one to the count, then takes its block
// from malloc or aligned_alloc; every operator delete frees it.
#include <atomic>
#include <cstdint>

namespace bench {

// Calls of the global operator new since the program started.
uint64_t Allocations(std::memory_order order = std::memory_order_seq_cst);

}  // namespace bench

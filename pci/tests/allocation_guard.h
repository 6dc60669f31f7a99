// Allocations no test should see: the test program refuses every request for 1 GB or
// more and counts it (allocation_guard.cpp).
#pragma once

#include <cstddef>

namespace talmortest {

inline constexpr std::size_t kHugeAllocation = std::size_t{1} << 30;

// Requests of kHugeAllocation bytes or more made so far.
unsigned HugeAllocations();

} // namespace talmortest

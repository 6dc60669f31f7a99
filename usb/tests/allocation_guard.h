// Allocations no test should see: the test program refuses every request for 1 GB or
// more (as an allocator without that memory would) and counts it, so a test can show
// that the library did not try to allocate an absurd length a caller passed.
#pragma once

#include <cstddef>

namespace korixtest {

inline constexpr std::size_t kHugeAllocation = std::size_t{1} << 30;

// Requests of kHugeAllocation bytes or more made so far.
unsigned HugeAllocations();

} // namespace korixtest

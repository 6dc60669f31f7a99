// Allocations no test should see: the test program refuses every request for 1 GB or
// more (as an allocator without that memory would) and counts it, so a test can show
// that the library did not try to allocate an absurd length a caller passed.
//
// A test can also make one allocation fail on purpose, to drive a path on which the
// library meets a failure raised deep inside.
#pragma once

#include <cstddef>

namespace norvex::test {

inline constexpr std::size_t kHugeAllocation = std::size_t{1} << 30;

// Requests of kHugeAllocation bytes or more made so far.
unsigned HugeAllocations();

// The calling thread's next request for `bytes` or more throws std::length_error (what a
// string or array asked for more than it can hold throws: a failure that is not an
// allocation failure), once.
void FailNextAllocationOf(std::size_t bytes);

// The calling thread runs out of memory: its request for `bytes` or more after `skip`
// such requests throws std::bad_alloc, once (0 bytes: no more).
void RunOutOfMemoryAt(std::size_t bytes, unsigned skip = 0);

} // namespace norvex::test

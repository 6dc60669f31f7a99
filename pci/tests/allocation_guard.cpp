// The test program's global allocator: malloc and free, except that requests of 1 GB or
// more are counted and refused (as an allocator without that memory would), so a test can
// show that the library did not try to allocate an absurd length a caller passed.
#include "allocation_guard.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace talmortest {
namespace {
std::atomic<unsigned> g_huge{0};
} // namespace
unsigned HugeAllocations() {
    return g_huge.load();
}
} // namespace talmortest

void* operator new(std::size_t n) {
    if (n >= talmortest::kHugeAllocation) {
        ++talmortest::g_huge;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

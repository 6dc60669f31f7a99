// The test program's global allocator: malloc and free, except that requests of 1 GB or
// more are counted and refused.
#include "allocation_guard.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace korixtest {
namespace {
std::atomic<unsigned> g_huge{0};
}
unsigned HugeAllocations() {
    return g_huge.load();
}
} // namespace korixtest

void* operator new(std::size_t n) {
    if (n >= korixtest::kHugeAllocation) {
        ++korixtest::g_huge;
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

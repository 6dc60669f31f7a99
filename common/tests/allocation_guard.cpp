// The test program's global allocator: malloc and free, except that requests of 1 GB or
// more are counted and refused, and one request a test asks for fails.
#include "allocation_guard.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace norvex::test {
namespace {
std::atomic<unsigned> g_huge{0};
thread_local std::size_t g_failFrom = 0;    // 0: none
thread_local std::size_t g_exhaustFrom = 0; // 0: none
thread_local unsigned g_exhaustSkip = 0;
} // namespace
unsigned HugeAllocations() {
    return g_huge.load();
}
void FailNextAllocationOf(std::size_t bytes) {
    g_failFrom = bytes;
}
void RunOutOfMemoryAt(std::size_t bytes, unsigned skip) {
    g_exhaustFrom = bytes;
    g_exhaustSkip = skip;
}
} // namespace norvex::test

void* operator new(std::size_t n) {
    if (norvex::test::g_failFrom != 0 && n >= norvex::test::g_failFrom) {
        norvex::test::g_failFrom = 0;
        throw std::length_error("a failure a test asked for");
    }
    if (norvex::test::g_exhaustFrom != 0 && n >= norvex::test::g_exhaustFrom &&
        norvex::test::g_exhaustSkip-- == 0) {
        norvex::test::g_exhaustFrom = 0;
        throw std::bad_alloc();
    }
    if (n >= norvex::test::kHugeAllocation) {
        ++norvex::test::g_huge;
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

// Arrays too (a sanitizer's runtime would otherwise answer them itself).
void* operator new[](std::size_t n) {
    return ::operator new(n);
}

void operator delete(void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p) noexcept {
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

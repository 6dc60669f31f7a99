// The test program's global allocator: malloc and free, except that requests of 1 GB or
// more are counted and refused, and one request a test asks for fails.
#include "allocation_guard.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace korixtest {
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
} // namespace korixtest

void* operator new(std::size_t n) {
    if (korixtest::g_failFrom != 0 && n >= korixtest::g_failFrom) {
        korixtest::g_failFrom = 0;
        throw std::length_error("a failure a test asked for");
    }
    if (korixtest::g_exhaustFrom != 0 && n >= korixtest::g_exhaustFrom &&
        korixtest::g_exhaustSkip-- == 0) {
        korixtest::g_exhaustFrom = 0;
        throw std::bad_alloc();
    }
    if (n >= korixtest::kHugeAllocation) {
        ++korixtest::g_huge;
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

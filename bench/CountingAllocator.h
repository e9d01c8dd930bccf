#pragma once
// A counting allocator for the benchmarks: every allocation of the process,
// per thread and for one watched thread. Include it in exactly one source of
// a program (it replaces the global operator new and delete).
#include "platform/threads.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace benchalloc {

inline std::atomic<uint64_t> all{0};
inline std::atomic<uint64_t> watched{0};
inline std::atomic<platform::ThreadId> watchedThread{-1};
inline thread_local uint64_t thisThread = 0;

inline void count() {
    all.fetch_add(1, std::memory_order_relaxed);
    ++thisThread;
    static thread_local const platform::ThreadId self = platform::currentThreadId();
    if (self == watchedThread.load(std::memory_order_relaxed))
        watched.fetch_add(1, std::memory_order_relaxed);
}

} // namespace benchalloc

// Out of line, so the compiler never pairs an inlined new with an inlined free.
__attribute__((noinline)) void* operator new(size_t n) {
    benchalloc::count();
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t n) {
    benchalloc::count();
    if (void* p = std::malloc(n != 0 ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new(size_t n, const std::nothrow_t&) noexcept {
    benchalloc::count();
    return std::malloc(n != 0 ? n : 1);
}
__attribute__((noinline)) void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    benchalloc::count();
    return std::malloc(n != 0 ? n : 1);
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

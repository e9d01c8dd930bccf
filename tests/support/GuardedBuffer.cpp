#include "support/GuardedBuffer.h"

#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace qvtest {

namespace {

size_t pageBytes() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

} // namespace

GuardedBuffer::GuardedBuffer(size_t capacity) {
    const size_t page = pageBytes();
    // The largest buffer and the line's worth before it, in whole pages.
    room_ = (capacity + 64 + page - 1) / page * page;
    mapBytes_ = room_ + page;
#ifdef _WIN32
    void* map = VirtualAlloc(nullptr, mapBytes_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old = 0;
    if (map == nullptr || !VirtualProtect(static_cast<uint8_t*>(map) + room_, page, PAGE_NOACCESS, &old))
        std::abort();
#else
    void* map = mmap(nullptr, mapBytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED || mprotect(static_cast<uint8_t*>(map) + room_, page, PROT_NONE) != 0) std::abort();
#endif
    map_ = static_cast<uint8_t*>(map);
}

GuardedBuffer::~GuardedBuffer() {
#ifdef _WIN32
    VirtualFree(map_, 0, MEM_RELEASE);
#else
    munmap(map_, mapBytes_);
#endif
}

uint8_t* GuardedBuffer::place(size_t size, size_t misalign) {
    if (size + 64 > room_) std::abort();
    uint8_t* const guard = map_ + room_;
    // The end on the guard, then the start moved down (by fewer than 64
    // bytes) to the asked-for offset from a line.
    uint8_t* start = guard - size;
    const size_t have = reinterpret_cast<uintptr_t>(start) % 64;
    start -= (have + 64 - misalign % 64) % 64;
    data_ = start;
    size_ = size;
    tail_ = static_cast<size_t>(guard - (start + size));
    std::memset(start + size, kTailByte, tail_);
    return start;
}

bool GuardedBuffer::tailIntact() const {
    for (size_t i = 0; i < tail_; ++i)
        if (data_[size_ + i] != kTailByte) return false;
    return true;
}

} // namespace qvtest

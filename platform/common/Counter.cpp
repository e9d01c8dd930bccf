// The performance counter with the tests' offset and freeze, the same on
// every backend; the backend supplies the reading (counter::raw) and the wait.

#include "common/Counter.h"

#include "platform/clock.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<uint64_t> gOffset{0};
std::atomic<bool> gFrozen{false};
std::atomic<uint64_t> gFrozenValue{0};

} // namespace

namespace counter {

bool frozen() {
    return gFrozen.load(std::memory_order_acquire);
}

uint64_t rawDeadline(uint64_t value) {
    return value - gOffset.load(std::memory_order_relaxed);
}

} // namespace counter

uint64_t performanceCounter() {
    if (gFrozen.load(std::memory_order_acquire)) return gFrozenValue.load(std::memory_order_relaxed);
    return counter::raw() + gOffset.load(std::memory_order_relaxed);
}

void setCounterOffsetForTest(uint64_t offset) {
    gOffset.store(offset, std::memory_order_relaxed);
}

uint64_t counterOffsetForTest() {
    return gOffset.load(std::memory_order_relaxed);
}

void setCounterForTest(uint64_t value) {
    gFrozen.store(false, std::memory_order_release);
    gOffset.store(value - counter::raw(), std::memory_order_relaxed);
}

void freezeCounterForTest(uint64_t value) {
    gFrozenValue.store(value, std::memory_order_relaxed);
    gFrozen.store(true, std::memory_order_release);
}

void resetCounterForTest() {
    gFrozen.store(false, std::memory_order_release);
    gOffset.store(0, std::memory_order_relaxed);
}

} // namespace platform

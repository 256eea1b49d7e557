// Heap blocks of the message paths, with the failure switch of the tests.
#include "checked_memory.h"

#include <atomic>
#include <cstdlib>

namespace {

// Allocations still allowed; negative: no limit (the process's normal state).
std::atomic<long> gAllowed{-1};

bool mayAllocate() {
    long allowed = gAllowed.load(std::memory_order_relaxed);
    while (allowed > 0 &&
           !gAllowed.compare_exchange_weak(allowed, allowed - 1, std::memory_order_relaxed)) {
    }
    return allowed != 0;
}

}  // namespace

void *messageMalloc(size_t size) {
    return mayAllocate() ? malloc(size) : nullptr;
}

void *messageRealloc(void *block, size_t size) {
    return mayAllocate() ? realloc(block, size) : nullptr;
}

void failMessageAllocationsAfter(long count) {
    gAllowed.store(count < 0 ? -1 : count, std::memory_order_relaxed);
}

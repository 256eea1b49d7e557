// Makes the heap blocks of the message paths fail for the life of a scope.
#pragma once

#include "checked_memory.h"

// The next `after` allocations succeed, every later one fails; all succeed
// again when the scope ends, however it ends.
struct FailingAllocations {
    explicit FailingAllocations(long after) { failMessageAllocationsAfter(after); }
    ~FailingAllocations() { failMessageAllocationsAfter(-1); }
    FailingAllocations(const FailingAllocations &) = delete;
    FailingAllocations &operator=(const FailingAllocations &) = delete;
};

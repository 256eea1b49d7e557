// Heap blocks of the message paths: the parse of a client message and the
// gathering of an outgoing one.  Each comes back null when it cannot be
// had, as malloc's do, and every caller takes that way soundly.  Tests make
// them fail on purpose to walk those ways.
#pragma once

#include <cstddef>

void *messageMalloc(size_t size);
void *messageRealloc(void *block, size_t size);

// The next count allocations succeed as usual and every later one fails,
// until a negative count lets them all through again.  For tests.
void failMessageAllocationsAfter(long count);

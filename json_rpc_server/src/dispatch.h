// Handling of one client message: parse, envelope check, dispatch on
// "method" to the client request handlers.  Main thread only.
#pragma once

#include <zel/zel_types.h>

// The status of a message that memory ran out for, before it was answered;
// the server then ends as when its input buffer cannot grow.
constexpr int kMessageNoMemory = -2;

// Handles one NUL-terminated message; 0 when handled, -1 when refused,
// kMessageNoMemory.
int processJsonRpc(ClientId id, const char *text);

// The ZelBreakpointAction bits for the request's flags; sets *enabled only
// when an enable or disable bit is added.
int breakpointAction(bool set, bool clear, bool enable, bool disable, uint8_t *enabled);

// A recording stand-in of the engine for the message-path fuzz target: the
// client interface (KOV_*) and the few core operations (ZEL_*) that
// zel_machine calls, with an engine thread that turns each command line into
// engine events carrying the command's own bytes.
#pragma once

#include <cstdint>

namespace standin {

// Blocks until the engine thread has run every queued command.  While it
// waits, answer() is called on this thread whenever the engine thread is
// blocked in a request to the client, so the caller can route a reply.
void drain(void (*answer)());

// Commands queued and run since the start, for the fuzz target's own checks.
uint64_t commandsRun();

// Forgets the history, the preferences and the abort flag of the last input.
void resetSession();

}  // namespace standin

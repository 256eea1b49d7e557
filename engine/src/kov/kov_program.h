// kov_program.h - program files: compiling, running line by line with
// breakpoints, and breakpoint changes from the client.
#ifndef KOV_PROGRAM_H
#define KOV_PROGRAM_H

#include <memory>

#include "kov_session.h"

namespace kov {

// The largest program file that run(), compile() and breakpoints read: 4 MiB
// holds some 100,000 lines, far more than a program written by hand, while a
// larger file (or a device without end) is refused before it fills memory.
constexpr size_t kMaxProgramBytes = size_t{4} << 20;

// Queues a breakpoint change for the engine thread (its events come from
// there); copies what it needs of info.  0, or -1 when the session's loop
// has ended.
int queueBreakpointChange(const std::shared_ptr<Session> &sp, int action,
                          const ZelBreakpointInfo &info);

// Whether a line holds a statement (not blank, not a comment).
bool isCommandLine(const std::string &line);

class Ctx;
// Whether a run stops before line (1-based) of file: an enabled breakpoint
// there whose condition holds and whose after-count is reached.
bool shouldBreak(Ctx &ctx, const std::string &file, int line);

}  // namespace kov

#endif

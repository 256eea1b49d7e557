// kov_program.h - program files: compiling, running line by line with
// breakpoints, and breakpoint changes from the client.
#ifndef KOV_PROGRAM_H
#define KOV_PROGRAM_H

#include <memory>

#include "kov_session.h"

namespace kov {

// Queues a breakpoint change for the engine thread (its events come from
// there); copies what it needs of info.  0, or -1 when the session's loop
// has ended.
int queueBreakpointChange(const std::shared_ptr<Session> &sp, int action,
                          const ZelBreakpointInfo &info);

}  // namespace kov

#endif

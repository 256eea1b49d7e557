// kov_state.h - the interpreter state that the debugger sees: frames with
// their local variables, system variables, children, and change bits
// against the last state sent.
#ifndef KOV_STATE_H
#define KOV_STATE_H

#include <memory>

#include "kov_session.h"

namespace kov {

struct DebugView;

std::shared_ptr<DebugView> newDebugView();
// Builds the state of the session now (the caller holds the data lock);
// valid until the next build.  Change bits compare with the previous.
ZelInterpreterState *buildState(Session &s);
// The state handed out with the last debug send, when state is it.
ZelInterpreterState *currentState(Session &s, void *state);
// Raises interpreter stopped and debug send (held back in ctx); routine ""
// is the main level, errorCode 0 a stop without an error.
class Ctx;
void emitStop(Ctx &ctx, const std::string &file, int line, const std::string &routine = "",
              int errorCode = 0);

}  // namespace kov

#endif

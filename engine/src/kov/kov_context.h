// kov_context.h - the context of one command (or one routine call) while it
// runs: the events it raises, held back while the data lock is held and
// delivered once it is released, and the thread's output sink.
//
// Threads.  A context lives on the thread that runs the command: the
// session's engine thread for command lines, the calling thread for routine
// and method calls.  Contexts nest (a command run from within a call on the
// engine thread); each sets the thread's output sink to itself and puts the
// previous one back when it ends.
#ifndef KOV_CONTEXT_H
#define KOV_CONTEXT_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kov_session.h"
#include "kov_value.h"

namespace kov {

class Ctx {
public:
    explicit Ctx(Session &s);
    ~Ctx();
    Ctx(const Ctx &) = delete;
    Ctx &operator=(const Ctx &) = delete;

    Session &session() { return s_; }

    // Holds back one event until the data lock is released.
    void emit(std::function<void()> event);
    // Holds back one line of output (flag 0x04: a line end follows).
    // Lines held back one after the other form one run, delivered back to
    // back (see KOV_ToutFollows).
    void emitText(int flags, const std::string &text);
    void emitText(int flags, const char *text, size_t length);
    // Holds back lines each ended by a NUL, all with the same flags; a
    // batch that starts a run is taken over without a copy.
    void emitLines(int flags, std::string &&lines);
    // Holds back the output line of an error: "Error: text".
    void emitError(const std::string &text);
    // Delivers the held-back events, oldest first.
    void flush();
    // Moves the held-back events out (for a caller that delivers them).
    std::vector<std::function<void()>> take();

    // Runs fn with the data lock given up: held-back events go first, and
    // the lock is taken back afterwards.  An abort requested meanwhile
    // ends the command here.
    void unlocked(const std::function<void()> &fn);
    // Ends the command with KovAbort when an abort has been requested.
    void checkAbort();

    // The message of a failed command: error line and run-time error event.
    void reportError(const std::string &message);

    bool varsChanged = false;
    // A client's call of a routine: it keeps the data lock from its first
    // line to its last (unlocked() then runs fn with the lock held and
    // holds its events back), since its frames sit on the session's call
    // stack, which a command of the engine thread must not change meanwhile.
    bool keepsLock = false;

    // The innermost context of the calling thread (null when none).
    static Ctx *current();

    struct TextRun;

private:
    TextRun &textRun();

    Session &s_;
    std::vector<std::function<void()>> pending_;
    // The run of lines that is the last held-back event, while it is.
    std::shared_ptr<TextRun> openRun_;
    Ctx *prev_;
};

}  // namespace kov

#endif

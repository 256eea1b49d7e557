// output.cpp - text output.
//
// Threads: each thread has its own stack of output hooks and its own sink
// (the session whose interpreter runs on it); both are thread-local, so a
// hook captures only output made on the thread that pushed it.  Output goes
// to the innermost hook, else to the sink, else to standard output.  No
// engine lock is held while a hook or sink runs, so they may call back into
// the core.
#include "core_private.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace zelcore {
namespace {

struct ThreadOutput {
    std::vector<ToutHook> hooks;
    ZelOutputSink sink = nullptr;
    void *sinkContext = nullptr;
};

thread_local ThreadOutput threadOutput;

void writeStdout(int flags, const char *text, int length) {
    std::string line(text ? text : "", text ? static_cast<size_t>(length) : 0);
    if (flags & ZEL_TOUT_NEWLINE)
        line += '\n';
    if (!line.empty())
        std::fwrite(line.data(), 1, line.size(), stdout);
    if (flags & ZEL_TOUT_FLUSH)
        std::fflush(stdout);
}

}  // namespace

void emit(int flags, const char *text, int length) {
    if (text && length < 0)
        length = static_cast<int>(std::strlen(text));
    bool nothing = !text || length <= 0;
    ThreadOutput &out = threadOutput;
    if (!out.hooks.empty()) {
        if (nothing && !(flags & ZEL_TOUT_NEWLINE))
            return;  // a bare flush has nothing to give a hook
        std::string copy(text ? text : "", text ? static_cast<size_t>(length) : 0);
        out.hooks.back()(flags, &copy[0], static_cast<int>(copy.size()));
        return;
    }
    if (out.sink) {
        if (!(nothing && !(flags & ZEL_TOUT_NEWLINE)))
            out.sink(out.sinkContext, flags, text ? text : "", nothing ? 0 : length);
        return;
    }
    writeStdout(flags, text, nothing ? 0 : length);
}

}  // namespace zelcore

// Pushes a hook for output made on this thread.
void ZEL_ToutPush(ToutHook hook) {
    if (hook)
        zelcore::threadOutput.hooks.push_back(hook);
}

// Removes this thread's innermost hook (none: nothing).
void ZEL_ToutPop(void) {
    auto &hooks = zelcore::threadOutput.hooks;
    if (!hooks.empty())
        hooks.pop_back();
}

// Writes text to this thread's hook, sink or standard output.  length < 0:
// up to the NUL.
void ZEL_Tout(int flags, const char *text, int length) {
    zelcore::emit(flags, text, length);
}

// The output of the session running on this thread (fn NULL clears it).
void zelx_SetThreadOutput(ZelOutputSink fn, void *ctx) {
    zelcore::threadOutput.sink = fn;
    zelcore::threadOutput.sinkContext = fn ? ctx : nullptr;
}

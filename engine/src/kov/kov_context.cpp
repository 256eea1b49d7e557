// kov_context.cpp - events held back while a command runs, and the thread
// output sink that routes the core's output into them.
//
// Threads: a context is used only by the thread that made it.  Events are
// delivered by flush() on that thread, never while it holds the data lock
// (callers flush after releasing it, or via unlocked()).
#include "kov_context.h"

#include "zel_core_internal.h"

namespace kov {

namespace {

thread_local Ctx *tlCurrent = nullptr;

// Output the core writes on this thread: held back as an event.
void sinkToContext(void *ctx, int flags, const char *text, int length) {
    std::string chunk =
        (text && length > 0) ? std::string(text, static_cast<size_t>(length)) : std::string();
    if (chunk.empty() && !(flags & ZEL_TOUT_NEWLINE))
        return;
    static_cast<Ctx *>(ctx)->emitText(flags, chunk);
}

}  // namespace

// Makes the context the thread's innermost one and its output sink.
Ctx::Ctx(Session &s) : s_(s), prev_(tlCurrent) {
    tlCurrent = this;
    zelx_SetThreadOutput(sinkToContext, this);
}

// Puts the previous context and sink back; undelivered events are lost only
// when the owner chose not to flush.
Ctx::~Ctx() {
    tlCurrent = prev_;
    if (prev_)
        zelx_SetThreadOutput(sinkToContext, prev_);
    else
        zelx_SetThreadOutput(nullptr, nullptr);
}

Ctx *Ctx::current() {
    return tlCurrent;
}

// Appends one event.
void Ctx::emit(std::function<void()> event) {
    pending_.push_back(std::move(event));
}

// Appends one output call for the session's text-output callback.
void Ctx::emitText(int flags, const std::string &text) {
    Session *s = &s_;
    emit([s, flags, text] {
        deliver(*s, &Callbacks::tout, flags, text.c_str(), static_cast<int>(text.size()));
    });
}

void Ctx::emitError(const std::string &text) {
    emitText(ZEL_TOUT_NEWLINE, ZEL_ERROR_PREFIX + text);
}

// Delivers the held-back events in order; events raised meanwhile follow.
void Ctx::flush() {
    while (!pending_.empty()) {
        std::vector<std::function<void()>> batch;
        batch.swap(pending_);
        for (auto &event : batch)
            event();
    }
}

std::vector<std::function<void()>> Ctx::take() {
    std::vector<std::function<void()>> out;
    out.swap(pending_);
    return out;
}

// Gives up the data lock around fn (a client's blocking callback).
void Ctx::unlocked(const std::function<void()> &fn) {
    if (keepsLock) {
        fn();
        checkAbort();
        return;
    }
    const int held = s_.dataLock.releaseAll();
    flush();
    fn();
    s_.dataLock.reacquire(held);
    checkAbort();
}

// Honours a pending abort request.
void Ctx::checkAbort() {
    if (s_.abortRequested.exchange(false))
        throw KovAbort{};
}

// Error line "Error: message" and the run-time error event.
void Ctx::reportError(const std::string &message) {
    emitError(message);
    Session *s = &s_;
    emit([s, message] { deliver(*s, &Callbacks::runtimeError, message.c_str()); });
}

}  // namespace kov

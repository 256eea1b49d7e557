// kov_context.cpp - events held back while a command runs, and the thread
// output sink that routes the core's output into them.
//
// Threads: a context is used only by the thread that made it.  Events are
// delivered by flush() on that thread, never while it holds the data lock
// (callers flush after releasing it, or via unlocked()).
#include "kov_context.h"

#include <cstring>

#include "zel_core_internal.h"

namespace kov {

namespace {

thread_local Ctx *tlCurrent = nullptr;
// Inside a text-output callback: whether another line of the same run is
// delivered right after it returns.
thread_local bool tlToutFollows = false;

// Output the core writes on this thread: held back as an event.
void sinkToContext(void *ctx, int flags, const char *text, int length) {
    std::string chunk =
        (text && length > 0) ? std::string(text, static_cast<size_t>(length)) : std::string();
    if (chunk.empty() && !(flags & ZEL_TOUT_NEWLINE))
        return;
    static_cast<Ctx *>(ctx)->emitText(flags, chunk);
}

}  // namespace

// Lines of output held back one after the other: one event that delivers
// them back to back to the callback registered when it starts, each call
// told whether another follows.
struct Ctx::TextRun {
    Session *s;
    std::string text;                           // the lines, each ended by a NUL
    std::vector<std::pair<int, size_t>> lines;  // flags and start of each

    void deliverAll() const {
        const ToutCallback fn = s->callbacks().tout;
        const bool outer = tlToutFollows;  // a callback may run a nested command
        for (size_t i = 0; fn && i < lines.size() && !s->silenced.load(); ++i) {
            const size_t start = lines[i].second;
            const size_t end = i + 1 < lines.size() ? lines[i + 1].second - 1 : text.size() - 1;
            tlToutFollows = i + 1 < lines.size();
            fn(s->id, lines[i].first, text.data() + start, static_cast<int>(end - start));
        }
        tlToutFollows = outer;
    }
};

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
    openRun_.reset();
    pending_.push_back(std::move(event));
}

// Appends one output call for the session's text-output callback, to the
// run of lines that is the last event, or as a new run.
void Ctx::emitText(int flags, const char *text, size_t length) {
    TextRun &run = textRun();
    run.lines.emplace_back(flags, run.text.size());
    run.text.append(text, length);
    run.text += '\0';
}

void Ctx::emitLines(int flags, std::string &&lines) {
    if (lines.empty())
        return;
    if (lines.back() != '\0')
        lines += '\0';
    TextRun &run = textRun();
    size_t at = run.text.size();
    if (at == 0)
        run.text = std::move(lines);
    else
        run.text += lines;
    const char *const text = run.text.data();
    const size_t end = run.text.size();
    while (at < end) {
        run.lines.emplace_back(flags, at);
        at = static_cast<size_t>(static_cast<const char *>(std::memchr(text + at, '\0', end - at)) -
                                 text) +
             1;
    }
}

// The run of lines that is the last event, started when there is none.
Ctx::TextRun &Ctx::textRun() {
    if (!openRun_) {
        auto run = std::make_shared<TextRun>();
        run->s = &s_;
        pending_.push_back([run] { run->deliverAll(); });
        openRun_ = std::move(run);
    }
    return *openRun_;
}

void Ctx::emitText(int flags, const std::string &text) {
    emitText(flags, text.data(), text.size());
}

void Ctx::emitError(const std::string &text) {
    emitText(ZEL_TOUT_NEWLINE, ZEL_ERROR_PREFIX + text);
}

// Delivers the held-back events in order; events raised meanwhile follow.
void Ctx::flush() {
    while (!pending_.empty()) {
        std::vector<std::function<void()>> batch;
        batch.swap(pending_);
        openRun_.reset();
        for (auto &event : batch)
            event();
    }
}

std::vector<std::function<void()>> Ctx::take() {
    std::vector<std::function<void()>> out;
    out.swap(pending_);
    openRun_.reset();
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

int KOV_ToutFollows(void) {
    return kov::tlToutFollows ? 1 : 0;
}

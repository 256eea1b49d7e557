// kov_procs.cpp - procedures that talk to the front end without waiting
// for an answer: output, help, variables, directory, errors, messages and
// the end of the session.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "kov_builtins.h"
#include "kov_routines.h"
#include "zel_core_internal.h"

namespace kov {

namespace {

// Collects the print lines of one value.
int collectLine(void *ctx, const char *line) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(line ? line : "");
    return 0;
}

bool printsInline(const ZelVariable *v) {
    return !(v->flags & ZEL_V_ARRAY) && v->type != ZEL_TYP_STRUCTURE &&
           v->type != ZEL_TYP_OBJECT_REFERENCE;
}

// Lines of a value that prints on lines of its own, sent on as they come:
// every 64 KB or so the held-back output goes to the front end (the data
// lock given up meanwhile), so a long print starts at once and an abort
// ends it between batches.
struct LineStream {
    Ctx &ctx;
    size_t held = 0;
    bool aborted = false;
};

int streamLine(void *p, const char *line) {
    LineStream &st = *static_cast<LineStream *>(p);
    const size_t length = line ? std::strlen(line) : 0;
    st.held += length + 1;
    st.ctx.emitText(ZEL_TOUT_NEWLINE, line ? line : "", length);
    if (st.held < 64 * 1024)
        return 0;
    st.held = 0;
    try {
        st.ctx.unlocked([] {});
    } catch (const KovAbort &) {
        st.aborted = true;
        return 1;
    }
    return 0;
}

// Arrays of numbers or texts of at least this many elements are formatted
// ahead on a helper thread; smaller ones are not worth starting it.
constexpr int64_t kAheadElements = 16384;

bool formatsAhead(const ZelVariable *v) {
    return v->type != ZEL_TYP_STRUCTURE && v->type != ZEL_TYP_POINTER &&
           v->type != ZEL_TYP_OBJECT_REFERENCE && zelx_Count(v) >= kAheadElements;
}

// The lines of an array formatted on a helper thread, batch by batch, while
// the engine thread hands the batch before to the front end.  The array is
// the print's own (a copy or a temporary), so nothing changes it meanwhile.
// At most two batches wait; the helper stops early when the print ends
// (an abort), and is joined before the array goes.
class FormatAhead {
public:
    FormatAhead(const ZelVariable *v, int width) : v_(v), width_(width) {}
    ~FormatAhead() {
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
        }
        cv_.notify_all();
        if (helper_.joinable())
            helper_.join();
    }
    FormatAhead(const FormatAhead &) = delete;
    FormatAhead &operator=(const FormatAhead &) = delete;

    // Starts the helper; false when no thread can be had.
    bool start() {
        try {
            helper_ = std::thread([this] { run(); });
        } catch (const std::system_error &) {
            return false;
        }
        return true;
    }
    // The next batch: lines each ended by a NUL; false after the last (or
    // after the helper failed).
    bool next(std::string &batch) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return !ready_.empty() || done_; });
        if (ready_.empty())
            return false;
        batch = std::move(ready_.front());
        ready_.pop_front();
        cv_.notify_all();
        return true;
    }
    // Whether the helper ran out of memory (known once next gave false).
    bool failed() {
        std::lock_guard<std::mutex> g(m_);
        return failed_;
    }

private:
    static constexpr size_t kWaiting = 2;

    // Nothing may leave the helper thread (that would end the process):
    // a failure is recorded for the engine thread to report.
    void run() {
        bool failed = false;
        try {
            zelx_FormatBatchesForPrint(v_, width_, take, this);
        } catch (...) {
            failed = true;
        }
        std::lock_guard<std::mutex> g(m_);
        failed_ = failed;
        done_ = true;
        cv_.notify_all();
    }
    // A batch of the core's lines, queued once fewer than kWaiting wait.
    static int take(void *p, const char *lines, size_t length) {
        FormatAhead &self = *static_cast<FormatAhead *>(p);
        std::string batch(lines, length);
        std::unique_lock<std::mutex> g(self.m_);
        self.cv_.wait(g, [&self] { return self.ready_.size() < kWaiting || self.stop_; });
        if (self.stop_)
            return 1;
        self.ready_.push_back(std::move(batch));
        self.cv_.notify_all();
        return 0;
    }

    const ZelVariable *v_;
    int width_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::string> ready_;
    bool done_ = false;
    bool failed_ = false;
    bool stop_ = false;
    std::thread helper_;
};

// The lines of a big array formatted ahead, handed over batch by batch
// with the data lock given up between batches (where an abort ends the
// print); false when no helper thread could be started.
bool printAhead(Ctx &ctx, const ZelVariable *v, int width) {
    FormatAhead ahead(v, width);
    if (!ahead.start())
        return false;
    std::string batch;
    while (ahead.next(batch)) {
        ctx.emitLines(ZEL_TOUT_NEWLINE, std::move(batch));
        ctx.unlocked([] {});
    }
    if (ahead.failed())
        throw std::bad_alloc();  // the command's out-of-memory error
    return true;
}

}  // namespace

// print(e1, e2, ...): scalars share a line, separated by a blank; arrays,
// structures and objects take lines of their own.
Val builtinPrint(Call &c) {
    c.accept(std::numeric_limits<size_t>::max());
    const int width = c.ctx.session().ttyColumns.load();
    std::string line;
    bool pending = c.positionalCount() == 0;
    for (const Arg &arg : c.args) {
        ZelVariable *v = arg.value.get();
        if (!arg.keyword.empty() || !v)
            continue;
        if (printsInline(v)) {
            std::vector<std::string> lines;
            zelx_FormatForPrint(v, width, collectLine, &lines);
            if (pending)
                line += ' ';
            line += lines.empty() ? std::string() : lines[0];
            pending = true;
            continue;
        }
        if (pending)
            c.ctx.emitText(ZEL_TOUT_NEWLINE, line);
        line.clear();
        pending = false;
        // The data lock is given up between batches, when another thread
        // may change or delete a variable, and an array is read again after
        // each batch: a variable's array is printed from a copy (a temporary
        // is this call's own; other values are made whole before any line
        // is handed over).
        Val copy;
        if (!arg.value.owned() && (v->flags & ZEL_V_ARRAY)) {
            copy = Val::own(zelx_Duplicate(v));
            if (!copy.get())
                c.fail("not enough memory to print this array");
            v = copy.get();
        }
        if ((v->flags & ZEL_V_ARRAY) && formatsAhead(v) && printAhead(c.ctx, v, width))
            continue;
        LineStream st{c.ctx};
        zelx_FormatForPrint(v, width, streamLine, &st);
        if (st.aborted)
            throw KovAbort{};
    }
    if (pending)
        c.ctx.emitText(ZEL_TOUT_NEWLINE, line);
    return Val();
}

// wait(seconds): sleeps in 10 ms steps without the data lock, each one a
// point where an abort ends the command.
Val builtinWait(Call &c) {
    c.accept(1);
    const double seconds = realArg(c, c.pos(0));
    if (seconds < 0)
        c.fail("the time must not be negative");
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    for (;;) {
        c.ctx.checkAbort();
        const Clock::time_point now = Clock::now();
        if (now >= until)
            break;
        const Clock::duration step = std::chrono::milliseconds(10);
        // The data lock is given up while sleeping, so that clients can read
        // variables during the wait.
        c.ctx.unlocked(
            [&] { std::this_thread::sleep_for(std::min(Clock::duration(until - now), step)); });
    }
    return Val();
}

// describe(x): the core's one-line description.
Val builtinDescribe(Call &c) {
    c.accept(1);
    ZelVariable *v = c.pos(0);
    int flags = 0x100;
    if (!(v->flags & ZEL_V_ARRAY) &&
        (v->type == ZEL_TYP_POINTER || v->type == ZEL_TYP_OBJECT_REFERENCE))
        flags = ZEL_HeapVarHashFind(v->value.hvid) ? 0 : ZEL_HELP_HEAP_MISSING;
    void *data = (v->flags & ZEL_V_ARRAY) ? static_cast<void *>(v->value.arr->data)
                                          : static_cast<void *>(&v->value);
    ZEL_HelpItem(flags, nullptr, v, data, 0, 1);
    ZEL_Tout(ZEL_TOUT_FLUSH, nullptr, 0);
    return Val();
}

Val builtinHelpTopic(Call &c) {
    c.accept(1);
    const std::string topic = c.optPos(0) ? textArg(c, c.pos(0)) : std::string();
    Session *s = &c.ctx.session();
    c.ctx.emit([s, topic] { deliver(*s, &Callbacks::helpTopic, topic.c_str()); });
    return Val();
}

// delete(x, y, ...): variables by name (or by a text holding the name).
Val builtinDelete(Call &c) {
    c.accept(std::numeric_limits<size_t>::max());
    std::vector<std::string> names;
    for (size_t i = 0; c.optPos(i); ++i) {
        ZelVariable *v = c.optPos(i);
        const std::string own = scopeVariableName(c.ctx, v);
        names.push_back(!own.empty() ? own : textArg(c, v));
    }
    Session *s = &c.ctx.session();
    for (std::string name : names) {
        for (char &ch : name)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (!deleteScopeVariable(c.ctx, name))
            c.fail(name + " has no value");
        c.ctx.varsChanged = true;
        c.ctx.emit([s, name] { deliver(*s, &Callbacks::delvar, name.c_str()); });
    }
    return Val();
}

namespace {

// The text of an error number, by strerror_r (strerror's buffer is shared
// by all threads): glibc's form returns the text, the POSIX form fills buf;
// the overload of the other form goes unused.
[[maybe_unused]] const char *errorText(const char *text, const char *) {
    return text;
}
[[maybe_unused]] const char *errorText(int failed, const char *buf) {
    return failed == 0 ? buf : "unknown error";
}
std::string errorText(int code) {
    char buf[256] = "";
    return errorText(strerror_r(code, buf, sizeof buf), buf);
}

}  // namespace

// cd('dir'): paths as given, relative to the working directory.
Val builtinCd(Call &c) {
    c.accept(1);
    const std::string dir = textArg(c, c.pos(0));
    if (chdir(dir.c_str()) != 0)
        c.fail("cannot change to " + dir + ": " + errorText(errno));
    char buf[4096];
    const std::string now = getcwd(buf, sizeof buf) ? std::string(buf) : dir;
    Session *s = &c.ctx.session();
    c.ctx.emit([s, now] { deliver(*s, &Callbacks::workingDirChange, now.c_str()); });
    return Val();
}

Val builtinFail(Call &c) {
    c.accept(1);
    throw KovError{c.optPos(0) ? textArg(c, c.pos(0)) : std::string("failed")};
}

// modal('text', title='t', info=true)
Val builtinModal(Call &c) {
    c.accept(1, {"TITLE", "INFO"});
    const std::string text = textArg(c, c.pos(0));
    const std::string title = c.kw("TITLE") ? textArg(c, c.kw("TITLE")) : std::string();
    const int info = c.kw("INFO") && truthOf(c.kw("INFO")) ? 1 : 0;
    Session *s = &c.ctx.session();
    c.ctx.emit([s, title, text, info] {
        deliver(*s, &Callbacks::modalMsg, title.c_str(), text.c_str(), info, 0);
    });
    return Val();
}

Val builtinCrash(Call &c) {
    c.accept(0);
    throw KovExit{true, -1};
}

Val builtinExit(Call &c) {
    c.accept(1);
    const int code = c.optPos(0) ? static_cast<int>(intArg(c, c.pos(0))) : 0;
    throw KovExit{false, code};
}

}  // namespace kov

// kov_program.cpp - program files and breakpoints.
//
// A program file holds one statement per line; blank lines and lines that
// start with '#' are comments.  run() executes it line by line on the
// engine thread, giving up the data lock between lines so that output
// reaches the client as it is made.  Before a line that holds an enabled
// breakpoint (whose condition holds and whose after-count is reached) the
// run stops: the client gets interpreter stopped and debug send, and
// resume() goes on from that line.
#include "kov_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "kov_builtins.h"
#include "kov_routines.h"
#include "kov_state.h"
#include "zel_core_internal.h"

namespace kov {

namespace {

// Lines of a program file; KovError naming it when it cannot be read whole
// (a folder, a read error, memory) or is larger than kMaxProgramBytes.  The
// size is checked before reading, and again while reading, for files that
// do not know their size (devices, pipes).
std::vector<std::string> readLines(const std::string &file) {
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0)
                close(fd);
        }
    } in{open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0)
        throw KovError{"cannot open " + file};
    const auto fail = [&file](const std::string &why) {
        throw KovError{"cannot read " + file + ": " + why};
    };
    const std::string tooLarge =
        "larger than " + std::to_string(kMaxProgramBytes >> 20) + " MiB, the limit of a program";
    struct stat st {};
    if (fstat(in.fd, &st) != 0)
        fail(std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        fail(std::strerror(EISDIR));
    if (S_ISREG(st.st_mode) && st.st_size > static_cast<off_t>(kMaxProgramBytes))
        fail(tooLarge);
    try {
        std::string text;
        char buf[65536];
        for (;;) {
            const ssize_t n = read(in.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail(std::strerror(errno));
            if (n == 0)
                break;
            if (text.size() + static_cast<size_t>(n) > kMaxProgramBytes)
                fail(tooLarge);
            text.append(buf, static_cast<size_t>(n));
        }
        std::vector<std::string> lines;
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            const size_t next = end == std::string::npos ? text.size() : end + 1;
            if (end == std::string::npos)
                end = text.size();
            if (end > at && text[end - 1] == '\r')
                --end;
            lines.emplace_back(text, at, end - at);
            at = next;
        }
        return lines;
    } catch (const std::bad_alloc &) {
        throw KovError{"cannot read " + file + ": not enough memory"};
    }
}

// Same file: the same text, or the same file on disk.
bool sameFile(const std::string &a, const std::string &b) {
    if (a == b)
        return true;
    char ra[PATH_MAX], rb[PATH_MAX];
    return realpath(a.c_str(), ra) && realpath(b.c_str(), rb) && std::string(ra) == rb;
}

Breakpoint *findBreakpoint(Session &s, const std::string &file, int line) {
    for (Breakpoint &b : s.breakpoints)
        if (b.line == line && sameFile(b.file, file))
            return &b;
    return nullptr;
}

}  // namespace

bool shouldBreak(Ctx &ctx, const std::string &file, int line) {
    Session &s = ctx.session();
    if (s.conditionDepth > 0)
        return false;  // no stop inside a condition's evaluation
    Breakpoint *b = findBreakpoint(s, file, line);
    if (!b || !b->enabled)
        return false;
    if (b->hasCondition && !b->condition.empty()) {
        // the condition may call routines that change the breakpoint list:
        // nothing of it is held meanwhile, and it is looked up again after
        const std::string condition = b->condition;
        b = nullptr;
        bool holds = true;
        {
            struct InCondition {
                int &depth;
                ~InCondition() { --depth; }
            } inCondition{++s.conditionDepth};
            try {
                Val v = evalExpression(ctx, condition);
                holds = truthOf(v.get());
            } catch (const KovError &e) {
                ctx.emitError("breakpoint condition: " + e.message);
            } catch (const SyntaxError &e) {
                ctx.emitError("breakpoint condition: " + e.message);
            }
        }
        if (!holds)
            return false;
        b = findBreakpoint(s, file, line);
        if (!b || !b->enabled)
            return false;
    }
    if (++b->hits < std::max(b->after, 1))
        return false;
    if (b->once)
        s.breakpoints.erase(s.breakpoints.begin() + (b - s.breakpoints.data()));
    return true;
}

namespace {

// Runs the program from its next line until its end, a stop or an error.
void executeProgram(Ctx &ctx) {
    Session &s = ctx.session();
    ProgramRun &p = s.program;
    // The file's main level is the main level, also for a run typed while
    // stopped inside a routine.
    struct MainLevel {
        size_t &calls;
        const size_t saved;
        ~MainLevel() { calls = saved; }
    } mainLevel{s.mainLevelCalls, s.mainLevelCalls};
    s.mainLevelCalls = s.calls.size();
    // Whatever ends the run but a stop (an error, an abort inside a line or
    // between two) discards the program.
    struct Discard {
        ProgramRun &p;
        bool keep;
        ~Discard() {
            if (!keep)
                p = ProgramRun();
        }
    } discard{p, false};
    while (p.active && p.next < p.lines.size()) {
        const int lineNo = static_cast<int>(p.next) + 1;
        const std::string text = p.lines[p.next];
        if (!p.runs[p.next]) {
            ++p.next;
            continue;
        }
        if (!p.skipBreakOnce && shouldBreak(ctx, p.file, lineNo)) {
            p.skipBreakOnce = true;
            discard.keep = true;
            emitStop(ctx, p.file, lineNo);
            return;
        }
        p.skipBreakOnce = false;
        ctx.checkAbort();
        ++p.next;
        p.executing = true;
        const std::string file = p.file;
        try {
            runStatement(&ctx, text);
        } catch (const SyntaxError &e) {
            s.program = ProgramRun();
            throw KovError{file + ", line " + std::to_string(lineNo) +
                           ": syntax error: " + e.message};
        } catch (const KovError &e) {
            s.program = ProgramRun();
            throw KovError{e.message + " (" + file + ", line " + std::to_string(lineNo) + ")"};
        } catch (...) {
            s.program = ProgramRun();
            throw;
        }
        p.executing = false;
        if (p.stopHere) {
            p.stopHere = false;
            p.skipBreakOnce = true;
            discard.keep = true;
            emitStop(ctx, p.file, static_cast<int>(p.next) + 1);
            return;
        }
        ctx.unlocked([] {});
    }
    s.program = ProgramRun();
}

// Where a breakpoint asked for at line (1-based) goes: the first line from
// there on that runs, in a routine or not (in a file whose routines do not
// close, every statement line), or line itself past the last one; and the
// routine that holds it, "" for the main level.
std::pair<int, std::string> breakpointPlace(const std::string &file,
                                            const std::vector<std::string> &lines, int line) {
    ProgramLayout layout;
    bool laidOut = true;
    try {
        layout = layoutProgram(file, lines);
    } catch (const LayoutError &) {
        laidOut = false;
    }
    const int count = static_cast<int>(lines.size());
    const auto runs = [&](int at) {
        const size_t i = static_cast<size_t>(at - 1);
        return laidOut ? layout.statement[i] : isCommandLine(lines[i]);
    };
    int at = std::max(line, 1);
    while (at <= count && !runs(at))
        ++at;
    if (at > count)
        at = line;
    if (!laidOut || at < 1 || at > count)
        return {at, std::string()};
    const int owner = layout.owner[static_cast<size_t>(at - 1)];
    return {at, owner < 0 ? std::string() : layout.routines[static_cast<size_t>(owner)]->name};
}

// Applies one breakpoint change and raises its events (engine thread).
void applyBreakpointChange(Session &s, int action, Breakpoint req, bool hasEnable) {
    Breakpoint shown;
    int movedFrom = 0;
    bool show = false;
    {
        DataLockGuard g(s.dataLock);
        if (action & ZEL_BP_CLEAR) {
            for (size_t i = 0; i < s.breakpoints.size(); ++i)
                if (s.breakpoints[i].line == req.line &&
                    sameFile(s.breakpoints[i].file, req.file)) {
                    s.breakpoints.erase(s.breakpoints.begin() + static_cast<long>(i));
                    break;
                }
            return;
        }
        if (action & ZEL_BP_SET) {
            try {
                const std::vector<std::string> lines = readLines(req.file);
                std::pair<int, std::string> place = breakpointPlace(req.file, lines, req.line);
                if (place.first != req.line) {
                    movedFrom = req.line;
                    req.line = place.first;
                }
                req.routine = std::move(place.second);
            } catch (const KovError &) {
                // a file not yet on disk keeps the line as given
            }
            if (!hasEnable)
                req.enabled = true;
            Breakpoint *old = findBreakpoint(s, req.file, req.line);
            if (old)
                *old = req;
            else
                s.breakpoints.push_back(req);
            shown = req;
            show = true;
        } else if (hasEnable) {
            Breakpoint *b = findBreakpoint(s, req.file, req.line);
            if (!b)
                return;
            b->enabled = req.enabled;
            shown = *b;
            show = true;
        }
    }
    if (!show)
        return;
    ZelBreakpointInfo rec{};
    rec.file = shown.file.c_str();
    rec.line = shown.line;
    rec.routine = shown.routine.empty() ? nullptr : shown.routine.c_str();
    rec.condition = shown.hasCondition ? shown.condition.c_str() : nullptr;
    rec.once = shown.once ? 1 : 0;
    rec.enabled = shown.enabled ? 1 : 0;
    rec.onRecompile = shown.onRecompile ? 1 : 0;
    rec.after = shown.after;
    if (movedFrom)
        deliver(s, &Callbacks::breakpointMoved, rec.file, movedFrom, shown.line,
                static_cast<const ZelBreakpointInfo *>(&rec));
    deliver(s, &Callbacks::showBreakpoint, rec.file, shown.line, shown.enabled ? 1 : 0,
            static_cast<const ZelBreakpointInfo *>(&rec));
}

}  // namespace

bool isCommandLine(const std::string &line) {
    for (char c : line) {
        if (c == ' ' || c == '\t')
            continue;
        return c != '#';
    }
    return false;
}

int queueBreakpointChange(const std::shared_ptr<Session> &sp, int action,
                          const ZelBreakpointInfo &info) {
    Breakpoint req;
    req.file = info.file;
    req.line = info.line;
    req.hasCondition = info.condition != nullptr;
    req.condition = info.condition ? info.condition : "";
    req.once = info.once != 0;
    req.enabled = info.enabled != 0;
    req.onRecompile = info.onRecompile != 0;
    req.after = info.after;
    const bool hasEnable = (action & (ZEL_BP_ENABLE | ZEL_BP_DISABLE)) != 0;
    if (action & ZEL_BP_DISABLE)
        req.enabled = false;
    if (action & ZEL_BP_ENABLE)
        req.enabled = true;
    std::weak_ptr<Session> weak = sp;
    Job job;
    job.task = [weak, action, req, hasEnable] {
        if (std::shared_ptr<Session> s = weak.lock())
            applyBreakpointChange(*s, action, req, hasEnable);
    };
    if (sp->onEngineThread()) {
        job.task();
        return 0;
    }
    return enqueue(*sp, std::move(job)) ? 0 : -1;
}

// compile('file'): checks every statement; the first syntax error is shown
// with its line, character and the offset of its line in the file.
Val builtinCompile(Call &c) {
    c.accept(1);
    const std::string file = textArg(c, c.pos(0));
    const std::vector<std::string> lines = readLines(file);
    Session *s = &c.ctx.session();
    c.ctx.emit([s, file] { deliver(*s, &Callbacks::compilerOpenFile, file.c_str()); });
    int start = 0;
    const LayoutCheck layout(file, lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        try {
            layout.check(i, lines[i]);
        } catch (const SyntaxError &e) {
            const int line = static_cast<int>(i) + 1, col = e.column;
            s->compiled.erase(file);
            c.ctx.emitError(file + ", line " + std::to_string(line) +
                            ": syntax error: " + e.message);
            c.ctx.emit([s, file, line, col, start] {
                deliver(*s, &Callbacks::showCompileErr, file.c_str(), line, col, start);
            });
            return Val();
        } catch (const KovError &e) {
            // unknown functions are found when the line runs
        }
        start += static_cast<int>(lines[i].size()) + 1;
    }
    s->compiled.insert(file);
    return Val();
}

// edit('file'): asks the front end to open it.
Val builtinEdit(Call &c) {
    c.accept(1);
    const std::string file = textArg(c, c.pos(0));
    Session *s = &c.ctx.session();
    const int compiled = s->compiled.count(file) ? 1 : 0;
    c.ctx.emit([s, file, compiled] { deliver(*s, &Callbacks::openFile, file.c_str(), compiled); });
    return Val();
}

// run('file')
Val builtinRun(Call &c) {
    c.accept(1);
    const std::string file = textArg(c, c.pos(0));
    Session &s = c.ctx.session();
    if (s.program.executing)
        c.fail("a program is running");
    if (s.conditionDepth > 0)
        c.fail("a breakpoint condition cannot run a program");
    std::vector<std::string> lines = readLines(file);
    ProgramLayout layout;
    try {
        layout = layoutProgram(file, lines);
    } catch (const LayoutError &e) {
        throw KovError{file + ", line " + std::to_string(e.line) +
                       ": syntax error: " + e.error.message};
    }
    defineRoutines(s, layout);
    s.program = ProgramRun();
    s.program.active = true;
    s.program.file = file;
    s.program.lines = std::move(lines);
    s.program.runs = std::move(layout.mainStatement);
    executeProgram(c.ctx);
    return Val();
}

// resume: goes on with a stopped program.
Val builtinResume(Call &c) {
    c.accept(0);
    Session &s = c.ctx.session();
    if (s.conditionDepth > 0)
        c.fail("a breakpoint condition cannot resume a program");
    if (resumeRoutineStop(c.ctx))
        return Val();
    if (s.program.executing)
        c.fail("a program is running");
    if (!s.program.active)
        c.fail("no program is stopped");
    executeProgram(c.ctx);
    return Val();
}

// stop: inside a program, it stops after this line; on a command line, at
// the main level.
Val builtinStop(Call &c) {
    c.accept(0);
    Session &s = c.ctx.session();
    if (s.conditionDepth > 0)
        return Val();  // no stop inside a condition's evaluation
    if (stopInRoutine(c.ctx))
        return Val();
    if (s.program.executing) {
        s.program.stopHere = true;
        return Val();
    }
    emitStop(c.ctx, s.program.active ? s.program.file : std::string(),
             s.program.active ? static_cast<int>(s.program.next) + 1 : 0);
    return Val();
}

}  // namespace kov

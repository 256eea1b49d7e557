// kov_routines.cpp - routines of program files, their calls and frames,
// and the stops inside them (see kov_routines.h).
#include "kov_routines.h"

#include <pthread.h>

#include <set>

#include "kov_builtins.h"
#include "kov_lexer.h"
#include "kov_program.h"
#include "kov_state.h"
#include "zel_core_internal.h"

namespace kov {

namespace {

// The error code that interpreter stopped carries for a stop on a
// run-time error.
const int kErrorStop = 1;

// Stack the engine thread keeps free below a routine call: every call adds
// the nested parse of its lines, and a line may itself nest deeply.  The
// costliest line (nested calls, 200 deep) takes about 175 KB in an
// optimised build and ten times that with AddressSanitizer, whose frames
// carry redzones; ThreadSanitizer's frames are larger too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOV_SANITIZED_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOV_SANITIZED_FRAMES 1
#endif
#endif
#ifdef KOV_SANITIZED_FRAMES
const size_t kStackReserve = size_t{5} << 20;
#else
const size_t kStackReserve = 512 * 1024;
#endif

// A run-time error already placed in its routine; outer frames pass it on.
struct RoutineError : KovError {};

// Tokens of a line, or none when it does not scan.
std::vector<Token> tokensOf(const std::string &line) {
    try {
        return tokenize(line);
    } catch (const LexError &) {
        return {};
    }
}

bool isName(const std::vector<Token> &t, size_t i, const char *text = nullptr) {
    return i < t.size() && t[i].kind == Tok::Name && (!text || t[i].text == text);
}

bool isPunct(const std::vector<Token> &t, size_t i, char c) {
    return i < t.size() && t[i].kind == Tok::Punct && t[i].punct == c;
}

bool isEnd(const std::vector<Token> &t, size_t i) {
    return i < t.size() && t[i].kind == Tok::End;
}

// "routine NAME", "routine NAME()" or "routine NAME(P1, P2, ...)".
Routine parseHeader(const std::vector<Token> &t) {
    Routine r;
    r.name = t[1].text;
    if (findBuiltin(r.name))
        throw SyntaxError{r.name + " is the name of a built-in function", t[1].column};
    size_t i = 2;
    if (isPunct(t, i, '(')) {
        ++i;
        std::set<std::string> seen;
        while (!isPunct(t, i, ')')) {
            if (!isName(t, i))
                throw SyntaxError{"parameter name expected", t[std::min(i, t.size() - 1)].column};
            if (!seen.insert(t[i].text).second)
                throw SyntaxError{"parameter " + t[i].text + " named twice", t[i].column};
            r.params.push_back(t[i].text);
            ++i;
            if (isPunct(t, i, ','))
                ++i;
            else if (!isPunct(t, i, ')'))
                throw SyntaxError{"',' or ')' expected", t[std::min(i, t.size() - 1)].column};
        }
        ++i;
    }
    if (!isEnd(t, i))
        throw SyntaxError{"unexpected text after the routine's parameters",
                          t[std::min(i, t.size() - 1)].column};
    return r;
}

// Whether the stop machinery may hold the engine thread here: only a
// command that the engine thread's loop runs, never a call made by a client
// thread, a command nested in another, one that a task (the host's
// script) runs, or a breakpoint condition's evaluation.
bool canStop(Ctx &ctx) {
    Session &s = ctx.session();
    return s.commandDepth == 1 && s.taskDepth == 0 && s.conditionDepth == 0 &&
           Ctx::current() == &ctx && s.onEngineThread();
}

// The innermost call's frame when it is the current scope; null at the
// main level (also a program's main level run from inside a call).
CallFrame *scopeFrame(Session &s) {
    return s.calls.size() > s.mainLevelCalls ? s.calls.back() : nullptr;
}

// Whether less than the reserve is left on the calling thread's stack.
bool stackRunningLow() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return false;
    void *base = nullptr;
    size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        return false;
    const char *here = static_cast<const char *>(__builtin_frame_address(0));
    const char *low = static_cast<const char *>(base);
    return here < low || static_cast<size_t>(here - low) < kStackReserve;
}

// Puts back what a stop changed when it ends, also by an exception.
struct StopScope {
    Session &s;
    int depth;
    int held;
    StopScope(Session &session, int heldLevels)
        : s(session), depth(session.commandDepth), held(heldLevels) {
        s.stopLevels.push_back(s.calls.size());
        s.commandDepth = 0;
    }
    ~StopScope() {
        s.stopLevels.pop_back();
        s.commandDepth = depth;
        s.dataLock.reacquire(held);
    }
};

// Stops in frame f: the running command ends for the client, and queued
// jobs run here until one resumes.  Returns on resume; throws KovUnwind
// when the session ends or is stopped meanwhile.
void waitAtStop(Ctx &ctx, CallFrame &f, int line, int errorCode) {
    Session &s = ctx.session();
    emitStop(ctx, f.routine->file, line, f.routine->name, errorCode);
    StopScope scope(s, s.dataLock.releaseAll());
    ctx.flush();
    if (ctx.varsChanged) {
        ctx.varsChanged = false;
        deliver(s, &Callbacks::variablesChanged);
    }
    deliver(s, &Callbacks::commandFinished);
    finishCommand(s);
    Job job;
    while (takeJob(s, job)) {
        runJob(s, job);
        if (s.end.load() != EndKind::None)
            break;
        if (s.resumeRequested) {
            // the resume command's end is now the end of this command
            s.resumeRequested = false;
            return;
        }
        finishCommand(s);
    }
    finishCommand(s);
    throw KovUnwind{};
}

// A run-time error in line of frame f: a stop when a program made the call,
// else an error that ends the command.
[[noreturn]] void routineFailed(Ctx &ctx, CallFrame &f, const std::string &message) {
    const Routine &r = *f.routine;
    const std::string full =
        message + " (" + r.name + ", " + r.file + ", line " + std::to_string(f.line) + ")";
    if (f.fromProgram && canStop(ctx)) {
        ctx.reportError(full);
        waitAtStop(ctx, f, f.line, kErrorStop);
        throw KovUnwind{}; /* the run ends with the error */
    }
    RoutineError e;
    e.message = full;
    throw e;
}

// Takes a value out of the frame before its locals go.
Val ownValue(Val v) {
    if (v.empty() || v.owned())
        return v;
    return Val::own(v.release());
}

// Runs the lines of frame f; the routine's value.
Val runBody(Ctx &ctx, CallFrame &f) {
    const Routine &r = *f.routine;
    bool skipBreak = false;
    for (size_t i = 0; i < r.body.size(); ++i) {
        f.line = r.body[i].first;
        const std::string &text = r.body[i].second;
        const bool stops = canStop(ctx);
        if (stops && !skipBreak && shouldBreak(ctx, r.file, f.line))
            waitAtStop(ctx, f, f.line, 0);
        skipBreak = false;
        ctx.checkAbort();
        std::string expr;
        try {
            if (isReturnLine(text, expr))
                return expr.empty() ? Val() : ownValue(evalExpression(ctx, expr));
            runStatement(&ctx, text);
        } catch (const RoutineError &) {
            throw;
        } catch (const SyntaxError &e) {
            routineFailed(ctx, f, "syntax error: " + e.message);
        } catch (const KovError &e) {
            routineFailed(ctx, f, e.message);
        }
        if (f.stopHere) {
            f.stopHere = false;
            if (stops) {
                // stops before the next line, or at the end line
                f.line = i + 1 < r.body.size() ? r.body[i + 1].first : r.endLine;
                waitAtStop(ctx, f, f.line, 0);
                skipBreak = true;
            }
        }
        ctx.unlocked([] {});
    }
    return Val();
}

// Pops the innermost frame when a call ends, also by an exception.
struct FramePush {
    Session &s;
    FramePush(Session &session, CallFrame *f) : s(session) { s.calls.push_back(f); }
    ~FramePush() { s.calls.pop_back(); }
};

}  // namespace

CallFrame::~CallFrame() {
    for (auto &l : locals)
        ZEL_Delvar(&l->var);
}

bool isReturnLine(const std::string &line, std::string &expr) {
    const std::vector<Token> t = tokensOf(line);
    if (!isName(t, 0, "RETURN") || isPunct(t, 1, '=') || isPunct(t, 1, '.'))
        return false;
    expr = isEnd(t, 1) ? std::string() : line.substr(static_cast<size_t>(t[1].column - 1));
    return true;
}

namespace {

// Fills out line by line; throws at the first fault, out then holds the
// lines before it.
void layoutInto(const std::string &file, const std::vector<std::string> &lines,
                ProgramLayout &out) {
    out.mainStatement.assign(lines.size(), false);
    out.statement.assign(lines.size(), false);
    out.owner.assign(lines.size(), -1);
    std::shared_ptr<Routine> open;
    int openLine = 0;
    std::set<std::string> names;
    for (size_t i = 0; i < lines.size(); ++i) {
        const int lineNo = static_cast<int>(i) + 1;
        const int index = static_cast<int>(out.routines.size());
        out.owner[i] = open ? index : -1;
        if (!isCommandLine(lines[i]))
            continue;
        const std::vector<Token> t = tokensOf(lines[i]);
        if (isName(t, 0, "ROUTINE") && isName(t, 1)) {
            if (open)
                throw LayoutError{lineNo, {"routine " + open->name + " has no end", 1}};
            try {
                open = std::make_shared<Routine>(parseHeader(t));
            } catch (const SyntaxError &e) {
                throw LayoutError{lineNo, e};
            }
            if (!names.insert(open->name).second)
                throw LayoutError{lineNo,
                                  {"routine " + open->name + " defined twice", t[1].column}};
            open->file = file;
            openLine = lineNo;
            out.owner[i] = index;
            continue;
        }
        if (isName(t, 0, "END") && isEnd(t, 1)) {
            if (!open)
                throw LayoutError{lineNo, {"end without a routine", 1}};
            open->endLine = lineNo;
            out.routines.push_back(open);
            open.reset();
            continue;
        }
        out.statement[i] = true;
        if (open) {
            open->body.emplace_back(lineNo, lines[i]);
            continue;
        }
        std::string expr;
        if (isReturnLine(lines[i], expr))
            throw LayoutError{lineNo, {"return outside a routine", 1}};
        out.mainStatement[i] = true;
    }
    if (open)
        throw LayoutError{openLine, {"routine " + open->name + " has no end", 1}};
}

}  // namespace

ProgramLayout layoutProgram(const std::string &file, const std::vector<std::string> &lines) {
    ProgramLayout out;
    layoutInto(file, lines, out);
    return out;
}

LayoutCheck::LayoutCheck(const std::string &file, const std::vector<std::string> &lines)
    : error_{std::string(), 0} {
    try {
        layoutInto(file, lines, layout_);
    } catch (const LayoutError &e) {
        errorLine_ = e.line;
        error_ = e.error;
    }
}

void LayoutCheck::check(size_t i, const std::string &line) const {
    if (static_cast<int>(i) + 1 == errorLine_)
        throw error_;
    if (i >= layout_.statement.size() || !layout_.statement[i])
        return;
    std::string expr;
    if (isReturnLine(line, expr)) {
        if (!expr.empty())
            checkExpression(expr);
        return;
    }
    runStatement(nullptr, line);
}

std::shared_ptr<const Routine> findRoutine(Session &s, const std::string &name) {
    auto it = s.routines.find(name);
    return it == s.routines.end() ? nullptr : it->second;
}

void defineRoutines(Session &s, const ProgramLayout &layout) {
    for (const auto &r : layout.routines)
        s.routines[r->name] = r;
}

Val callRoutine(Ctx &ctx, const std::shared_ptr<const Routine> &r, std::vector<Arg> args) {
    Session &s = ctx.session();
    if (s.calls.size() >= static_cast<size_t>(kMaxCallDepth))
        throw KovError{"routine calls nest deeper than " + std::to_string(kMaxCallDepth) +
                       " levels: " + r->name};
    if (stackRunningLow())
        throw KovError{"routine calls and expressions nest too deeply: " + r->name};
    CallFrame frame;
    frame.routine = r;
    const bool atMain = !scopeFrame(s);
    const bool fromLoop = !atMain && !s.stopLevels.empty() && s.calls.size() == s.stopLevels.back();
    frame.fromProgram = !fromLoop && (atMain ? s.program.executing : s.calls.back()->fromProgram);
    for (const std::string &p : r->params) {
        frame.locals.push_back(std::make_unique<Local>());
        frame.locals.back()->name = p;
        frame.locals.back()->param = true;
    }
    size_t positional = 0;
    std::set<size_t> given;
    for (Arg &a : args) {
        size_t k = positional;
        if (a.keyword.empty()) {
            ++positional;
            if (k >= r->params.size())
                throw KovError{r->name + " takes " + std::to_string(r->params.size()) +
                               " arguments"};
        } else {
            k = 0;
            while (k < r->params.size() && r->params[k] != a.keyword)
                ++k;
            if (k == r->params.size())
                throw KovError{r->name + " has no parameter " + a.keyword};
        }
        if (!given.insert(k).second)
            throw KovError{"parameter " + r->params[k] + " of " + r->name + " given twice"};
        if (a.value.empty())
            throw KovError{"a procedure has no value"};
        ZelVariable *value = a.value.release();
        if (!value)
            throwCoreError("cannot pass an argument");
        ZEL_VarCopy(value, &frame.locals[k]->var);
    }
    FramePush push(s, &frame);
    return runBody(ctx, frame);
}

ZelVariable *scopeVariable(Ctx *ctx, const std::string &name, bool create) {
    if (CallFrame *frame = ctx ? scopeFrame(ctx->session()) : nullptr) {
        CallFrame &f = *frame;
        for (auto &l : f.locals)
            if (l->name == name)
                return &l->var;
        if (!create)
            return nullptr;
        f.locals.push_back(std::make_unique<Local>());
        f.locals.back()->name = name;
        return &f.locals.back()->var;
    }
    return ZEL_FindNamedVariableLevel(name.c_str(), create ? 1 : 0, 0);
}

std::string scopeVariableName(Ctx &ctx, ZelVariable *var) {
    if (CallFrame *f = scopeFrame(ctx.session())) {
        for (auto &l : f->locals)
            if (&l->var == var)
                return l->name;
        return std::string();
    }
    const char *name = ZEL_VarName(var);
    return name ? std::string(name) : std::string();
}

bool deleteScopeVariable(Ctx &ctx, const std::string &name) {
    CallFrame *f = scopeFrame(ctx.session());
    if (!f)
        return zelx_DeleteNamedVariable(name.c_str()) != 0;
    for (auto it = f->locals.begin(); it != f->locals.end(); ++it) {
        if ((*it)->name != name)
            continue;
        ZEL_Delvar(&(*it)->var);
        if (!(*it)->param)  // a parameter stays, undefined as when not given
            f->locals.erase(it);
        return true;
    }
    return false;
}

bool resumeRoutineStop(Ctx &ctx) {
    Session &s = ctx.session();
    if (!scopeFrame(s) || s.stopLevels.empty() || s.calls.size() != s.stopLevels.back())
        return false;
    s.resumeRequested = true;
    return true;
}

bool stopInRoutine(Ctx &ctx) {
    Session &s = ctx.session();
    if (!scopeFrame(s))
        return false;
    CallFrame &f = *s.calls.back();
    if (!s.stopLevels.empty() && s.calls.size() == s.stopLevels.back()) {
        // a command line while stopped: shows the stop again
        emitStop(ctx, f.routine->file, f.line, f.routine->name, 0);
        return true;
    }
    f.stopHere = true;
    return true;
}

}  // namespace kov

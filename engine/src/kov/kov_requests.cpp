// kov_requests.cpp - procedures that ask the front end and wait for its
// answer.  Each gives up the data lock while the client's callback runs
// (Ctx::unlocked), so a client thread that waits for the lock cannot block
// the answer; an abort requested meanwhile takes effect once it returns.
#include <cstring>

#include "kov_builtins.h"
#include "zel_core_internal.h"

namespace kov {

namespace {

// Reads one line through a line-input callback (member m).
template <class F>
Val readLine(Call &c, F Callbacks::*m) {
    c.accept(1);
    const std::string prompt = c.optPos(0) ? textArg(c, c.pos(0)) : std::string();
    Session &s = c.ctx.session();
    std::vector<char> buf(4096, '\0');
    c.ctx.unlocked(
        [&] { deliver(s, m, prompt.c_str(), buf.data(), static_cast<int>(buf.size())); });
    buf.back() = '\0';
    return Val::own(ZEL_StrToSTRING(buf.data()));
}

}  // namespace

Val builtinInput(Call &c) {
    return readLine(c, &Callbacks::readIOLine);
}
Val builtinInputProgram(Call &c) {
    return readLine(c, &Callbacks::readProgramLine);
}

// key(wait): one key as text ("" when none).
Val builtinKey(Call &c) {
    c.accept(1);
    const int wait = c.optPos(0) ? (truthOf(c.pos(0)) ? 1 : 0) : 1;
    Session &s = c.ctx.session();
    char buf[256];
    std::memset(buf, 0, sizeof buf);
    c.ctx.unlocked([&] { deliver(s, &Callbacks::getKbrd, wait, 0, buf); });
    buf[sizeof buf - 1] = '\0';
    return Val::own(ZEL_StrToSTRING(buf));
}

// ask('id', a, b): the front end's integer answer (0 without a client).
Val builtinAsk(Call &c) {
    c.accept(3);
    const std::string id = textArg(c, c.pos(0));
    Val undefined1 = Val::own(ZEL_Gettmp()), undefined2 = Val::own(ZEL_Gettmp());
    ZelVariable *a = c.optPos(1) ? c.optPos(1) : undefined1.get();
    ZelVariable *b = c.optPos(2) ? c.optPos(2) : undefined2.get();
    Session &s = c.ctx.session();
    int64_t answer = 0;
    c.ctx.unlocked([&] {
        ZELNotifyCallback fn = s.callbacks().zelNotify;
        if (fn && !s.silenced.load())
            answer = fn(s.id, id.c_str(), a, b);
    });
    return makeInt64(answer);
}

Val builtinRaiseWindow(Call &c) {
    c.accept(0);
    Session &s = c.ctx.session();
    c.ctx.unlocked([&] {
        SetForegroundWindowCallback fn = s.callbacks().setForegroundWindow;
        if (fn && !s.silenced.load())
            fn(s.id);
    });
    return Val();
}

// reset: once confirmed (or with no client to ask), every variable and heap
// value goes.
Val builtinReset(Call &c) {
    c.accept(0);
    Session &s = c.ctx.session();
    int confirmed = 1;
    c.ctx.unlocked([&] {
        ResetSessionConfirmCallback fn = s.callbacks().resetSessionConfirm;
        if (fn && !s.silenced.load())
            confirmed = fn(s.id);
    });
    if (!confirmed)
        return Val();
    zelx_ResetAll();
    s.program = ProgramRun();
    c.ctx.varsChanged = true;
    Session *sp = &s;
    c.ctx.emit([sp] { deliver(*sp, &Callbacks::resetSessionDone); });
    return Val();
}

}  // namespace kov

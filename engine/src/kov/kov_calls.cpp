// kov_calls.cpp - routine and method calls by name from a client thread.
//
// Threads.  A call runs on the calling thread.  KOV_CallBegin takes the
// session's data lock and KOV_CallEnd gives it back; the call itself takes
// it as well (recursively), so a call without the bracket (within an engine
// process) still sees no command half done.  The argument temporaries that
// KOV_CreateArg took over and the results handed out are kept in
// thread-local lists and released at KOV_CallEnd.  Output and other events
// of a call go to the session's client once the calling thread holds the
// data lock no more: at the end of the call, or at KOV_CallEnd.
#include <zel/zel_kov.h>

#include <atomic>
#include <cctype>

#include "kov_builtins.h"
#include "kov_context.h"
#include "kov_routines.h"
#include "kov_session.h"
#include "zel_core_internal.h"

using namespace kov;

namespace {

thread_local std::vector<ZelVariable *> tlArgs;
thread_local std::vector<ZelVariable *> tlResults;
thread_local std::vector<std::function<void()>> tlDeferred;
thread_local int tlBracketDepth = 0;
thread_local std::shared_ptr<Session> tlBracketSession;
std::atomic<int> gNotify{0};

std::string upper(const char *s) {
    std::string out = s ? s : "";
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Arguments of a call, borrowed from the client's records.
std::vector<Arg> borrowArgs(int argc, const ZelCallArgument *args) {
    std::vector<Arg> out;
    for (int i = 0; args && i < argc; ++i) {
        if (!args[i].value)
            throw KovError{"argument " + std::to_string(i + 1) + " has no value"};
        out.push_back(Arg{args[i].keyword ? upper(args[i].keyword) : std::string(),
                          Val::borrow(args[i].value)});
    }
    return out;
}

// Runs body in a call context; events go to the client (now or at
// KOV_CallEnd).  Returns 0, or -1 when the body failed.
template <class Body>
int runCall(const std::shared_ptr<Session> &sp, ZelVariable **result, Body body) {
    Session &s = *sp;
    if (result)
        *result = nullptr;
    int rc = 0;
    bool ending = false;
    KovExit how;
    std::string failure;
    std::vector<std::function<void()>> events;
    {
        Ctx ctx(s);
        {
            DataLockGuard g(s.dataLock);
            try {
                Val r = body(ctx);
                if (!r.empty() && result) {
                    ZelVariable *out = r.owned() ? r.release() : r.get();
                    if (out->flags & ZEL_V_TEMPORARY)
                        tlResults.push_back(out);
                    *result = out;
                }
            } catch (const MethodRefused &e) {
                ctx.emitError(e.message);
                failure = e.reason.empty() ? e.message : e.reason;
                rc = -1;
            } catch (const KovError &e) {
                ctx.emitError(e.message);
                failure = e.message;
                rc = -1;
            } catch (const SyntaxError &e) {
                ctx.emitError(e.message);
                failure = e.message;
                rc = -1;
            } catch (const KovAbort &) {
                ctx.emitError("aborted");
                failure = "aborted";
                rc = -1;
            } catch (const KovExit &e) {
                how = e;
                ending = true;
            } catch (const std::exception &e) {
                failure = std::string("engine fault: ") + e.what();
                ctx.emitError(failure);
                rc = -1;
            }
        }
        events = ctx.take();
        if (ctx.varsChanged) {
            Session *raw = &s;
            events.push_back([raw] { deliver(*raw, &Callbacks::variablesChanged); });
        }
    }
    // within an engine process, a call's events reach the host's client
    // only while the caller has switched forwarding on
    if (KOV_GetClientID() == s.id && s.onEngineThread() && gNotify.load() == 0)
        events.clear();
    if (s.dataLock.heldByMe()) {
        // held events keep their session alive until KOV_CallEnd
        for (auto &e : events)
            tlDeferred.push_back([sp, event = std::move(e)] { event(); });
    } else {
        for (auto &e : events)
            e();
    }
    setThreadError(failure);
    if (ending)
        endInterpreter(s, how);
    return rc;
}

}  // namespace

void KOV_CallBegin(ClientId id) try {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return;
    sp->dataLock.lock(true);
    if (tlBracketDepth++ == 0)
        tlBracketSession = sp;
} catch (...) {
    caughtFault();
}

void KOV_CallEnd(ClientId id) try {
    for (ZelVariable *v : tlArgs)
        ZEL_Deltmp(v);
    tlArgs.clear();
    for (ZelVariable *v : tlResults)
        ZEL_Deltmp(v);
    tlResults.clear();
    std::shared_ptr<Session> sp = findSession(id);
    if (tlBracketDepth > 0) {
        std::shared_ptr<Session> held = tlBracketSession;
        if (--tlBracketDepth == 0)
            tlBracketSession.reset();
        if (held)
            held->dataLock.unlock();
    }
    if (tlBracketDepth == 0 && !(sp && sp->dataLock.heldByMe())) {
        std::vector<std::function<void()>> events;
        events.swap(tlDeferred);
        for (auto &e : events)
            e();
    }
} catch (...) {
    caughtFault();
}

ZelCallArgument KOV_CreateArg(char *keyword, ZelVariable *value) {
    try {
        if (value && (value->flags & ZEL_V_TEMPORARY))
            tlArgs.push_back(value);
    } catch (...) {
        // no room to keep it until KOV_CallEnd: released now, and the call
        // fails for an argument without a value
        caughtFault();
        ZEL_Deltmp(value);
        value = nullptr;
    }
    ZelCallArgument a;
    a.keyword = keyword;
    a.value = value;
    return a;
}

int KOV_CallRoutine(ClientId id, const char *name, int argc, ZelCallArgument *args,
                    ZelVariable **result) try {
    if (result)
        *result = nullptr;
    setThreadError("");
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp || !name)
        return -1;
    return runCall(sp, result, [&](Ctx &ctx) {
        const std::string routine = upper(name);
        if (std::shared_ptr<const Routine> r = findRoutine(ctx.session(), routine)) {
            ctx.keepsLock = true;
            return callRoutine(ctx, r, borrowArgs(argc, args));
        }
        const Builtin *b = findBuiltin(routine);
        if (!b)
            throw KovError{"unknown function " + routine};
        Call call{ctx, routine, borrowArgs(argc, args)};
        return b->fn(call);
    });
} catch (...) {
    return caughtFault<int>(-1);
}

int KOV_CallMethod(ClientId id, HVID object, const char *name, int argc, ZelCallArgument *args,
                   ZelVariable **result) try {
    if (result)
        *result = nullptr;
    setThreadError("");
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp || !name)
        return -1;
    return runCall(sp, result, [&](Ctx &) {
        std::vector<Arg> a = borrowArgs(argc, args);
        return callObjectMethod(object, name, a);
    });
} catch (...) {
    return caughtFault<int>(-1);
}

void KOV_SetZELNotify(int on) {
    gNotify.store(on ? 1 : 0);
}

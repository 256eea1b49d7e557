// kov_api.cpp - the exported session, command and data operations of
// libzel_kov.
//
// Threads: every operation may come from any thread.  KOV_ExecuteString
// made on the session's engine thread runs the command at once, nested;
// from any other thread it queues the line and, for a client without a
// command-finished callback, waits until it has run.
#include <zel/zel_kov.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "kov_host.h"
#include "kov_program.h"
#include "kov_session.h"
#include "kov_state.h"
#include "zel_core_internal.h"

using namespace kov;

namespace {

// Holds the session id that KOV_GetClientID reports; -1 means none. zelk_SetHostClient sets it,
// and KOV_Stop resets it to -1 when it stops that same session.
std::atomic<ClientId> gHostClient{-1};

// The undefined variable handed out for an unknown session.
ZelVariable *orphanUndefined() {
    // The lambda runs once, on the first call, and every later caller gets the same record.
    // Clearing ZEL_V_TEMPORARY marks it as engine-owned, so callers of KOV_GetVar must not release
    // it. If ZEL_Gettmp returns NULL, the result stays NULL for good.
    static ZelVariable *v = [] {
        ZelVariable *u = ZEL_Gettmp();
        if (u)
            u->flags &= static_cast<uint8_t>(~ZEL_V_TEMPORARY);
        return u;
    }();
    return v;
}

}  // namespace

// ---- engine process ----

extern "C" ZEL_EXPORT void zelk_SetHostClient(ClientId id) {
    gHostClient.store(id);
}

// Runs fn on the session's engine thread and returns only after it has run. A call made on that
// thread runs fn at once; any other thread queues a job and blocks on its completion. While the
// job runs, hostScripts counts it. KOV_ExecuteString and KOV_Stop read that count to avoid waiting
// on an engine thread that is busy inside the script.
extern "C" ZEL_EXPORT int zelk_RunOnEngineThread(ClientId id, void (*fn)(void *), void *arg) try {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp || !fn)
        return -1;
    if (sp->onEngineThread()) {
        fn(arg);
        return 0;
    }
    auto done = std::make_shared<Completion>();
    Job job;
    Session *s = sp.get();  // the engine thread keeps it alive while the job runs
    job.task = [fn, arg, s] {
        struct InScript {
            std::atomic<int> &depth;
            ~InScript() { --depth; }
        } inScript{s->hostScripts};
        ++s->hostScripts;
        fn(arg);
    };
    job.done = done;
    // If the job cannot be queued, the call fails here and never waits.
    if (!enqueue(*sp, std::move(job)))
        return -1;
    // Returns 0 once the completion is finished. That also happens when KOV_Stop finishes jobs the
    // engine never took, so 0 does not prove that fn ran.
    done->wait();
    return 0;
} catch (...) {
    return caughtFault<int>(-1);
}

// ---- sessions ----

ClientId KOV_Create(RegistrationCallback reg, int argc, char **argv) {
    // Null entries of argv become empty texts. Any exception while building or registering the
    // session returns -1 before reg is called. reg runs only after addSession, so the id it
    // receives can already be found.
    ClientId id = -1;
    try {
        auto s = std::make_shared<Session>();
        for (int i = 0; argv && i < argc; ++i)
            s->args.push_back(argv[i] ? argv[i] : "");
        id = addSession(s);
    } catch (const std::exception &) {
        return -1;
    }
    if (reg)
        reg(id);
    return id;
}

ClientId KOV_GetClientID(void) {
    return gHostClient.load();
}

// Formats with vasprintf and appends the text to a NULL-ended argv that grows with realloc.
// Example: argc 0 and argv NULL give a two-slot array {text, NULL} and argc 1. On any failure,
// argc and argv are left as they were.
int KOV_AddArg(int *argc, char ***argv, const char *format, ...) {
    if (!argc || !argv || !format || *argc < 0)
        return -1;
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    const int n = vasprintf(&text, format, ap);
    va_end(ap);
    if (n < 0)
        return -1;
    // The new size is two slots beyond the old count: one for the new text and one for the closing
    // NULL.
    char **grown =
        static_cast<char **>(std::realloc(*argv, sizeof(char *) * static_cast<size_t>(*argc + 2)));
    if (!grown) {
        std::free(text);
        return -1;
    }
    grown[*argc] = text;
    grown[*argc + 1] = nullptr;
    *argv = grown;
    ++*argc;
    return 0;
}

// Frees each of the argc texts and then the array, matching what KOV_AddArg allocates.
void KOV_FreeArgs(int argc, char **argv) {
    if (!argv)
        return;
    for (int i = 0; i < argc; ++i)
        std::free(argv[i]);
    std::free(argv);
}

// Starts the engine thread at most once; a second call finds started set and returns -1. If the
// thread cannot be created, the session is marked ended. The client then gets exitDone with -1,
// sent after qMutex is released.
int KOV_StartThreaded(ClientId id) try {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return -1;
    {
        std::lock_guard<std::mutex> g(sp->qMutex);
        if (sp->started)
            return -1;
        try {
            sp->thread = std::thread(engineMain, sp);
            sp->threadId = sp->thread.get_id();
            sp->started = true;
            return 0;
        } catch (const std::system_error &) {
            sp->ended = true;
        }
    }
    // no thread: the client learns that the interpreter is over
    deliver(*sp, &Callbacks::exitDone, -1);
    return -1;
} catch (...) {
    return caughtFault<int>(-1);
}

// Takes the session out of the registry first, so later calls with this id fail. It then sets the
// abort and silence flags, and empties the queue under qMutex while setting stopRequested. Finally
// it wakes the engine thread and either joins it or lets it end on its own.
int KOV_Stop(ClientId id) try {
    std::shared_ptr<Session> sp = removeSession(id);
    if (!sp)
        return -1;
    Session &s = *sp;
    s.silenced.store(true);
    s.abortRequested.store(true);
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> g(s.qMutex);
        s.stopRequested = true;
        left.swap(s.queue);
    }
    s.qCv.notify_all();
    // Each job that was queued but never taken has its completion finished here. Otherwise a
    // thread blocked in KOV_ExecuteString or zelk_RunOnEngineThread would wait forever.
    for (Job &j : left)
        if (j.done)
            j.done->finish();
    if (s.thread.joinable()) {
        // the engine thread ends after the host's script, which may wait for
        // this very thread: it is left to end by itself then
        if (s.thread.get_id() == std::this_thread::get_id() || s.hostScripts.load() > 0) {
            s.thread.detach();
        } else {
            // a caller that still holds the data lock would wait forever
            // for a command that waits for the lock
            s.dataLock.releaseAll();
            s.thread.join();
        }
    }
    // Only resets the host id when it names the session being stopped.
    if (gHostClient.load() == id)
        gHostClient.store(-1);
    return 0;
} catch (...) {
    return caughtFault<int>(-1);
}

// ---- commands ----

int KOV_ExecuteString(ClientId id, const char *command, int flags) try {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp || !command)
        return -1;
    // The thread's error text is cleared first. Otherwise a stale text from an earlier command
    // would be read after this one.
    setThreadError("");
    // Calling runCommand directly on the engine thread nests the command inside the one already
    // running; queuing it would deadlock. With a host script running, the client thread runs the
    // command itself through runClientCommand.
    if (sp->onEngineThread() || sp->hostScripts.load() > 0) {
        // nested on the engine thread, or on a client thread while the
        // engine thread runs the host's script and would never take the job
        std::string error;
        const int status = sp->onEngineThread() ? runCommand(*sp, command, flags, &error)
                                                : runClientCommand(*sp, command, flags, &error);
        setThreadError(error);
        return status;
    }
    // A client with a commandFinished callback learns the outcome from that callback. Only a
    // client without one blocks for the result.
    const bool waits = sp->callbacks().commandFinished == nullptr;
    // waiting while holding the data lock could never end: the command
    // needs the lock to run
    if (waits && sp->dataLock.heldByMe())
        return -1;
    Job job;
    // Copying the command text is the one step that can fail with bad_alloc before the job exists,
    // so it is handled here and returns -1.
    try {
        job.command = command;
    } catch (const std::bad_alloc &) {
        return -1;
    }
    job.flags = flags;
    if (waits)
        job.done = std::make_shared<Completion>();
    std::shared_ptr<Completion> done = job.done;
    if (!enqueue(*sp, std::move(job)))
        return -1;
    // Without a completion the call returns 0 as soon as the line is queued; the command's status
    // is not known yet.
    if (!done)
        return 0;
    // Status and error are read from the completion after the wait. The error is copied into this
    // thread's error text for KOV_GetErrorText.
    done->wait();
    setThreadError(done->error);
    return done->status;
} catch (...) {
    return caughtFault<int>(-1);
}

// Returns the text stored for the calling thread, so each client thread sees only the errors of
// its own calls.
const char *KOV_GetErrorText(void) {
    return threadError();
}

// Zero or negative sizes are stored as 0.
int KOV_SetTTYSize(ClientId id, int lines, int columns) {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return -1;
    sp->ttyLines.store(lines > 0 ? lines : 0);
    sp->ttyColumns.store(columns > 0 ? columns : 0);
    return 0;
}

// Only raises the flag; the running command sees it later, and this call does not wait for that.
int KOV_RequestAbort(ClientId id) {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return -1;
    sp->abortRequested.store(true);
    return 0;
}

// Counts only jobs still waiting in the queue; it returns 1 for empty, 0 for not empty and -1 for
// an unknown session.
int KOV_IsQueueEmpty(ClientId id) {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return -1;
    std::lock_guard<std::mutex> g(sp->qMutex);
    return sp->queue.empty() ? 1 : 0;
}

// A missing info or file name returns 0 without queuing anything, while an unknown session returns
// -1.
int KOV_UpdateBreakpoint(ClientId id, int action, const ZelBreakpointInfo *info) {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return -1;
    if (!info || !info->file)
        return 0;
    return queueBreakpointChange(sp, action, *info);
}

// ---- data ----

ZelVariable *KOV_GetVar(ClientId id, const char *name) {
    // Never returns NULL while the fallback exists. With no session, empty input or no match, the
    // result is the session's undefinedVar, or the shared orphan for an unknown id. A name
    // starting with '@' goes straight to the system variables. Any other name looks first at the
    // main level's named variables, then at the system variables. The returned record is
    // engine-owned.
    std::shared_ptr<Session> sp = findSession(id);
    ZelVariable *fallback = sp ? sp->undefinedVar : orphanUndefined();
    if (!sp || !name || !*name)
        return fallback;
    ZelVariable *v = nullptr;
    if (name[0] != '@')
        v = ZEL_FindNamedVariableLevel(name, 0, 0);
    if (!v)
        v = zelx_SysvarPeek(name);
    return v ? v : fallback;
}

ZelInterpreterState *KOV_ClientGetInterpreterState(ClientId id, void *state) {
    std::shared_ptr<Session> sp = findSession(id);
    return sp ? currentState(*sp, state) : nullptr;
}

// With wait nonzero the call blocks until the lock is free; with wait zero it returns -1 at once
// when the lock is taken.
int KOV_AtomicLock(ClientId id, int wait) try {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return -1;
    return sp->dataLock.lock(wait != 0) ? 0 : -1;
} catch (...) {
    return caughtFault<int>(-1);
}

// Does nothing for an unknown session.
void KOV_AtomicUnlock(ClientId id) try {
    std::shared_ptr<Session> sp = findSession(id);
    if (sp)
        sp->dataLock.unlock();
} catch (...) {
    caughtFault();
}

// ---- registrations ----

namespace {

// Stores one callback through a pointer to a member of Callbacks while holding cbMutex. Readers
// holding that lock never see a half-written slot. Passing NULL clears the slot.
template <class F>
int reg(ClientId id, F Callbacks::*m, F cb) try {
    std::shared_ptr<Session> sp = findSession(id);
    if (!sp)
        return -1;
    std::lock_guard<std::mutex> g(sp->cbMutex);
    sp->cb.*m = cb;
    return 0;
} catch (...) {
    return caughtFault<int>(-1);
}

}  // namespace

// Each function below fills one Callbacks slot through reg with the same return codes: 0, or -1
// for an unknown session.
int KOV_ToutPush(ClientId id, ToutCallback cb) {
    return reg(id, &Callbacks::tout, cb);
}
int KOV_RegServerReady(ClientId id, ServerReadyCallback cb) {
    return reg(id, &Callbacks::serverReady, cb);
}
int KOV_RegServerExit(ClientId id, ServerExitCallback cb) {
    return reg(id, &Callbacks::serverExit, cb);
}
int KOV_RegCommandStarted(ClientId id, CommandStartedCallback cb) {
    return reg(id, &Callbacks::commandStarted, cb);
}
int KOV_RegCommandFinished(ClientId id, CommandFinishedCallback cb) {
    return reg(id, &Callbacks::commandFinished, cb);
}
int KOV_RegInterpreterStopped(ClientId id, InterpreterStoppedCallback cb) {
    return reg(id, &Callbacks::interpreterStopped, cb);
}
int KOV_RegDebugSend(ClientId id, DebugSendCallback cb) {
    return reg(id, &Callbacks::debugSend, cb);
}
int KOV_RegShowBreakpoint(ClientId id, ShowBreakpointCallback cb) {
    return reg(id, &Callbacks::showBreakpoint, cb);
}
int KOV_RegBreakpointMoved(ClientId id, BreakpointMovedCallback cb) {
    return reg(id, &Callbacks::breakpointMoved, cb);
}
int KOV_RegZELNotify(ClientId id, ZELNotifyCallback cb) {
    return reg(id, &Callbacks::zelNotify, cb);
}
int KOV_RegOpenFile(ClientId id, OpenFileCallback cb) {
    return reg(id, &Callbacks::openFile, cb);
}
int KOV_RegCompilerOpenFile(ClientId id, CompilerOpenFileCallback cb) {
    return reg(id, &Callbacks::compilerOpenFile, cb);
}
int KOV_RegShowCompileErr(ClientId id, ShowCompileErrCallback cb) {
    return reg(id, &Callbacks::showCompileErr, cb);
}
int KOV_RegRuntimeError(ClientId id, RuntimeErrorCallback cb) {
    return reg(id, &Callbacks::runtimeError, cb);
}
int KOV_RegModalMsg(ClientId id, ModalMsgCallback cb) {
    return reg(id, &Callbacks::modalMsg, cb);
}
int KOV_RegSetForegroundWindow(ClientId id, SetForegroundWindowCallback cb) {
    return reg(id, &Callbacks::setForegroundWindow, cb);
}
int KOV_RegResetSessionConfirm(ClientId id, ResetSessionConfirmCallback cb) {
    return reg(id, &Callbacks::resetSessionConfirm, cb);
}
int KOV_RegResetSessionDone(ClientId id, ResetSessionDoneCallback cb) {
    return reg(id, &Callbacks::resetSessionDone, cb);
}
int KOV_RegVariablesChanged(ClientId id, VariablesChangedCallback cb) {
    return reg(id, &Callbacks::variablesChanged, cb);
}
int KOV_RegDelvar(ClientId id, DelvarCallback cb) {
    return reg(id, &Callbacks::delvar, cb);
}
int KOV_RegPathChange(ClientId id, PathChangeCallback cb) {
    return reg(id, &Callbacks::pathChange, cb);
}
int KOV_RegPromptChange(ClientId id, PromptChangeCallback cb) {
    return reg(id, &Callbacks::promptChange, cb);
}
int KOV_RegWorkingDirChange(ClientId id, WorkingDirChangeCallback cb) {
    return reg(id, &Callbacks::workingDirChange, cb);
}
int KOV_RegGetKbrd(ClientId id, GetKbrdCallback cb) {
    return reg(id, &Callbacks::getKbrd, cb);
}
int KOV_RegReadProgramLine(ClientId id, ReadProgramLineCallback cb) {
    return reg(id, &Callbacks::readProgramLine, cb);
}
int KOV_RegReadIOLine(ClientId id, ReadIOLineCallback cb) {
    return reg(id, &Callbacks::readIOLine, cb);
}
int KOV_RegHelpTopic(ClientId id, HelpTopicCallback cb) {
    return reg(id, &Callbacks::helpTopic, cb);
}
int KOV_RegDeathHint(ClientId id, DeathHintCallback cb) {
    return reg(id, &Callbacks::deathHint, cb);
}
int KOV_RegExitDone(ClientId id, ExitDoneCallback cb) {
    return reg(id, &Callbacks::exitDone, cb);
}

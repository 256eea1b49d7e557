// kov_session.cpp - the session registry, the engine thread's loop and the
// run of one command line.
//
// Threads.  One engine thread per started session runs engineMain: it
// raises server ready, then takes jobs from the queue in order and runs
// each (a command line, or a task such as a breakpoint change or the
// host's script), until exit, crash or KOV_Stop.  Any thread may queue.
// A command holds the data lock while its statement runs; its events are
// held back and delivered after the lock is released, in the order
// command started, the command's own events, variables changed, command
// finished, and then, for exit or crash, the end of the session.
#include "kov_session.h"

#include <cstdio>
#include <map>
#include <new>

#include "kov_context.h"
#include "kov_interp.h"
#include "kov_routines.h"
#include "kov_state.h"
#include "zel_core_internal.h"

namespace kov {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<ClientId, std::shared_ptr<Session>> sessions;
    ClientId nextId = 1;
};

// Never destroyed: engine threads may outlive static destruction.
Registry &registry() {
    static Registry *r = new Registry;
    return *r;
}

}  // namespace

// Raises the end of the interpreter: exit done then server exit, or
// death hint then exit done (-1) after a crash.
void endInterpreter(Session &s, const KovExit &how) {
    s.end.store(how.crash ? EndKind::Crash : EndKind::Exit);
    if (how.crash) {
        deliver(s, &Callbacks::deathHint);
        deliver(s, &Callbacks::exitDone, -1);
        return;
    }
    deliver(s, &Callbacks::exitDone, how.code);
    deliver(s, &Callbacks::serverExit);
}

void Completion::finish() {
    std::lock_guard<std::mutex> g(mutex);
    done = true;
    cv.notify_all();
}

void Completion::wait() {
    std::unique_lock<std::mutex> g(mutex);
    cv.wait(g, [this] { return done; });
}

Session::Session() : debug(newDebugView()) {
    undefinedVar = ZEL_Gettmp();
    if (undefinedVar)
        undefinedVar->flags &= static_cast<uint8_t>(~ZEL_V_TEMPORARY);
    setDefaultPreferences(*this);
}

Session::~Session() {
    if (thread.joinable())
        thread.detach();
    for (char *p : prefsOut)
        std::free(p);
    if (undefinedVar) {
        undefinedVar->flags |= ZEL_V_TEMPORARY;
        ZEL_Deltmp(undefinedVar);
    }
}

Callbacks Session::callbacks() const {
    std::lock_guard<std::mutex> g(cbMutex);
    return cb;
}

bool Session::onEngineThread() {
    std::lock_guard<std::mutex> g(qMutex);
    return started && threadId == std::this_thread::get_id();
}

std::shared_ptr<Session> findSession(ClientId id) {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.sessions.find(id);
    return it == r.sessions.end() ? nullptr : it->second;
}

ClientId addSession(std::shared_ptr<Session> session) {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    const ClientId id = r.nextId++;
    session->id = id;
    r.sessions[id] = std::move(session);
    return id;
}

std::shared_ptr<Session> removeSession(ClientId id) {
    Registry &r = registry();
    std::lock_guard<std::mutex> g(r.mutex);
    auto it = r.sessions.find(id);
    if (it == r.sessions.end())
        return nullptr;
    std::shared_ptr<Session> s = std::move(it->second);
    r.sessions.erase(it);
    return s;
}

// Queues a job; false (job dropped) once the loop has ended.
bool enqueue(Session &s, Job job) {
    {
        std::lock_guard<std::mutex> g(s.qMutex);
        if (s.ended || s.stopRequested)
            return false;
        s.queue.push_back(std::move(job));
    }
    s.qCv.notify_all();
    return true;
}

// The engine thread: ready, then one job after another.
void engineMain(std::shared_ptr<Session> sp) {
    Session &s = *sp;
    { std::lock_guard<std::mutex> g(s.qMutex); /* the starter has set threadId */ }
    // The thread's output state is had now, while memory is there: its
    // first use registers a destructor, and a registration that finds no
    // memory ends the process (glibc), e.g. at an "exit" sent when memory
    // has run out.
    zelx_SetThreadOutput(nullptr, nullptr);
    deliver(s, &Callbacks::serverReady);
    Job job;
    while (takeJob(s, job)) {
        runJob(s, job);
        finishCommand(s);
        if (s.end.load() != EndKind::None)
            break;
    }
    std::deque<Job> left;
    {
        std::lock_guard<std::mutex> g(s.qMutex);
        s.ended = true;
        left.swap(s.queue);
    }
    for (Job &j : left)
        if (j.done)
            j.done->finish();
}

bool takeJob(Session &s, Job &job) {
    std::unique_lock<std::mutex> g(s.qMutex);
    s.qCv.wait(g, [&s] { return s.stopRequested || !s.queue.empty(); });
    if (s.stopRequested)
        return false;
    job = std::move(s.queue.front());
    s.queue.pop_front();
    return true;
}

void finishCommand(Session &s) {
    if (s.commandDone)
        s.commandDone->finish();
    s.commandDone.reset();
}

void runJob(Session &s, Job &job) {
    s.commandDone = job.done;
    if (job.done)
        job.done->status = 0; /* it runs; a stop may end it for the client early */
    if (job.task) {
        struct InTask {
            int &depth;
            ~InTask() { --depth; }
        } inTask{++s.taskDepth};
        job.task();
    } else {
        // The waiting client learns the outcome from whichever completion
        // ends this command now: its own, unless a stop inside it has
        // finished that already (a resume's then takes over).
        std::string error;
        const int status = runCommand(s, job.command, job.flags, &error);
        if (s.commandDone) {
            s.commandDone->status = status;
            s.commandDone->error = std::move(error);
        }
    }
}

namespace {

const std::string kExitLine = "exit";
// Short enough to be kept without a heap block, so that it can be said
// when memory has run out.
const char kNoMemory[] = "no memory left";

// The body of runCommand and runClientCommand; onEngine: the engine
// thread's command, counted in its command depth.
int runCommandOn(Session &s, const std::string &text, int flags, std::string *error,
                 bool onEngine) {
    if (s.end.load() != EndKind::None)
        return -1;
    const bool outermost = s.commandDepth.load() == 0;
    if (onEngine)
        ++s.commandDepth;
    const std::string &line = (flags & 4) ? kExitLine : text;
    if (outermost)
        s.abortRequested.store(false);
    if (!(flags & 2)) {
        try {
            addHistory(s, line);
        } catch (const std::bad_alloc &) {
            // the command still runs; only its history entry is lost
        }
    }
    deliver(s, &Callbacks::commandStarted);
    KovExit how;
    bool ending = false;
    bool changed = false;
    std::string failure;
    bool failed = true;
    {
        Ctx ctx(s);
        {
            DataLockGuard g(s.dataLock);
            // The outer try: reporting a failure allocates too, and memory
            // that runs out there must end the command, not the process.
            try {
                try {
                    runStatement(&ctx, line);
                    failed = false;
                } catch (const SyntaxError &e) {
                    failure =
                        "syntax error at character " + std::to_string(e.column) + ": " + e.message;
                    ctx.reportError(failure);
                } catch (const KovError &e) {
                    failure = e.message;
                    ctx.reportError(failure);
                } catch (const KovAbort &) {
                    failure = "aborted";
                    ctx.emitError(failure);
                } catch (const KovExit &e) {
                    how = e;
                    ending = true;
                    failed = false;
                } catch (const KovUnwind &) {
                    // reported already, at the stop it comes from
                } catch (const std::bad_alloc &) {
                    failure = kNoMemory;
                    ctx.reportError(failure);
                } catch (const std::exception &e) {
                    failure = std::string("engine fault: ") + e.what();
                    ctx.reportError(failure);
                }
            } catch (const std::bad_alloc &) {
                failure.clear();  // no room even to say so
            }
        }
        if (onEngine)
            --s.commandDepth;
        ctx.flush();
        changed = ctx.varsChanged;
    }
    // a resume of a stop inside a routine ends with the stopped command;
    // a session that ended while stopped has reported this command's end
    if ((onEngine && s.resumeRequested) || (s.end.load() != EndKind::None && !ending))
        return 0;
    if (changed)
        deliver(s, &Callbacks::variablesChanged);
    deliver(s, &Callbacks::commandFinished);
    if (ending)
        endInterpreter(s, how);
    if (error)
        *error = failure;
    return failed ? 1 : 0;
}

}  // namespace

// Runs one command line on the calling thread (the engine thread).
int runCommand(Session &s, const std::string &text, int flags, std::string *error) {
    return runCommandOn(s, text, flags, error, true);
}

int runClientCommand(Session &s, const std::string &text, int flags, std::string *error) {
    return runCommandOn(s, text, flags, error, false);
}

namespace {
thread_local std::string tlError;
}

void setThreadError(const std::string &message) {
    tlError = message;
}

const char *threadError() {
    return tlError.c_str();
}

void reportFault(const char *reason) noexcept {
    try {
        tlError = reason;
    } catch (...) {
        tlError.clear();  // no room even for the reason
    }
}

}  // namespace kov

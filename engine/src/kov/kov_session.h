// kov_session.h - one engine session: its client's callbacks, its command
// queue and thread, its data lock, and what its commands leave behind
// (program run, breakpoints, history, preferences, debugger view).
//
// Threads.  Registrations, queue operations, history and preferences may
// come from any thread and are guarded by their own mutexes.  The
// interpreter state (program run, breakpoints, compiled files, exit) is
// touched only while the data lock is held.
#ifndef KOV_SESSION_H
#define KOV_SESSION_H

#include <zel/zel_kov.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kov_lock.h"
#include "zel_core_internal.h"

namespace kov {

// Every callback a client can register; null when not registered.
struct Callbacks {
    ToutCallback tout;
    ServerReadyCallback serverReady;
    ServerExitCallback serverExit;
    ExitDoneCallback exitDone;
    CommandStartedCallback commandStarted;
    CommandFinishedCallback commandFinished;
    InterpreterStoppedCallback interpreterStopped;
    DebugSendCallback debugSend;
    ShowBreakpointCallback showBreakpoint;
    BreakpointMovedCallback breakpointMoved;
    ZELNotifyCallback zelNotify;
    OpenFileCallback openFile;
    CompilerOpenFileCallback compilerOpenFile;
    ShowCompileErrCallback showCompileErr;
    RuntimeErrorCallback runtimeError;
    ModalMsgCallback modalMsg;
    SetForegroundWindowCallback setForegroundWindow;
    ResetSessionConfirmCallback resetSessionConfirm;
    ResetSessionDoneCallback resetSessionDone;
    VariablesChangedCallback variablesChanged;
    DelvarCallback delvar;
    PathChangeCallback pathChange;
    PromptChangeCallback promptChange;
    WorkingDirChangeCallback workingDirChange;
    GetKbrdCallback getKbrd;
    ReadProgramLineCallback readProgramLine;
    ReadIOLineCallback readIOLine;
    HelpTopicCallback helpTopic;
    DeathHintCallback deathHint;
};

// Signalled once a queued job has run (or will never run).  A command job
// leaves its result (runCommand's) and the message of its failure here for
// the client thread that waits.
struct Completion {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int status = -1; /* stays -1 when the job never ran */
    std::string error;
    void finish();
    void wait();
};

// One entry of the command queue: a command line, or a task (the host's
// script) to run on the engine's thread.
struct Job {
    std::string command;
    int flags = 0;
    std::function<void()> task;
    std::shared_ptr<Completion> done;
};

struct Breakpoint {
    std::string file;
    int line = 0;
    bool hasCondition = false;
    std::string condition;
    bool once = false;
    bool enabled = true;
    bool onRecompile = false;
    int after = 1;
    int hits = 0;
    std::string routine; /* routine holding the line; "" at the main level */
};

// A program file being run line by line, possibly stopped.
struct ProgramRun {
    bool active = false;
    std::string file;
    std::vector<std::string> lines;
    std::vector<bool> runs;     /* per line: a statement of the main level */
    size_t next = 0;            /* index of the next line to run */
    bool skipBreakOnce = false; /* resume runs the stopped line first */
    bool executing = false;     /* a line of it is running */
    bool stopHere = false;      /* stop was called by the running line */
};

// How the interpreter loop ends.
enum class EndKind { None, Exit, Crash };

struct DebugView; /* kov_state.cpp */
struct Routine;   /* kov_routines.h */
struct CallFrame;

// The command history: its last kHistoryMax lines, oldest first (guarded by
// the session's infoMutex).  What KOV_GetRecallHistory hands out is a range
// of the pointer array that later lines never move or overwrite, and its
// lines live until the next request; so a request costs the same however
// long the history, and the client pays only for the entries it reads.
class History {
public:
    static constexpr size_t kHistoryMax = 1000;
    History();
    ~History();
    History(const History &) = delete;
    History &operator=(const History &) = delete;
    // Appends a copy of line, dropping the oldest past kHistoryMax.
    void add(const std::string &line);
    // The lines, oldest first, valid until the next call; *count of them.
    char **handOut(int *count);

private:
    static constexpr size_t kSlots = 2 * kHistoryMax;
    void dropOldest();
    std::unique_ptr<char *[]> slots_;  // kSlots + 1: a NULL follows the last line
    size_t begin_ = 0, end_ = 0;       // the lines in slots_
    uint64_t beginSeq_ = 0;            // sequence number of slots_[begin_]
    // the last hand-out: its array, the sequence numbers it covers, and,
    // kept for it until the next one, its array once replaced and its lines
    // once dropped
    char **outArray_ = nullptr;
    uint64_t outFrom_ = 0, outTo_ = 0;
    std::unique_ptr<char *[]> retired_;
    std::vector<char *> kept_;
};

struct Session {
    ClientId id = 0;
    std::vector<std::string> args;

    // callbacks
    mutable std::mutex cbMutex;
    Callbacks cb{};
    std::atomic<bool> silenced{false}; /* after KOV_Stop: no more events */

    // queue and thread
    std::mutex qMutex;
    std::condition_variable qCv;
    std::deque<Job> queue;
    bool started = false;
    bool ended = false;
    bool stopRequested = false;
    std::thread thread;
    std::thread::id threadId;

    std::atomic<bool> abortRequested{false};
    std::atomic<int> ttyLines{24};
    std::atomic<int> ttyColumns{80};
    DataLock dataLock;

    // interpreter state (data lock)
    ProgramRun program;
    std::vector<Breakpoint> breakpoints;
    std::set<std::string> compiled;
    std::atomic<EndKind> end{EndKind::None};
    // commands running on the engine thread; read by client threads
    std::atomic<int> commandDepth{0};

    // routines and the call stack (kov_routines.cpp; data lock)
    std::map<std::string, std::shared_ptr<const Routine>> routines;
    std::vector<CallFrame *> calls; /* innermost last */
    std::vector<size_t> stopLevels; /* engine thread: call depth of each stop that waits */
    bool resumeRequested = false;   /* engine thread: resume ran while stopped */
    size_t mainLevelCalls = 0;      /* calls under a running program's main level */
    int conditionDepth = 0;         /* breakpoint conditions being evaluated */
    int taskDepth = 0;              /* engine thread: tasks running (the host's script) */
    // the host's script runs on the engine thread (zelk_RunOnEngineThread):
    // the thread takes no job until it ends, so a client thread's command
    // runs on the client thread instead of waiting in the queue
    std::atomic<int> hostScripts{0};
    // engine thread: the completion of the job whose command the client
    // sees running (a resume takes over that of the stopped command)
    std::shared_ptr<Completion> commandDone;

    // history and preferences
    std::mutex infoMutex;
    History history;
    std::vector<std::pair<std::string, std::string>> prefs;
    std::vector<char *> prefsOut;

    // debugger view of the last state sent
    std::shared_ptr<DebugView> debug;

    // the variable that KOV_GetVar gives for a missing name
    ZelVariable *undefinedVar = nullptr;

    Session();
    ~Session();

    // A copy of the registered callbacks.
    Callbacks callbacks() const;
    // Whether the calling thread is this session's engine thread.
    bool onEngineThread();
};

// The live session of an id, null when the id is unknown.
std::shared_ptr<Session> findSession(ClientId id);
// Adds a new session; returns its id.
ClientId addSession(std::shared_ptr<Session> session);
// Forgets the id; returns the session it named (or null).
std::shared_ptr<Session> removeSession(ClientId id);

// Calls callback member m of the session's client with args, unless none is
// registered or the session was stopped.  Returns whether it was called.
template <class F, class... A>
bool deliver(Session &s, F Callbacks::*m, A... args) {
    F fn = s.callbacks().*m;
    if (!fn || s.silenced.load())
        return false;
    fn(s.id, args...);
    return true;
}

// Runs the session's interpreter loop (the engine thread's body).
void engineMain(std::shared_ptr<Session> session);
// Runs one command line now on the calling thread: 0 when it ran, 1 when it
// failed (its message in *error when error is not null), -1 after the
// session has ended its interpreter loop.
int runCommand(Session &s, const std::string &line, int flags, std::string *error = nullptr);
// Runs one command line now on a client thread while the engine thread
// runs the host's script.  Its statement holds the data lock, as every
// command's does, so it never runs beside a command of the engine thread;
// it is not counted in the engine thread's command depth, and no stop can
// hold it (stops hold the engine thread only).
int runClientCommand(Session &s, const std::string &line, int flags, std::string *error);

// The message of the last failed command or call of the calling thread
// (KOV_GetErrorText); "" clears it.
void setThreadError(const std::string &message);
const char *threadError();
// setThreadError for an entry point that failed by an exception; never
// throws.
void reportFault(const char *reason) noexcept;
// In the handler of an exported operation's function-try-block: the
// exception's reason for KOV_GetErrorText, and failed (see zelx::caught).
template <class R = int>
R caughtFault(R failed = R()) noexcept {
    return zelx::caught(reportFault, failed);
}
// Queues a job; false when the loop has ended.
bool enqueue(Session &s, Job job);
// Engine thread: waits for the next job; false when the session stops.
bool takeJob(Session &s, Job &job);
// Engine thread: runs a job; its completion becomes s.commandDone.
void runJob(Session &s, Job &job);
// Engine thread: the running command's waiting client, if any, learns that
// it has ended; s.commandDone is then empty.
void finishCommand(Session &s);
// Raises the end of the interpreter (exit or crash); the loop ends after
// the running job.
struct KovExit;
void endInterpreter(Session &s, const KovExit &how);

// History and preferences (kov_info.cpp).
void addHistory(Session &s, const std::string &command);
void setDefaultPreferences(Session &s);
// Value of a preference, "" when unset.
std::string preference(Session &s, const std::string &name);

}  // namespace kov

#endif

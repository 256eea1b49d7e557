// The stand-in engine session: registration, the command queue and the
// engine thread, the worker-thread queries.
//
// Threads.  The engine thread (started by KOV_StartThreaded) owns the queue's
// front: it takes one command at a time and raises that command's events
// through the server's callbacks, blocking inside a request callback until
// the client's reply is routed.  The fuzz target's thread queues commands
// (KOV_ExecuteString) and waits in drain().  Worker threads of the server
// call the query operations at any time.  gLock guards the queue, the
// history, the preferences and the counters; it is never held while a
// server callback runs, so the callbacks may take the output mutex freely.
//
// Command lines: the first word selects the event and the rest of the line
// is its text; unknown words print the whole line.  Engine identifiers (a
// deleted variable's name) are made of letters only, as the engine makes
// them; every other text is passed as given.
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zel/zel_kov.h>

#include "standin_engine.h"

namespace {

struct Handlers {
    ServerReadyCallback serverReady = nullptr;
    ServerExitCallback serverExit = nullptr;
    ExitDoneCallback exitDone = nullptr;
    ToutCallback tout = nullptr;
    CommandStartedCallback commandStarted = nullptr;
    CommandFinishedCallback commandFinished = nullptr;
    InterpreterStoppedCallback interpreterStopped = nullptr;
    DebugSendCallback debugSend = nullptr;
    ShowBreakpointCallback showBreakpoint = nullptr;
    BreakpointMovedCallback breakpointMoved = nullptr;
    ZELNotifyCallback zelNotify = nullptr;
    OpenFileCallback openFile = nullptr;
    CompilerOpenFileCallback compilerOpenFile = nullptr;
    ShowCompileErrCallback showCompileErr = nullptr;
    RuntimeErrorCallback runtimeError = nullptr;
    ModalMsgCallback modalMsg = nullptr;
    SetForegroundWindowCallback setForegroundWindow = nullptr;
    ResetSessionConfirmCallback resetSessionConfirm = nullptr;
    ResetSessionDoneCallback resetSessionDone = nullptr;
    VariablesChangedCallback variablesChanged = nullptr;
    DelvarCallback delvar = nullptr;
    PathChangeCallback pathChange = nullptr;
    PromptChangeCallback promptChange = nullptr;
    WorkingDirChangeCallback workingDirChange = nullptr;
    GetKbrdCallback getKbrd = nullptr;
    ReadProgramLineCallback readProgramLine = nullptr;
    ReadIOLineCallback readIOLine = nullptr;
    HelpTopicCallback helpTopic = nullptr;
    DeathHintCallback deathHint = nullptr;
};

constexpr ClientId kClient = 1;
Handlers h;
// Never destroyed: the engine thread still waits on them while the process
// exits, and a condition variable with a waiter cannot be destroyed.
std::mutex &gLock = *new std::mutex;
std::condition_variable &gWake = *new std::condition_variable;
std::condition_variable &gIdle = *new std::condition_variable;
std::deque<std::string> &gQueue = *new std::deque<std::string>;
bool gBusy = false;
bool gBlocked = false;
uint64_t gRun = 0;
std::vector<std::string> gHistory;
std::vector<std::string> gPrefs;
int gAbortRequests = 0;

// Per worker thread: the list handed out by the last query on that thread,
// kept until the thread's next query or its end.
thread_local std::vector<std::string> tListText;
thread_local std::vector<char *> tList;

// Hands out texts as a list of C strings that lives in this thread.
char **handOut(const std::vector<std::string> &texts, int *count) {
    tListText = texts;
    tList.clear();
    for (std::string &t : tListText)
        tList.push_back(&t[0]);
    *count = static_cast<int>(tList.size());
    return tList.empty() ? nullptr : tList.data();
}

// Marks the engine thread as waiting for the client, around a request.
template <typename Call>
auto blocking(Call call) -> decltype(call()) {
    {
        std::lock_guard<std::mutex> g(gLock);
        gBlocked = true;
    }
    gIdle.notify_all();
    auto result = call();
    std::lock_guard<std::mutex> g(gLock);
    gBlocked = false;
    return result;
}

// Letters only, as engine identifiers are.
std::string identifier(const std::string &text) {
    std::string name;
    for (char c : text)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
            name.push_back(c);
    return name.empty() ? std::string("X") : name;
}

// A breakpoint record whose texts point into text.
ZelBreakpointInfo breakpointOf(const std::string &text, int line) {
    ZelBreakpointInfo info{};
    info.file = const_cast<char *>(text.c_str());
    info.line = line;
    info.condition = text.size() % 2 == 0 ? const_cast<char *>(text.c_str()) : nullptr;
    info.once = 1;
    info.enabled = 1;
    info.after = static_cast<int32_t>(text.size());
    return info;
}

// The request events: each blocks until the client answers.
bool runRequest(const std::string &word, const std::string &text) {
    char line[256] = "";
    if (word == "input" && h.readIOLine)
        return blocking([&] { return h.readIOLine(kClient, text.c_str(), line, 256); }), true;
    if (word == "program" && h.readProgramLine)
        return blocking([&] { return h.readProgramLine(kClient, text.c_str(), line, 256); }), true;
    if (word == "key" && h.getKbrd)
        return blocking([&] { return h.getKbrd(kClient, 1, 0, line), 0; }), true;
    if (word == "raise" && h.setForegroundWindow)
        return blocking([&] { return h.setForegroundWindow(kClient); }), true;
    if (word == "ask" && h.zelNotify) {
        ZelVariable a{}, b{};
        a.type = ZEL_TYP_STRING;
        a.value.str.length = static_cast<int32_t>(text.size());
        a.value.str.text = const_cast<char *>(text.c_str());
        b.type = ZEL_TYP_INT32;
        b.value.l = static_cast<int32_t>(text.size());
        return blocking([&] { return h.zelNotify(kClient, text.c_str(), &a, &b); }), true;
    }
    if (word == "reset" && h.resetSessionConfirm) {
        if (blocking([&] { return h.resetSessionConfirm(kClient); }) && h.resetSessionDone)
            h.resetSessionDone(kClient);
        return true;
    }
    return false;
}

// A debugger state of one frame with one variable, its texts from text.
void sendDebugState(const std::string &text) {
    if (!h.debugSend)
        return;
    ZelString routine{6, {}, const_cast<char *>("$MAIN$")};
    ZelString file{static_cast<int32_t>(text.size()), {}, const_cast<char *>(text.c_str())};
    ZelString name{1, {}, const_cast<char *>("X")};
    ZelVariableInfo variable{};
    variable.type = ZEL_TYP_STRING;
    variable.changes = 1;
    variable.id.name = &name;
    std::string value = text.substr(0, sizeof variable.value - 1);
    memcpy(variable.value, value.c_str(), value.size() + 1);
    variable.index = const_cast<char *>(text.c_str());
    ZelFrameInfo frame{};
    frame.variables = &variable;
    frame.routine = &routine;
    frame.file = &file;
    frame.line = static_cast<int32_t>(text.size());
    frame.variableCount = 1;
    frame.changes = 0x1d;
    ZelInterpreterState state{};
    state.frames = &frame;
    state.frameCount = 1;
    state.stackChanged = 1;
    state.systemVariables = &variable;
    state.systemVariableCount = 1;
    h.debugSend(kClient, &state);
}

// The plain events of one command.
void runEvent(const std::string &word, const std::string &text, const std::string &command) {
    const char *t = text.c_str();
    const int n = static_cast<int>(text.size());
    if (word == "error" && h.runtimeError)
        return h.runtimeError(kClient, t);
    if (word == "prompt" && h.promptChange)
        return h.promptChange(kClient, t);
    if (word == "path" && h.pathChange)
        return h.pathChange(kClient, t);
    if (word == "cd" && h.workingDirChange)
        return h.workingDirChange(kClient, t);
    if (word == "help" && h.helpTopic)
        return h.helpTopic(kClient, n % 2 ? t : nullptr);
    if (word == "modal" && h.modalMsg)
        return h.modalMsg(kClient, t, t, n % 2, 0);
    if (word == "edit" && h.openFile)
        return h.openFile(kClient, t, n % 2);
    if (word == "compile" && h.compilerOpenFile) {
        h.compilerOpenFile(kClient, t);
        if (h.showCompileErr)
            h.showCompileErr(kClient, t, n, n / 2, 0);
        return;
    }
    if (word == "stop" && h.interpreterStopped)
        return h.interpreterStopped(kClient, t, n % 2 ? t : nullptr, n, 0);
    if (word == "debug")
        return sendDebugState(text);
    if (word == "bp" && h.showBreakpoint) {
        ZelBreakpointInfo info = breakpointOf(text, n);
        h.showBreakpoint(kClient, t, n, 1, &info);
        if (h.breakpointMoved)
            h.breakpointMoved(kClient, t, n, n + 1, &info);
        return;
    }
    if (word == "delete" && h.delvar)
        return h.delvar(kClient, identifier(text).c_str());
    if (word == "exit") {
        if (h.exitDone)
            h.exitDone(kClient, n);
        if (h.serverExit)
            h.serverExit(kClient);
        return;
    }
    if (word == "crash" && h.deathHint)
        return h.deathHint(kClient);
    if (h.tout)
        h.tout(kClient, 4, command.c_str(), static_cast<int>(command.size()));
    if (h.variablesChanged)
        h.variablesChanged(kClient);
}

// One command: started, its events, finished.
void runCommand(const std::string &command) {
    size_t blank = command.find(' ');
    std::string word = command.substr(0, blank);
    std::string text = blank == std::string::npos ? std::string() : command.substr(blank + 1);
    if (h.commandStarted)
        h.commandStarted(kClient);
    if (!runRequest(word, text))
        runEvent(word, text, command);
    if (h.commandFinished)
        h.commandFinished(kClient);
}

// The engine thread: ready, then one command after another.
void engineThread() {
    if (h.serverReady)
        h.serverReady(kClient);
    for (;;) {
        std::string command;
        {
            std::unique_lock<std::mutex> g(gLock);
            gWake.wait(g, [] { return !gQueue.empty(); });
            command = std::move(gQueue.front());
            gQueue.pop_front();
            gBusy = true;
        }
        runCommand(command);
        {
            std::lock_guard<std::mutex> g(gLock);
            gBusy = false;
            ++gRun;
        }
        gIdle.notify_all();
    }
}

}  // namespace

namespace standin {

void drain(void (*answer)()) {
    std::unique_lock<std::mutex> g(gLock);
    while (!gQueue.empty() || gBusy) {
        if (gBlocked) {
            g.unlock();
            answer();
            g.lock();
        }
        gIdle.wait_for(g, std::chrono::microseconds(200));
    }
}

uint64_t commandsRun() {
    std::lock_guard<std::mutex> g(gLock);
    return gRun;
}

void resetSession() {
    std::lock_guard<std::mutex> g(gLock);
    gHistory.clear();
    gPrefs.clear();
    gAbortRequests = 0;
}

}  // namespace standin

// ---- the client interface ----

ClientId KOV_Create(RegistrationCallback reg, int, char **) {
    if (reg)
        reg(kClient);
    return kClient;
}

int KOV_StartThreaded(ClientId) {
    std::thread(engineThread).detach();
    return 1;
}

int KOV_ExecuteString(ClientId, const char *command, int) {
    std::string text = command != nullptr ? command : "";
    {
        std::lock_guard<std::mutex> g(gLock);
        gHistory.push_back(text + " <!-- 12/16/2026 23:00:00 -->");
        gQueue.push_back(std::move(text));
    }
    gWake.notify_one();
    return 0;
}

int KOV_SetTTYSize(ClientId, int, int) {
    return 0;
}

int KOV_RequestAbort(ClientId) {
    std::lock_guard<std::mutex> g(gLock);
    ++gAbortRequests;
    return 0;
}

int KOV_IsQueueEmpty(ClientId) {
    std::lock_guard<std::mutex> g(gLock);
    return gQueue.empty() ? 1 : 0;
}

int KOV_UpdateBreakpoint(ClientId, int, const ZelBreakpointInfo *info) {
    // Copies every text the record points at, as the engine does.
    std::string kept;
    if (info != nullptr && info->file != nullptr)
        kept += info->file;
    if (info != nullptr && info->condition != nullptr)
        kept += info->condition;
    return static_cast<int>(kept.size() & 0);
}

int KOV_SetZELPreferences(ClientId, int count, char **entries) {
    std::lock_guard<std::mutex> g(gLock);
    for (int i = 0; i < count; ++i)
        gPrefs.emplace_back(entries[i]);
    return 0;
}

char **KOV_GetZELPreferences(ClientId, int *count) {
    std::vector<std::string> copy;
    {
        std::lock_guard<std::mutex> g(gLock);
        copy = gPrefs;
    }
    return handOut(copy, count);
}

void KOV_GetZELPreferencesFree(ClientId) {
    tListText.clear();
    tList.clear();
}

char **KOV_GetRecallHistory(ClientId, int *count) {
    std::vector<std::string> copy;
    {
        std::lock_guard<std::mutex> g(gLock);
        copy = gHistory;
    }
    return handOut(copy, count);
}

ZelVariable *KOV_GetVar(ClientId, const char *name) {
    // One variable per worker thread; its text is the name asked for.
    thread_local ZelVariable var;
    thread_local std::string text;
    thread_local ZelArrayDescriptor array;
    thread_local double data[3] = {1.5, -2, 3};
    text = name != nullptr ? name : "";
    var = ZelVariable{};
    switch (text.size() % 4) {
    case 0: break;  // undefined
    case 1:
        var.type = ZEL_TYP_INT32;
        var.value.l = static_cast<int32_t>(text.size());
        break;
    case 2:
        var.type = ZEL_TYP_STRING;
        var.value.str.length = static_cast<int32_t>(text.size());
        var.value.str.text = &text[0];
        break;
    default:
        array = ZelArrayDescriptor{};
        array.elementLength = 8;
        array.byteLength = sizeof data;
        array.data = reinterpret_cast<char *>(data);
        array.dimensionCount = 1;
        array.dimensions[0] = 3;
        var.type = ZEL_TYP_FLOAT64;
        var.flags = ZEL_V_ARRAY;
        var.value.arr = &array;
    }
    return &var;
}

// The data lock: the stand-in's variables belong to the calling worker
// thread, so a plain recursive mutex models it.
static std::recursive_mutex &dataLock() {
    static std::recursive_mutex lock;
    return lock;
}

int KOV_AtomicLock(ClientId, int wait) {
    if (wait != 0) {
        dataLock().lock();
        return 0;
    }
    return dataLock().try_lock() ? 0 : -1;
}

void KOV_AtomicUnlock(ClientId) {
    dataLock().unlock();
}

ZelInterpreterState *KOV_ClientGetInterpreterState(ClientId, void *state) {
    return static_cast<ZelInterpreterState *>(state);
}

int KOV_ToutPush(ClientId, ToutCallback cb) {
    h.tout = cb;
    return 1;
}

#define STANDIN_REG(name, field, type)                                                             \
    int name(ClientId, type cb) {                                                                  \
        h.field = cb;                                                                              \
        return 1;                                                                                  \
    }
STANDIN_REG(KOV_RegServerReady, serverReady, ServerReadyCallback)
STANDIN_REG(KOV_RegServerExit, serverExit, ServerExitCallback)
STANDIN_REG(KOV_RegExitDone, exitDone, ExitDoneCallback)
STANDIN_REG(KOV_RegCommandStarted, commandStarted, CommandStartedCallback)
STANDIN_REG(KOV_RegCommandFinished, commandFinished, CommandFinishedCallback)
STANDIN_REG(KOV_RegInterpreterStopped, interpreterStopped, InterpreterStoppedCallback)
STANDIN_REG(KOV_RegDebugSend, debugSend, DebugSendCallback)
STANDIN_REG(KOV_RegShowBreakpoint, showBreakpoint, ShowBreakpointCallback)
STANDIN_REG(KOV_RegBreakpointMoved, breakpointMoved, BreakpointMovedCallback)
STANDIN_REG(KOV_RegZELNotify, zelNotify, ZELNotifyCallback)
STANDIN_REG(KOV_RegOpenFile, openFile, OpenFileCallback)
STANDIN_REG(KOV_RegCompilerOpenFile, compilerOpenFile, CompilerOpenFileCallback)
STANDIN_REG(KOV_RegShowCompileErr, showCompileErr, ShowCompileErrCallback)
STANDIN_REG(KOV_RegRuntimeError, runtimeError, RuntimeErrorCallback)
STANDIN_REG(KOV_RegModalMsg, modalMsg, ModalMsgCallback)
STANDIN_REG(KOV_RegSetForegroundWindow, setForegroundWindow, SetForegroundWindowCallback)
STANDIN_REG(KOV_RegResetSessionConfirm, resetSessionConfirm, ResetSessionConfirmCallback)
STANDIN_REG(KOV_RegResetSessionDone, resetSessionDone, ResetSessionDoneCallback)
STANDIN_REG(KOV_RegVariablesChanged, variablesChanged, VariablesChangedCallback)
STANDIN_REG(KOV_RegDelvar, delvar, DelvarCallback)
STANDIN_REG(KOV_RegPathChange, pathChange, PathChangeCallback)
STANDIN_REG(KOV_RegPromptChange, promptChange, PromptChangeCallback)
STANDIN_REG(KOV_RegWorkingDirChange, workingDirChange, WorkingDirChangeCallback)
STANDIN_REG(KOV_RegGetKbrd, getKbrd, GetKbrdCallback)
STANDIN_REG(KOV_RegReadProgramLine, readProgramLine, ReadProgramLineCallback)
STANDIN_REG(KOV_RegReadIOLine, readIOLine, ReadIOLineCallback)
STANDIN_REG(KOV_RegHelpTopic, helpTopic, HelpTopicCallback)
STANDIN_REG(KOV_RegDeathHint, deathHint, DeathHintCallback)
#undef STANDIN_REG

// recording_client.cpp - the recording client of the tests.
//
// Threads: the callbacks come on the session's engine thread and append to
// a list guarded by a mutex; the test thread waits on a condition
// variable for the events it expects.
#include "recording_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace kovtest {

namespace {

// This state is shared by the callbacks, which run on engine threads, and by the test thread, and
// gMutex guards all of it. gEvents holds each client's unread events, and gRecorders gives
// callbacks the Recorder whose answers they return.
std::mutex gMutex;
std::condition_variable gCv;
std::map<ClientId, std::vector<std::string>> gEvents;
std::map<ClientId, Recorder *> gRecorders;
// registerAll reads this flag during KOV_Create, so the constructor sets it before creating the
// session.
bool gWithFinished = true;

void record(ClientId id, const std::string &line) {
    std::lock_guard<std::mutex> g(gMutex);
    gEvents[id].push_back(line);
    // notify_all wakes every waiter, because a single condition variable serves every client.
    gCv.notify_all();
}

// This returns null for an id not present in gRecorders, including callbacks that arrive before
// the constructor has stored this. The callbacks then answer with 0 or empty text.
Recorder *recorderOf(ClientId id) {
    std::lock_guard<std::mutex> g(gMutex);
    auto it = gRecorders.find(id);
    return it == gRecorders.end() ? nullptr : it->second;
}

std::string str(const char *s) {
    return s ? s : "(null)";
}

std::string bp(const ZelBreakpointInfo *i) {
    if (!i)
        return "(no record)";
    return "routine=" + str(i->routine) + " enabled=" + std::to_string(i->enabled) +
           " condition=" + str(i->condition) + " once=" + std::to_string(i->once) +
           " after=" + std::to_string(i->after) + " onRecompile=" + std::to_string(i->onRecompile);
}

// Waits answers.delayMs before a callback answers, so a test can act while the engine thread is
// held inside the callback.
void pause(ClientId id) {
    Recorder *r = recorderOf(id);
    if (r && r->answers.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(r->answers.delayMs));
}

void onTout(ClientId id, int flags, const char *text, int length) {
    // The text is not assumed to be null-terminated. Exactly length bytes are copied, and null
    // text or a length of 0 or less records as empty. The event reads "tout <flags> <text>".
    record(id, "tout " + std::to_string(flags) + " " +
                   std::string(text ? text : "", text && length > 0 ? length : 0));
    Recorder *r = recorderOf(id);
    if (r && r->answers.atFirstOutput) {
        std::function<void()> once;
        // The hook is swapped into a local before it is called, so it fires only at the first
        // output and the member is already empty while it runs.
        once.swap(r->answers.atFirstOutput);
        once();
    }
}
void onReady(ClientId id) {
    record(id, "serverReady");
}
void onServerExit(ClientId id) {
    record(id, "serverExit");
}
void onExitDone(ClientId id, int code) {
    record(id, "exitDone " + std::to_string(code));
}
void onStarted(ClientId id) {
    record(id, "commandStarted");
}
void onFinished(ClientId id) {
    record(id, "commandFinished");
}
void onStopped(ClientId id, const char *file, const char *routine, int line, int code) {
    record(id, "interpreterStopped " + str(file) + ", " + str(routine) + ", " +
                   std::to_string(line) + ", " + std::to_string(code));
}
void onDebugSend(ClientId id, void *state) {
    // The opaque state is converted and rendered during the callback and kept in lastState. The
    // event records only whether the conversion gave a state.
    ZelInterpreterState *st = KOV_ClientGetInterpreterState(id, state);
    Recorder *r = recorderOf(id);
    const std::string text = renderState(st);
    if (r)
        r->lastState = text;
    record(id, std::string("debugSend ") + (st ? "state" : "(null)"));
}
void onShowBp(ClientId id, const char *file, int line, int state, const ZelBreakpointInfo *info) {
    record(id, "showBreakpoint " + str(file) + ", " + std::to_string(line) + ", " +
                   std::to_string(state) + ", " + bp(info));
}
void onBpMoved(ClientId id, const char *file, int oldLine, int newLine,
               const ZelBreakpointInfo *info) {
    record(id, "breakpointMoved " + str(file) + ", " + std::to_string(oldLine) + ", " +
                   std::to_string(newLine) + ", " + bp(info));
}
int64_t onNotify(ClientId id, const char *notifyId, ZelVariable *p1, ZelVariable *p2) {
    // A null parameter is recorded with type -1. The value returned to the engine comes from
    // answers.notify, or is 0 when no recorder is found.
    record(id, "zelNotify " + str(notifyId) + ", " + std::to_string(p1 ? p1->type : -1) + ", " +
                   std::to_string(p2 ? p2->type : -1));
    pause(id);
    Recorder *r = recorderOf(id);
    return r ? r->answers.notify : 0;
}
void onOpenFile(ClientId id, const char *file, int compiled) {
    record(id, "openFile " + str(file) + ", " + std::to_string(compiled));
}
void onCompilerOpenFile(ClientId id, const char *file) {
    record(id, "compilerOpenFile " + str(file));
}
void onCompileErr(ClientId id, const char *file, int line, int ch, int start) {
    record(id, "showCompileErr " + str(file) + ", " + std::to_string(line) + ", " +
                   std::to_string(ch) + ", " + std::to_string(start));
}
void onRuntimeError(ClientId id, const char *message) {
    record(id, "runtimeError " + str(message));
}
void onModal(ClientId id, const char *title, const char *text, int info, int willExit) {
    record(id, "modalMsg " + str(title) + ", " + str(text) + ", " + std::to_string(info) + ", " +
                   std::to_string(willExit));
}
int onForeground(ClientId id) {
    record(id, "setForegroundWindow");
    pause(id);
    return 1;
}
int onResetConfirm(ClientId id) {
    record(id, "resetSessionConfirm");
    pause(id);
    Recorder *r = recorderOf(id);
    return r ? r->answers.confirm : 0;
}
void onResetDone(ClientId id) {
    record(id, "resetSessionDone");
}
void onVarsChanged(ClientId id) {
    record(id, "variablesChanged");
}
void onDelvar(ClientId id, const char *name) {
    record(id, "delvar " + str(name));
}
void onPath(ClientId id, const char *path) {
    record(id, "pathChange " + str(path));
}
void onPrompt(ClientId id, const char *prompt) {
    record(id, "promptChange " + str(prompt));
}
void onCwd(ClientId id, const char *dir) {
    record(id, "workingDirChange " + str(dir));
}
void onKbrd(ClientId id, int wait, int type, char *buffer) {
    record(id, "getKbrd " + std::to_string(wait) + ", " + std::to_string(type));
    pause(id);
    Recorder *r = recorderOf(id);
    // The buffer is taken to hold 128 bytes. strncpy leaves the text unterminated when it is cut
    // at 127 characters, so the last byte is set explicitly.
    std::strncpy(buffer, r ? r->answers.key.c_str() : "", 127);
    buffer[127] = '\0';
}
int answerLine(ClientId id, const char *what, const char *prompt, char *buffer, int size) {
    record(id, std::string(what) + " " + str(prompt) + ", " + std::to_string(size));
    pause(id);
    Recorder *r = recorderOf(id);
    // Copies at most size - 1 characters and terminates the result. The answer text comes from
    // answers.line.
    std::strncpy(buffer, r ? r->answers.line.c_str() : "", static_cast<size_t>(size - 1));
    buffer[size - 1] = '\0';
    return 0;
}
int onReadProgram(ClientId id, const char *prompt, char *buffer, int size) {
    return answerLine(id, "readProgramLine", prompt, buffer, size);
}
int onReadIO(ClientId id, const char *prompt, char *buffer, int size) {
    return answerLine(id, "readIOLine", prompt, buffer, size);
}
void onHelpTopic(ClientId id, const char *topic) {
    record(id, "helpTopic " + str(topic));
}
void onDeathHint(ClientId id) {
    record(id, "deathHint");
}

// KOV_Create calls this with the new client's id. commandFinished is left unregistered when
// gWithFinished is false, and Recorder::run then does not wait for it.
void registerAll(ClientId id) {
    KOV_RegServerReady(id, onReady);
    KOV_RegServerExit(id, onServerExit);
    KOV_ToutPush(id, onTout);
    KOV_RegCommandStarted(id, onStarted);
    if (gWithFinished)
        KOV_RegCommandFinished(id, onFinished);
    KOV_RegInterpreterStopped(id, onStopped);
    KOV_RegDebugSend(id, onDebugSend);
    KOV_RegShowBreakpoint(id, onShowBp);
    KOV_RegBreakpointMoved(id, onBpMoved);
    KOV_RegZELNotify(id, onNotify);
    KOV_RegOpenFile(id, onOpenFile);
    KOV_RegCompilerOpenFile(id, onCompilerOpenFile);
    KOV_RegShowCompileErr(id, onCompileErr);
    KOV_RegRuntimeError(id, onRuntimeError);
    KOV_RegModalMsg(id, onModal);
    KOV_RegSetForegroundWindow(id, onForeground);
    KOV_RegResetSessionConfirm(id, onResetConfirm);
    KOV_RegResetSessionDone(id, onResetDone);
    KOV_RegVariablesChanged(id, onVarsChanged);
    KOV_RegDelvar(id, onDelvar);
    KOV_RegPathChange(id, onPath);
    KOV_RegPromptChange(id, onPrompt);
    KOV_RegWorkingDirChange(id, onCwd);
    KOV_RegGetKbrd(id, onKbrd);
    KOV_RegReadProgramLine(id, onReadProgram);
    KOV_RegReadIOLine(id, onReadIO);
    KOV_RegHelpTopic(id, onHelpTopic);
    KOV_RegDeathHint(id, onDeathHint);
    KOV_RegExitDone(id, onExitDone);
}

// Walks the sibling list through next and indents two spaces per depth. Children of a pointer or
// object reference are heap variables, labelled by their heap or common name plus hvid, or by
// "heap:<hvid>" when there is no name. Other variables use their counted name.
void renderVars(std::string &out, const ZelVariableInfo *v, int depth, bool heap) {
    for (; v; v = v->next) {
        out += std::string(static_cast<size_t>(depth) * 2, ' ') + "var ";
        if (heap && v->heapOrCommonName)
            out +=
                std::string(v->heapOrCommonName->text) + " (id=" + std::to_string(v->id.hvid) + ")";
        else if (heap)
            out += "heap:" + std::to_string(v->id.hvid);
        else
            out += std::string(v->id.name->text, static_cast<size_t>(v->id.name->length));
        out += " type=" + std::to_string(v->type) + " changes=" + std::to_string(v->changes) +
               " children=" + std::to_string(v->childCount) + " value=" + v->value +
               " attributes=" + std::to_string(v->attributes) + "\n";
        renderVars(out, v->firstChild, depth + 1,
                   v->type == ZEL_TYP_POINTER || v->type == ZEL_TYP_OBJECT_REFERENCE);
    }
}

}  // namespace

// Renders one line per frame, followed by that frame's variables at depth 1. The file is left
// empty when it is null or has zero length.
std::string renderState(const ZelInterpreterState *st) {
    if (!st)
        return "(null)";
    std::string out = "stackChanged=" + std::to_string(st->stackChanged) + "\n";
    for (int i = 0; i < st->frameCount; ++i) {
        const ZelFrameInfo &f = st->frames[i];
        out += "frame " + std::string(f.routine->text) +
               " file=" + (f.file && f.file->length ? std::string(f.file->text) : std::string()) +
               " line=" + std::to_string(f.line) + " changes=" + std::to_string(f.changes) +
               " count=" + std::to_string(f.variableCount) + " level=" + std::to_string(f.level) +
               "\n";
        renderVars(out, f.variables, 1, false);
    }
    out += "system " + std::to_string(st->systemVariableCount) + "\n";
    return out;
}

Recorder::Recorder(bool withFinished, bool start) {
    {
        std::lock_guard<std::mutex> g(gMutex);
        gWithFinished = withFinished;
    }
    int argc = 0;
    char **argv = nullptr;
    // The arguments are built as "kov_tests -compile" and released once KOV_Create has returned.
    KOV_AddArg(&argc, &argv, "%s", "kov_tests");
    KOV_AddArg(&argc, &argv, "%s", "-compile");
    id_ = KOV_Create(registerAll, argc, argv);
    KOV_FreeArgs(argc, argv);
    {
        std::lock_guard<std::mutex> g(gMutex);
        // This is registered only after KOV_Create returns, so callbacks made during creation find
        // no recorder.
        gRecorders[id_] = this;
    }
    if (start)
        this->start();
}

void Recorder::start() {
    // Waits for serverReady and then discards every event so far, so a test's first take sees only
    // its own events.
    KOV_StartThreaded(id_);
    waitFor("serverReady");
    take();
}

void Recorder::stop() {
    // stopped_ lets the destructor call stop again without a second KOV_Stop.
    if (!stopped_)
        KOV_Stop(id_);
    stopped_ = true;
}

Recorder::~Recorder() {
    stop();
    std::lock_guard<std::mutex> g(gMutex);
    // Erasing both entries means later callbacks for this id find no recorder.
    gRecorders.erase(id_);
    gEvents.erase(id_);
}

std::vector<std::string> Recorder::take() {
    std::lock_guard<std::mutex> g(gMutex);
    std::vector<std::string> out;
    // Swapping leaves an empty list behind, so each event is returned by at most one take.
    out.swap(gEvents[id_]);
    return out;
}

bool Recorder::waitFor(const std::string &prefix, int timeoutMs) {
    std::unique_lock<std::mutex> g(gMutex);
    // The predicate is checked before any wait, so an event already recorded since the last take
    // counts. It matches by prefix and returns false on timeout.
    return gCv.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        for (const std::string &e : gEvents[id_])
            if (e.compare(0, prefix.size(), prefix) == 0)
                return true;
        return false;
    });
}

std::vector<std::string> Recorder::run(const std::string &command, int flags, int timeoutMs) {
    // Clearing first keeps earlier events from satisfying the wait. On timeout, or when
    // commandFinished is not registered, run returns whatever has arrived so far.
    take();
    KOV_ExecuteString(id_, command.c_str(), flags);
    bool withFinished;
    {
        std::lock_guard<std::mutex> g(gMutex);
        withFinished = gWithFinished;
    }
    if (withFinished)
        waitFor("commandFinished", timeoutMs);
    return take();
}

std::string Recorder::output(const std::vector<std::string> &events) {
    std::string out;
    for (const std::string &e : events)
        if (e.compare(0, 5, "tout ") == 0) {
            // Every tout event has a space after its flags, so the text starts after the second
            // space: "tout 0 42" gives "42". Texts are joined with newlines.
            const size_t sp = e.find(' ', 5);
            out += (out.empty() ? "" : "\n") + e.substr(sp + 1);
        }
    return out;
}

std::vector<std::string> Recorder::named(const std::vector<std::string> &events,
                                         const std::string &name) {
    std::vector<std::string> out;
    for (const std::string &e : events)
        if (e == name || e.compare(0, name.size() + 1, name + " ") == 0)
            out.push_back(e);
    return out;
}

ProgramFile::ProgramFile(const std::string &text) {
    char tmpl[] = "/tmp/kovprogXXXXXX";
    // mkdtemp creates a directory unique to this run. If it fails, the program file goes directly
    // in /tmp.
    const char *dir = mkdtemp(tmpl);
    dir_ = dir ? dir : "/tmp";
    path_ = dir_ + "/prog.zel";
    std::ofstream(path_) << text;
}

ProgramFile::~ProgramFile() {
    std::remove(path_.c_str());
    // The file is removed first because rmdir only removes an empty directory.
    rmdir(dir_.c_str());
}

void breakpoint(Recorder &r, const std::string &file, int line, int action, const char *condition,
                int once, int after) {
    ZelBreakpointInfo info{};
    info.file = file.c_str();
    info.line = line;
    info.condition = condition;
    info.once = static_cast<uint8_t>(once);
    info.after = after;
    // The breakpoint is disabled when the action carries ZEL_BP_DISABLE and enabled otherwise.
    // ASSERT_EQ in this void helper ends only the helper on failure, not the calling test.
    info.enabled = (action & ZEL_BP_DISABLE) ? 0 : 1;
    ASSERT_EQ(KOV_UpdateBreakpoint(r.id(), action, &info), 0);
}

}  // namespace kovtest

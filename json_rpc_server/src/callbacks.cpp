// The engine callbacks: registration, and the notifications sent for every
// event that needs no answer from the client.
//
// Threads: every handler runs on the engine's thread.  Each notification is
// written whole while the output mutex is held, so it never interleaves with
// replies of the main thread or of worker threads, and escapeJson's shared
// result is only used under that mutex.  zel_state is written here only:
// ready (4) before its notification is written, so the main thread never
// sees "serverReady" on the wire before the state; server exit (64), death
// (32) and exit done (16) after their notification is out and the mutex is
// released, so the main thread never ends before the client has them.
#include "callbacks.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "json_output.h"
#include "render.h"
#include "server_requests.h"
#include "server_state.h"

namespace {

const char kMainLevel[] = "$MAIN$";
// The engine's own scratch variable used to read preferences; its deletion
// is no news to the client.
const char kPrefScratchVariable[] = "KOVUniqueGetPrefVariable";

// Opens a notification: "{", "jsonrpc" and "method" (with a comma when
// params follow).  Caller holds the output mutex.
void writeOpening(const char *method, bool hasParams) {
    jprintf(0, "{");
    jprintf(1, "\"jsonrpc\": \"2.0\",");
    jprintf(1, "\"method\": \"%s\"%s", method, hasParams ? "," : "");
}

// Takes the output mutex and opens a notification whose params are an
// object; its members follow at level 2.
void beginObjectNotification(const char *method) {
    jlock();
    writeOpening(method, true);
    jprintf(1, "\"params\": {");
}

// Closes the params object and the notification; releases the mutex.
void endObjectNotification() {
    jprintf(1, "}");
    jprintf(0, "}");
    junlock();
}

// A whole notification without params.
void sendPlain(const char *method) {
    jlock();
    writeOpening(method, false);
    jprintf(0, "}");
    junlock();
}

// A whole notification whose params are one escaped string.
void sendString(const char *method, const char *text) {
    jlock();
    writeOpening(method, true);
    jprintf(1, "\"params\": \"%s\"", escapeJson(text));
    jprintf(0, "}");
    junlock();
}

// The routine, enabled, condition, once, after and onRecompile members of a
// breakpoint notification.  A missing record reads as a default breakpoint
// at the main level.  Caller holds the output mutex.
void writeBreakpointRecord(const ZelBreakpointInfo *info) {
    static const ZelBreakpointInfo kDefault = {};
    const ZelBreakpointInfo &bp = info != nullptr ? *info : kDefault;
    jprintf(2, "\"routine\": \"%s\",", bp.routine != nullptr ? escapeJson(bp.routine) : kMainLevel);
    jprintf(2, "\"enabled\": %s,", bp.enabled ? "true" : "false");
    jprintf(2, "\"condition\": \"%s\",", escapeJson(bp.condition));
    jprintf(2, "\"once\": %s,", bp.once ? "true" : "false");
    jprintf(2, "\"after\": %d,", bp.after);
    jprintf(2, "\"onRecompile\": %s", bp.onRecompile ? "true" : "false");
}

// ASCII comparison ignoring case; the locale plays no part.
bool equalsIgnoringCase(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return *a == *b;
}

// The "tout" message around its escaped text and its flags.
const char kToutHead[] = "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"tout\",\n  \"params\": {\n"
                         "    \"s\": \"";
const char kToutFlags[] = "\",\n    \"f\": ";
const char kToutEnd[] = "\n  }\n}\n";

// The tail of a "tout" message after its text: the flags in signed
// decimal between kToutFlags and kToutEnd, without printf's cost per line.
size_t toutTail(int flags, char *out) {
    char *o = out;
    memcpy(o, kToutFlags, sizeof kToutFlags - 1);
    o += sizeof kToutFlags - 1;
    o = std::to_chars(o, o + 11, flags).ptr;  // 11: "-2147483648"
    memcpy(o, kToutEnd, sizeof kToutEnd - 1);
    return static_cast<size_t>(o - out) + sizeof kToutEnd - 1;
}

}  // namespace

// Registers the 29 callbacks for the new session, in the engine's order.
void registerForCallbacks(ClientId id) {
    KOV_RegServerReady(id, handleServerReady);
    KOV_RegServerExit(id, handleServerExit);
    KOV_ToutPush(id, handleOutput);
    KOV_RegCommandStarted(id, handleCommandStarted);
    KOV_RegCommandFinished(id, handleCommandFinished);
    KOV_RegInterpreterStopped(id, handleInterpreterStopped);
    KOV_RegDebugSend(id, handleDebugSend);
    KOV_RegShowBreakpoint(id, handleShowBreakpoint);
    KOV_RegBreakpointMoved(id, handleBreakpointMoved);
    KOV_RegZELNotify(id, handleZELNotify);
    KOV_RegOpenFile(id, handleOpenFile);
    KOV_RegCompilerOpenFile(id, handleCompilerOpenFile);
    KOV_RegShowCompileErr(id, handleShowCompileError);
    KOV_RegRuntimeError(id, handleRuntimeError);
    KOV_RegModalMsg(id, handleModalMessage);
    KOV_RegSetForegroundWindow(id, handleSetForegroundWindow);
    KOV_RegResetSessionConfirm(id, handleResetSessionConfirm);
    KOV_RegResetSessionDone(id, handleResetSessionDone);
    KOV_RegVariablesChanged(id, handleVariablesChanged);
    KOV_RegDelvar(id, handleDeletedVariable);
    KOV_RegPathChange(id, handlePathChange);
    KOV_RegPromptChange(id, handlePromptChange);
    KOV_RegWorkingDirChange(id, handleWorkingDirChange);
    KOV_RegGetKbrd(id, handleGetKbrd);
    KOV_RegReadProgramLine(id, handleReadProgramLine);
    KOV_RegReadIOLine(id, handleReadIOLine);
    KOV_RegHelpTopic(id, handleHelpTopic);
    KOV_RegDeathHint(id, handleDeathHint);
    KOV_RegExitDone(id, handleExitDone);
}

// "serverReady"; the state says ready before the client can hear it.
void handleServerReady(ClientId) {
    zel_state = ZEL_STATE_READY;
    sendPlain("serverReady");
}

// "serverExit", then the state that lets the main thread end.
void handleServerExit(ClientId) {
    sendPlain("serverExit");
    zel_state = ZEL_STATE_SERVER_EXIT;
}

// An engine whose libzel_kov has no KOV_ToutFollows still links and runs:
// each of its "tout" messages then leaves on its own.
#pragma weak KOV_ToutFollows

// "tout": the engine's output, escaped in one pass straight into the
// message block.  A line that another of its run follows at once is kept
// for it, so that the run leaves in one write (whatever message comes next,
// from any thread, takes it along); the last of a run is written at once.
// Output whose block cannot grow is dropped whole.
void handleOutput(ClientId, int flags, const char *text, int length) {
    const bool more = KOV_ToutFollows != nullptr && KOV_ToutFollows() != 0;
    const char *raw = (text != nullptr && length != 0) ? text : "";
    char tail[sizeof kToutFlags + 11 + sizeof kToutEnd];  // 11: "-2147483648"
    const size_t tailLength = toutTail(flags, tail);
    jlock();
    if (!jappend(kToutHead, sizeof kToutHead - 1) || !jappendEscaped(raw) ||
        !jappend(tail, tailLength))
        jdropMessage();
    if (more)
        junlockHolding();
    else
        junlock();
}

// "commandStarted".
void handleCommandStarted(ClientId) {
    sendPlain("commandStarted");
}

// "commandFinished".
void handleCommandFinished(ClientId) {
    sendPlain("commandFinished");
}

// "interpreterStopped": where the interpreter stopped, and why.
void handleInterpreterStopped(ClientId, const char *file, const char *routine, int line,
                              int errorCode) {
    beginObjectNotification("interpreterStopped");
    jprintf(2, "\"file\": \"%s\",", escapeJson(file));
    jprintf(2, "\"routine\": \"%s\",", routine != nullptr ? escapeJson(routine) : kMainLevel);
    jprintf(2, "\"line\": %d,", line);
    jprintf(2, "\"errorCode\": %d", errorCode);
    endObjectNotification();
}

// "debugSend": the call stack and the system variables.  The state is
// fetched before the mutex is taken; it stays the engine's.
void handleDebugSend(ClientId id, void *state) {
    const ZelInterpreterState *st = KOV_ClientGetInterpreterState(id, state);
    beginObjectNotification("debugSend");
    jsonifyState(2, st);
    endObjectNotification();
}

// "showBreakpoint": a breakpoint set or changed.
void handleShowBreakpoint(ClientId, const char *file, int line, int state,
                          const ZelBreakpointInfo *info) {
    beginObjectNotification("showBreakpoint");
    jprintf(2, "\"file\": \"%s\",", escapeJson(file));
    jprintf(2, "\"line\": %d,", line);
    jprintf(2, "\"state\": %d,", state);
    writeBreakpointRecord(info);
    endObjectNotification();
}

// "breakpointMoved": a breakpoint moved to the next line that can hold it.
void handleBreakpointMoved(ClientId, const char *file, int oldLine, int newLine,
                           const ZelBreakpointInfo *info) {
    beginObjectNotification("breakpointMoved");
    jprintf(2, "\"file\": \"%s\",", escapeJson(file));
    jprintf(2, "\"oldLine\": %d,", oldLine);
    jprintf(2, "\"newLine\": %d,", newLine);
    writeBreakpointRecord(info);
    endObjectNotification();
}

// "openFile": the front end should open a file.
void handleOpenFile(ClientId, const char *file, int compiled) {
    beginObjectNotification("openFile");
    jprintf(2, "\"file\": \"%s\",", escapeJson(file));
    jprintf(2, "\"isCompiled\": %s", compiled != 0 ? "true" : "false");
    endObjectNotification();
}

// "compilerOpenFile": the file the compiler works on.
void handleCompilerOpenFile(ClientId, const char *file) {
    sendString("compilerOpenFile", file);
}

// "showCompileError": where compiling failed.
void handleShowCompileError(ClientId, const char *file, int line, int character, int start) {
    beginObjectNotification("showCompileError");
    jprintf(2, "\"file\": \"%s\",", escapeJson(file));
    jprintf(2, "\"line\": %d,", line);
    jprintf(2, "\"char\": %d,", character);
    jprintf(2, "\"start\": %d", start);
    endObjectNotification();
}

// "runtimeError": the message of a run-time error.
void handleRuntimeError(ClientId, const char *message) {
    sendString("runtimeError", message);
}

// "modalMessage": a message the front end shows modally.
void handleModalMessage(ClientId, const char *title, const char *text, int isInfo, int willExit) {
    beginObjectNotification("modalMessage");
    jprintf(2, "\"title\": \"%s\",", escapeJson(title));
    jprintf(2, "\"text\": \"%s\",", escapeJson(text));
    jprintf(2, "\"isInfo\": %s,", isInfo != 0 ? "true" : "false");
    jprintf(2, "\"willExit\": %s", willExit != 0 ? "true" : "false");
    endObjectNotification();
}

// "resetSessionDone".
void handleResetSessionDone(ClientId) {
    sendPlain("resetSessionDone");
}

// "variablesChanged".
void handleVariablesChanged(ClientId) {
    sendPlain("variablesChanged");
}

// "delVar": the deleted variable's name as the engine gives it (an engine
// identifier, not escaped); a missing name is sent as "".  The engine's
// preference scratch variable is not reported.
void handleDeletedVariable(ClientId, const char *name) {
    const char *shown = name != nullptr ? name : "";
    if (equalsIgnoringCase(shown, kPrefScratchVariable))
        return;
    jlock();
    writeOpening("delVar", true);
    jprintf(1, "\"params\": \"%s\"", shown);
    jprintf(0, "}");
    junlock();
}

// "pathChange": the new search path.
void handlePathChange(ClientId, const char *path) {
    sendString("pathChange", path);
}

// "promptChange": the new prompt.
void handlePromptChange(ClientId, const char *prompt) {
    sendString("promptChange", prompt);
}

// "workingDirChange": the new working directory.
void handleWorkingDirChange(ClientId, const char *dir) {
    sendString("workingDirChange", dir);
}

// "helpTopic": the topic to show; a missing topic is "".
void handleHelpTopic(ClientId, const char *topic) {
    sendString("helpTopic", topic);
}

// "deathHint", then the state that lets the main thread end.
void handleDeathHint(ClientId) {
    sendPlain("deathHint");
    zel_state = ZEL_STATE_DEATH_HINT;
}

// "exitDone" with the exit code, then the state that lets the main thread end.
void handleExitDone(ClientId, int exitCode) {
    jlock();
    writeOpening("exitDone", true);
    jprintf(1, "\"params\": %d", exitCode);
    jprintf(0, "}");
    junlock();
    zel_state = ZEL_STATE_EXIT_DONE;
}

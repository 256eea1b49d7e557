// zel_kov.h - libzel_kov, the engine's client interface: sessions with client
// ids, an interpreter on a thread of the engine's own, command lines, routine
// and method calls, and callbacks for every event.
//
// Threads.  Session callbacks come on the session's own engine thread; the
// registration callback comes inside KOV_Create.  Every other call may come
// from any thread.
//
// KOV_ExecuteString.  The line is copied and queued for the session's thread.
//  - A session whose client registered a command-finished callback learns of
//    each command's end from it; the call returns at once.
//  - A session without one gets a call that returns once the command has run.
//  - A call made on the session's own thread (engine code that runs Python,
//    which calls back in) runs the command at once, nested.
//  - In an engine process whose thread runs the host's Python script, a
//    call from any other thread runs the command on that thread, under the
//    data lock as every command: the engine's thread would take no queued
//    command before the script ends.
// Each command raises, in order: command started, the command's own events,
// variables changed (when it changed variables), command finished.  After
// command finished, "exit" raises exit done (its code) then server exit,
// and "crash" raises death hint then exit done (-1); the session then takes
// no more commands (KOV_ExecuteString returns -1).
// Flags (KOV_EXEC_*): 2 runs silently (the line is not echoed into the
// history); 4 marks the front end's exit request (the line then is "exit");
// other bits are ignored.
//
// Results.  Unless said otherwise, int results are 0 on success and -1 for an
// unknown client id.  Registrations replace an earlier callback of the same
// kind for that client.
#ifndef ZEL_KOV_H
#define ZEL_KOV_H

#include "zel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- callback types ----

typedef void (*RegistrationCallback)(ClientId id);
typedef void (*ServerReadyCallback)(ClientId id);
typedef void (*ServerExitCallback)(ClientId id);
typedef void (*ExitDoneCallback)(ClientId id, int exitCode);
// flags bit 0x04: a line end follows the text.
typedef void (*ToutCallback)(ClientId id, int flags, const char *text, int length);
typedef void (*CommandStartedCallback)(ClientId id);
typedef void (*CommandFinishedCallback)(ClientId id);
// routine NULL: the main level.  errorCode 0: a breakpoint or stop.
typedef void (*InterpreterStoppedCallback)(ClientId id, const char *file, const char *routine,
                                           int line, int errorCode);
// The debug-send callback's second argument is opaque: hand it unchanged to
// KOV_ClientGetInterpreterState during the callback.
typedef void (*DebugSendCallback)(ClientId id, void *state);
// state: 1 enabled, 0 disabled.
typedef void (*ShowBreakpointCallback)(ClientId id, const char *file, int line, int state,
                                       const ZelBreakpointInfo *info);
typedef void (*BreakpointMovedCallback)(ClientId id, const char *file, int oldLine, int newLine,
                                        const ZelBreakpointInfo *info);
// Asks the front end; the answer goes back to the engine.
typedef int64_t (*ZELNotifyCallback)(ClientId id, const char *notifyId, ZelVariable *param1,
                                     ZelVariable *param2);
typedef void (*OpenFileCallback)(ClientId id, const char *file, int compiled);
typedef void (*CompilerOpenFileCallback)(ClientId id, const char *file);
typedef void (*ShowCompileErrCallback)(ClientId id, const char *file, int line, int character,
                                       int start);
typedef void (*RuntimeErrorCallback)(ClientId id, const char *message);
typedef void (*ModalMsgCallback)(ClientId id, const char *title, const char *text, int isInfo,
                                 int willExit);
// 1 confirmed, 0 not.
typedef int (*SetForegroundWindowCallback)(ClientId id);
typedef int (*ResetSessionConfirmCallback)(ClientId id);
typedef void (*ResetSessionDoneCallback)(ClientId id);
typedef void (*VariablesChangedCallback)(ClientId id);
typedef void (*DelvarCallback)(ClientId id, const char *name);
typedef void (*PathChangeCallback)(ClientId id, const char *path);
typedef void (*PromptChangeCallback)(ClientId id, const char *prompt);
typedef void (*WorkingDirChangeCallback)(ClientId id, const char *dir);
// buffer: at least 128 bytes; receives the key text (NUL-terminated).
typedef void (*GetKbrdCallback)(ClientId id, int wait, int type, char *buffer);
// buffer of size bytes receives the line; returns 0.
typedef int (*ReadProgramLineCallback)(ClientId id, const char *prompt, char *buffer, int size);
typedef int (*ReadIOLineCallback)(ClientId id, const char *prompt, char *buffer, int size);
typedef void (*HelpTopicCallback)(ClientId id, const char *topic);
typedef void (*DeathHintCallback)(ClientId id);

// ---- sessions ----

// Creates a session on an argument vector (argv[0] the program; not kept)
// and calls reg with the new id before returning.  Returns the id (1 or
// more), or -1 on failure.
ZEL_EXPORT ClientId KOV_Create(RegistrationCallback reg, int argc, char **argv);
// The id of the session that hosts this process (0 or more), else -1.
ZEL_EXPORT ClientId KOV_GetClientID(void);
// Appends one printf-formatted argument to a heap vector; returns 0, or -1
// when memory runs out (vector unchanged).
ZEL_EXPORT int KOV_AddArg(int *argc, char ***argv, const char *format, ...);
// Frees a vector built by KOV_AddArg.
ZEL_EXPORT void KOV_FreeArgs(int argc, char **argv);
// Starts the session's interpreter on its own thread and returns; the ready
// callback follows (or exit done when it cannot start).
ZEL_EXPORT int KOV_StartThreaded(ClientId id);
// Ends the session without further callbacks: its thread stops after the
// running command (the call waits for that, unless made on the session's own
// thread, or while that thread runs the host's Python script, which ends
// first) and the id becomes unknown.
ZEL_EXPORT int KOV_Stop(ClientId id);

// ---- commands ----

// KOV_ExecuteString flags.
#define KOV_EXEC_SILENT 0x02        // the line is not echoed into the history
#define KOV_EXEC_EXIT_REQUEST 0x04  // the front end's exit request ("exit")

// Result of KOV_ExecuteString:
//   0  the command was queued (a client with a command-finished callback),
//      or it ran and succeeded (also "exit");
//   1  it ran and failed (a syntax error, an unknown name, a run-time error,
//      an abort): its message went to the output and the run-time error
//      callback, and KOV_GetErrorText gives it;
//  -1  it did not run: unknown client id, the session has ended, or the
//      calling thread holds the data lock that the command needs.
ZEL_EXPORT int KOV_ExecuteString(ClientId id, const char *command, int flags);
// The message of the failure of the calling thread's last command that
// KOV_ExecuteString ran or waited for, or of its last KOV_CallRoutine or
// KOV_CallMethod: the text of the engine's error line without the line's
// prefix; "" after one that succeeded or did not run.  Engine-owned, valid
// on this thread until its next command or call.
ZEL_EXPORT const char *KOV_GetErrorText(void);
// Inside a text-output callback: nonzero when the engine delivers another
// line of output on this thread as soon as the callback returns, with
// nothing run in between (lines made one after the other come as a run),
// so the client may gather the run and pass it on in one piece.  0 for the
// last line of a run, and outside such a callback.
ZEL_EXPORT int KOV_ToutFollows(void);
// Output lines wrap at columns (0: no wrapping).
ZEL_EXPORT int KOV_SetTTYSize(ClientId id, int lines, int columns);
// Ends the running command at its next step with the message "aborted";
// while the engine's thread waits for an answer, once that answer is in.
ZEL_EXPORT int KOV_RequestAbort(ClientId id);
// Nonzero when no command waits in the queue (the running one not counted).
ZEL_EXPORT int KOV_IsQueueEmpty(ClientId id);
// Applies ZelBreakpointAction bits; keeps no pointer into info.
ZEL_EXPORT int KOV_UpdateBreakpoint(ClientId id, int action, const ZelBreakpointInfo *info);

// ---- preferences and history ----

// Entries "NAME value"; copied.
ZEL_EXPORT int KOV_SetZELPreferences(ClientId id, int count, char **entries);
// Entries "NAME value", valid until KOV_GetZELPreferencesFree.
ZEL_EXPORT char **KOV_GetZELPreferences(ClientId id, int *count);
ZEL_EXPORT void KOV_GetZELPreferencesFree(ClientId id);
// Lines "command <!-- date time -->" of the last 1000 commands, oldest first;
// engine-owned, valid until the next call for this session.  The call costs
// the same however long the history: reading n lines costs n.
ZEL_EXPORT char **KOV_GetRecallHistory(ClientId id, int *count);

// ---- data ----

// The named (else system) variable; never NULL: a missing one gives an
// undefined variable.
ZEL_EXPORT ZelVariable *KOV_GetVar(ClientId id, const char *name);
// Inside a debug-send callback: the state it announces (engine-owned, valid
// during the callback).  NULL elsewhere.
ZEL_EXPORT ZelInterpreterState *KOV_ClientGetInterpreterState(ClientId id, void *state);
// The data lock: the interpreter holds it while a command runs.  wait 1:
// block until it is had.  Returns 0 when had.
ZEL_EXPORT int KOV_AtomicLock(ClientId id, int wait);
ZEL_EXPORT void KOV_AtomicUnlock(ClientId id);

// ---- routine and method calls ----
// KOV_CreateArg takes the value temporary over; the engine releases every
// argument value made on this thread since the call opened, and the result,
// at KOV_CallEnd.  The keyword text stays the caller's.
ZEL_EXPORT void KOV_CallBegin(ClientId id);
ZEL_EXPORT void KOV_CallEnd(ClientId id);
ZEL_EXPORT ZelCallArgument KOV_CreateArg(char *keyword, ZelVariable *value);
// Calls a routine of a program file that has run, else a built-in function
// or procedure (name ignores case); breakpoints and stops inside it are
// passed over (engine/src/kov/README.md says why); *result is the
// returned variable (valid until KOV_CallEnd) or stays NULL for a procedure.
// Returns 0 when the routine ran, or -1 when it failed (unknown routine,
// refused keyword, bad argument, run-time error, abort: its message went to
// the output and KOV_GetErrorText gives it; *result stays NULL) or the
// client id is unknown.  KOV_CallMethod likewise (also an unknown heap id
// or method).
ZEL_EXPORT int KOV_CallRoutine(ClientId id, const char *name, int argc, ZelCallArgument *args,
                               ZelVariable **result);
ZEL_EXPORT int KOV_CallMethod(ClientId id, HVID object, const char *name, int argc,
                              ZelCallArgument *args, ZelVariable **result);
// Within an engine process: forward the events of calls to the host's
// client while on.
ZEL_EXPORT void KOV_SetZELNotify(int on);

// ---- registrations: each returns 0, or -1 for an unknown id ----

ZEL_EXPORT int KOV_ToutPush(ClientId id, ToutCallback cb);
ZEL_EXPORT int KOV_RegServerReady(ClientId id, ServerReadyCallback cb);
ZEL_EXPORT int KOV_RegServerExit(ClientId id, ServerExitCallback cb);
ZEL_EXPORT int KOV_RegCommandStarted(ClientId id, CommandStartedCallback cb);
ZEL_EXPORT int KOV_RegCommandFinished(ClientId id, CommandFinishedCallback cb);
ZEL_EXPORT int KOV_RegInterpreterStopped(ClientId id, InterpreterStoppedCallback cb);
ZEL_EXPORT int KOV_RegDebugSend(ClientId id, DebugSendCallback cb);
ZEL_EXPORT int KOV_RegShowBreakpoint(ClientId id, ShowBreakpointCallback cb);
ZEL_EXPORT int KOV_RegBreakpointMoved(ClientId id, BreakpointMovedCallback cb);
ZEL_EXPORT int KOV_RegZELNotify(ClientId id, ZELNotifyCallback cb);
ZEL_EXPORT int KOV_RegOpenFile(ClientId id, OpenFileCallback cb);
ZEL_EXPORT int KOV_RegCompilerOpenFile(ClientId id, CompilerOpenFileCallback cb);
ZEL_EXPORT int KOV_RegShowCompileErr(ClientId id, ShowCompileErrCallback cb);
ZEL_EXPORT int KOV_RegRuntimeError(ClientId id, RuntimeErrorCallback cb);
ZEL_EXPORT int KOV_RegModalMsg(ClientId id, ModalMsgCallback cb);
ZEL_EXPORT int KOV_RegSetForegroundWindow(ClientId id, SetForegroundWindowCallback cb);
ZEL_EXPORT int KOV_RegResetSessionConfirm(ClientId id, ResetSessionConfirmCallback cb);
ZEL_EXPORT int KOV_RegResetSessionDone(ClientId id, ResetSessionDoneCallback cb);
ZEL_EXPORT int KOV_RegVariablesChanged(ClientId id, VariablesChangedCallback cb);
ZEL_EXPORT int KOV_RegDelvar(ClientId id, DelvarCallback cb);
ZEL_EXPORT int KOV_RegPathChange(ClientId id, PathChangeCallback cb);
ZEL_EXPORT int KOV_RegPromptChange(ClientId id, PromptChangeCallback cb);
ZEL_EXPORT int KOV_RegWorkingDirChange(ClientId id, WorkingDirChangeCallback cb);
ZEL_EXPORT int KOV_RegGetKbrd(ClientId id, GetKbrdCallback cb);
ZEL_EXPORT int KOV_RegReadProgramLine(ClientId id, ReadProgramLineCallback cb);
ZEL_EXPORT int KOV_RegReadIOLine(ClientId id, ReadIOLineCallback cb);
ZEL_EXPORT int KOV_RegHelpTopic(ClientId id, HelpTopicCallback cb);
ZEL_EXPORT int KOV_RegDeathHint(ClientId id, DeathHintCallback cb);
ZEL_EXPORT int KOV_RegExitDone(ClientId id, ExitDoneCallback cb);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_KOV_H */

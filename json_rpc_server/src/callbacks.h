// The engine callbacks: registration and the notifications they send.
#pragma once

#include <zel/zel_kov.h>

// The RegistrationCallback handed to KOV_Create: registers every callback.
void registerForCallbacks(ClientId id);

// Notification handlers, called by the engine on its own thread.
void handleServerReady(ClientId id);
void handleServerExit(ClientId id);
void handleOutput(ClientId id, int flags, const char *text, int length);
void handleCommandStarted(ClientId id);
void handleCommandFinished(ClientId id);
void handleInterpreterStopped(ClientId id, const char *file, const char *routine, int line,
                              int errorCode);
void handleDebugSend(ClientId id, void *state);
// The info record is of the same ZelBreakpointInfo type that dispatch.cpp's handleBreakpoint fills
// from a client request and passes to KOV_UpdateBreakpoint.
void handleShowBreakpoint(ClientId id, const char *file, int line, int state,
                          const ZelBreakpointInfo *info);
// Both the old and the new line are given, and the breakpoint's record comes with them, of the
// same type as in handleShowBreakpoint.
void handleBreakpointMoved(ClientId id, const char *file, int oldLine, int newLine,
                           const ZelBreakpointInfo *info);
void handleOpenFile(ClientId id, const char *file, int compiled);
void handleCompilerOpenFile(ClientId id, const char *file);
void handleShowCompileError(ClientId id, const char *file, int line, int character, int start);
void handleRuntimeError(ClientId id, const char *message);
void handleModalMessage(ClientId id, const char *title, const char *text, int isInfo, int willExit);
void handleResetSessionDone(ClientId id);
void handleVariablesChanged(ClientId id);
void handleDeletedVariable(ClientId id, const char *name);
void handlePathChange(ClientId id, const char *path);
void handlePromptChange(ClientId id, const char *prompt);
void handleWorkingDirChange(ClientId id, const char *dir);
void handleHelpTopic(ClientId id, const char *topic);
void handleDeathHint(ClientId id);
// handleExit in dispatch.cpp sends the engine "exit" with KOV_EXEC_EXIT_REQUEST and writes no
// reply of its own, leaving the end to the engine's report.
void handleExitDone(ClientId id, int exitCode);

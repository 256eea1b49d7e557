// Server-to-client requests (raised on the engine's thread, answered by the
// client) and the routing of the client's replies (main thread).
#pragma once

#include <zel/zel_kov.h>
#include "json_members.h"

int handleSetForegroundWindow(ClientId id);
int64_t handleZELNotify(ClientId id, const char *notifyId, ZelVariable *param1, ZelVariable *param2);
int handleResetSessionConfirm(ClientId id);
void handleGetKbrd(ClientId id, int wait, int type, char *buffer);
int handleReadProgramLine(ClientId id, const char *prompt, char *buffer, int size);
int handleReadIOLine(ClientId id, const char *prompt, char *buffer, int size);

// A client message without "method": stores its "result" for the waiting
// request.  0 when stored, -1 when refused (and answered with an error).
int routeClientResponse(const RequestDocument &request);

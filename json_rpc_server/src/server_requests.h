// Server-to-client requests (raised on the engine's thread, answered by the
// client) and the routing of the client's replies (main thread).
#pragma once

#include <cstdint>
#include <string>

#include <zel/zel_kov.h>
#include "envelope.h"
#include "json_members.h"

int handleSetForegroundWindow(ClientId id);
int64_t handleZELNotify(ClientId id, const char *notifyId, ZelVariable *param1,
                        ZelVariable *param2);
int handleResetSessionConfirm(ClientId id);
void handleGetKbrd(ClientId id, int wait, int type, char *buffer);
int handleReadProgramLine(ClientId id, const char *prompt, char *buffer, int size);
int handleReadIOLine(ClientId id, const char *prompt, char *buffer, int size);

// The shared body of the two line requests: sends method ("readProgramLine"
// or "readIOLine"), waits, and copies the answer into buffer (size bytes).
int doReadProgramLine(const char *method, const char *prompt, char *buffer, int size);

// A client message without "method": stores its "result" for the waiting
// request.  0 when stored, -1 when refused (and answered with an error).
int routeClientResponse(const RequestDocument &request);
// A client's error answer ({"jsonrpc": "2.0", "id": N, "error": ...} with
// neither "method" nor "result") to the outstanding request N: ends that
// request as an empty answer and returns true; nothing is written.  false,
// with nothing done, for any other message.
bool routeErrorAnswer(const Envelope &envelope);

// The slot of the outstanding request (one at a time).  Filling it with an
// id and a method makes that request outstanding, with no answer yet.
void addPendingRequest(int32_t id, const char *method);
// Empties the slot, whatever id it holds.
void removePendingRequestById(int32_t id);
// The outstanding request's method when id is its id, else nullptr.
const char *getMethodById(int32_t id);
// The outstanding request's id; 0 when none is outstanding.
int32_t outstandingRequestId();

// The client's answer to the outstanding request, as the reply routing
// stored it.  A "result" of a type the request cannot use reads as no answer
// at all: 0 or "".
struct RequestAnswer {
    bool given = false;  // a reply, or an error answer, has ended the wait
    int64_t number = 0;  // zelNotify: the code; the confirmations: 1 or 0
    std::string text;    // getKeyboard: the key text, cut to 127 bytes;
                         // the line requests: the line
};
// A copy of the answer stored for the outstanding request.
RequestAnswer storedAnswer();

// Server-to-client requests (raised on the engine's thread, answered by the
// client) and the routing of the client's replies (main thread).
#pragma once

#include <atomic>
#include <cstdint>

#include <zel/zel_kov.h>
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
bool routeErrorAnswer(const RequestDocument &request);
// The method of the outstanding request that the reply's "id" names, which
// the reply thereby claims; nullptr when none (or already claimed).
const char *claimOutstanding(const RequestDocument &request);

// The single slot of the outstanding request.
void addPendingRequest(int32_t id, const char *method);
void removePendingRequestById(int32_t id);
// The outstanding request's method when id is its id, else nullptr.
const char *getMethodById(int32_t id);

// No reply stored yet, in the reply slots that use a mark.
constexpr int32_t kNoReply = -9876;
// gReadineBuffer's value when the line could not be copied.
char *const kLineCopyFailed = reinterpret_cast<char *>(1);

// The id of the latest request; only the engine's thread changes it.
extern std::atomic<int32_t> gRequestId;
// Reply slots: written by the main thread, read by the waiting callback.
extern std::atomic<int32_t> gSetForegroundWindowConfirm;
extern std::atomic<int64_t> gZELNotifyReturnCode;
extern std::atomic<bool> gZELNotifyAnswered;
extern std::atomic<int32_t> gResetConfirm;
extern char gGetKbrdBuffer[128];
extern std::atomic<bool> gGetKbrdAnswered;
extern std::atomic<char *> gReadineBuffer;

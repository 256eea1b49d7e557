// Server-to-client requests and the routing of the client's replies.
//
// Threads.  The six request callbacks run on the engine's thread; each sends
// one request and polls (1 ms) until the main thread has stored the client's
// reply, so at most one request is outstanding at a time.  The reply routing
// runs on the main thread.  The two share the pending-request slot and the
// reply slots without a lock:
//  - the engine's thread puts the no-reply mark into the reply slot and
//    clears the slot's answered flag before it publishes the request id
//    (release), and publishes the id before it writes the request, so a
//    reply can never come before its slot;
//  - the main thread reads the id (acquire), claims the request (so a second
//    reply to it is refused even before the callback has emptied the slot),
//    completes the whole answer (a key text, a line copy) and only then makes
//    the store that ends the wait (release);
//  - the waiting callback sees that store (acquire) before it reads the
//    answer, hands it to the engine and empties the slot.
// Every request is written whole under the output mutex.
#include "server_requests.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include <zel/zel_core.h>

#include "json_output.h"
#include "render.h"
#include "utf8.h"
#include "validation.h"

std::atomic<int32_t> gRequestId{0};
std::atomic<int32_t> gSetForegroundWindowConfirm{kNoReply};
std::atomic<int64_t> gZELNotifyReturnCode{kNoReply};
std::atomic<bool> gZELNotifyAnswered{false};
std::atomic<int32_t> gResetConfirm{kNoReply};
char gGetKbrdBuffer[128];
std::atomic<bool> gGetKbrdAnswered{false};
std::atomic<char *> gReadineBuffer{nullptr};

namespace {

const char kSetForegroundWindowConfirm[] = "setForegroundWindowConfirm";
const char kZELNotify[] = "zelNotify";
const char kResetSessionConfirm[] = "resetSessionConfirm";
const char kGetKeyboard[] = "getKeyboard";
const char kReadProgramLine[] = "readProgramLine";
const char kReadIOLine[] = "readIOLine";

// The one outstanding request.  `answered` is set by the first reply that
// the main thread routes to it.
struct PendingRequest {
    std::atomic<int32_t> requestId{0};
    std::atomic<const char *> methodName{nullptr};
    std::atomic<bool> answered{false};
};
PendingRequest pendingRequest;

// Polls every millisecond until answered() holds; no time limit.
template <typename Answered>
void waitForReply(Answered answered) {
    while (!answered())
        usleep(1000);
}

// Takes the next request id and fills the slot with it; returns the id.
int32_t openRequest(const char *method) {
    const int32_t id = gRequestId.load(std::memory_order_relaxed) + 1;
    gRequestId.store(id, std::memory_order_relaxed);
    addPendingRequest(id, method);
    return id;
}

// Takes the output mutex and writes "{", "jsonrpc", "method" and, when the
// request has params, the opening of the params object (members at level 2).
void beginRequest(const char *method, bool hasParams) {
    jlock();
    jprintf(0, "{");
    jprintf(1, "\"jsonrpc\": \"2.0\",");
    jprintf(1, "\"method\": \"%s\",", method);
    if (hasParams)
        jprintf(1, "\"params\": {");
}

// Closes the params object (when there is one), writes "id" and the closing
// brace.  The output mutex stays held.
void writeRequestClosing(int32_t id, bool hasParams) {
    if (hasParams)
        jprintf(1, "},");
    jprintf(1, "\"id\": %d", id);
    jprintf(0, "}");
}

// Sends a request without params.
void sendPlainRequest(const char *method, int32_t id) {
    beginRequest(method, false);
    writeRequestClosing(id, false);
    junlock();
}

// Sends a confirmation request and waits; 1 when the client confirmed.
int askConfirmation(const char *method, std::atomic<int32_t> &slot) {
    slot.store(kNoReply, std::memory_order_relaxed);
    const int32_t id = openRequest(method);
    sendPlainRequest(method, id);
    waitForReply([&slot] { return slot.load(std::memory_order_acquire) != kNoReply; });
    removePendingRequestById(id);
    return slot.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

// The "result" member of a reply, or nullptr.
const rapidjson::Value *replyResult(const RequestDocument &request) {
    return findMember(request, "result");
}

// The "result" text, or "" when it is absent or not a string.
const char *resultText(const rapidjson::Value *result) {
    return (result != nullptr && result->IsString()) ? result->GetString() : "";
}

// Stores a line answer: a heap copy, complete before the pointer is stored.
void storeLine(const char *text) {
    const size_t length = strlen(text);
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy != nullptr)
        memcpy(copy, text, length + 1);
    gReadineBuffer.store(copy != nullptr ? copy : kLineCopyFailed, std::memory_order_release);
}

// Stores the reply for method from its "result" member.  A "result" of a
// type the request cannot use reads as no answer at all: false, 0 or "".
void storeReply(const char *method, const rapidjson::Value *result) {
    const bool isTrue = result != nullptr && result->IsTrue();
    if (strcmp(method, kZELNotify) == 0) {
        const int32_t code = (result != nullptr && result->IsInt()) ? result->GetInt() : 0;
        gZELNotifyReturnCode.store(code, std::memory_order_relaxed);
        gZELNotifyAnswered.store(true, std::memory_order_release);
    } else if (strcmp(method, kSetForegroundWindowConfirm) == 0) {
        gSetForegroundWindowConfirm.store(isTrue ? 1 : 0, std::memory_order_release);
    } else if (strcmp(method, kResetSessionConfirm) == 0) {
        gResetConfirm.store(isTrue ? 1 : 0, std::memory_order_release);
    } else if (strcmp(method, kGetKeyboard) == 0) {
        utf8CopyCut(gGetKbrdBuffer, resultText(result), sizeof gGetKbrdBuffer);
        gGetKbrdAnswered.store(true, std::memory_order_release);
    } else if (strcmp(method, kReadProgramLine) == 0 || strcmp(method, kReadIOLine) == 0) {
        storeLine(resultText(result));
    }
}

// A JSON-RPC error answer: "jsonrpc" "2.0", an integer "id", an "error" and
// neither "method" nor "result".
bool isErrorAnswer(const RequestDocument &request) {
    const rapidjson::Value *jsonrpc = findMember(request, "jsonrpc");
    const rapidjson::Value *id = findMember(request, "id");
    return jsonrpc != nullptr && jsonrpc->IsString() && strcmp(jsonrpc->GetString(), "2.0") == 0 &&
           jsonrpc->GetStringLength() == 3 && id != nullptr && id->IsInt() &&
           findMember(request, "error") != nullptr && findMember(request, "method") == nullptr &&
           findMember(request, "result") == nullptr;
}

}  // namespace

// The outstanding request's method when the reply's "id" names it and no
// reply has been taken for it yet; the reply then claims it.  nullptr else.
const char *claimOutstanding(const RequestDocument &request) {
    const char *method = getMethodById(memberInt(request, "id"));
    if (method == nullptr || pendingRequest.answered.exchange(true, std::memory_order_acq_rel))
        return nullptr;
    return method;
}

// Fills the slot: the request with this id and method is outstanding.
void addPendingRequest(int32_t id, const char *method) {
    pendingRequest.answered.store(false, std::memory_order_relaxed);
    pendingRequest.methodName.store(method, std::memory_order_relaxed);
    pendingRequest.requestId.store(id, std::memory_order_release);
}

// Empties the slot, whatever id it holds.
void removePendingRequestById(int32_t) {
    pendingRequest.requestId.store(0, std::memory_order_release);
    pendingRequest.methodName.store(nullptr, std::memory_order_release);
}

// The outstanding request's method when id is its id; nullptr otherwise
// (also for every id while the slot is empty).
const char *getMethodById(int32_t id) {
    const int32_t outstanding = pendingRequest.requestId.load(std::memory_order_acquire);
    if (outstanding == 0 || outstanding != id)
        return nullptr;
    return pendingRequest.methodName.load(std::memory_order_acquire);
}

// Routes a client reply to the outstanding request; see server_requests.h.
int routeClientResponse(const RequestDocument &request) {
    const char *method = claimOutstanding(request);
    if (method == nullptr)
        return reportResponseWithoutRequest(request, std::string());
    storeReply(method, replyResult(request));
    return 0;
}

// An error answer ends the request it names as an empty answer does (no
// "result" reads as false, 0 or ""), so the engine does not wait forever
// for a client whose handler failed or that has none for the method.
bool routeErrorAnswer(const RequestDocument &request) {
    if (!isErrorAnswer(request))
        return false;
    const char *method = claimOutstanding(request);
    if (method == nullptr)
        return false;
    storeReply(method, nullptr);
    return true;
}

// "setForegroundWindowConfirm": 1 when the client may raise its window.
int handleSetForegroundWindow(ClientId) {
    return askConfirmation(kSetForegroundWindowConfirm, gSetForegroundWindowConfirm);
}

// "resetSessionConfirm": 1 when the client confirms the reset.
int handleResetSessionConfirm(ClientId) {
    return askConfirmation(kResetSessionConfirm, gResetConfirm);
}

// "zelNotify": the engine's id text and two values; returns the client's
// integer answer.
int64_t handleZELNotify(ClientId, const char *notifyId, ZelVariable *param1, ZelVariable *param2) {
    gZELNotifyReturnCode.store(kNoReply, std::memory_order_relaxed);
    gZELNotifyAnswered.store(false, std::memory_order_relaxed);
    const int32_t id = openRequest(kZELNotify);
    beginRequest(kZELNotify, true);
    jprintf(2, "\"id\": \"%s\",", escapeJson(notifyId));
    jprintf(2, "\"param1\": \"%s\",", escapeJson(vptrToString(param1)));
    jprintf(2, "\"param2\": \"%s\"", escapeJson(vptrToString(param2)));
    writeRequestClosing(id, true);
    escapeJson(nullptr);
    junlock();
    waitForReply([] { return gZELNotifyAnswered.load(std::memory_order_acquire); });
    removePendingRequestById(id);
    return gZELNotifyReturnCode.load(std::memory_order_relaxed);
}

// "getKeyboard": copies the client's key text into buffer (128 bytes).
void handleGetKbrd(ClientId, int wait, int type, char *buffer) {
    gGetKbrdBuffer[0] = '\0';
    gGetKbrdAnswered.store(false, std::memory_order_relaxed);
    const int32_t id = openRequest(kGetKeyboard);
    beginRequest(kGetKeyboard, true);
    jprintf(2, "\"wait\": %s,", wait != 0 ? "true" : "false");
    jprintf(2, "\"type\": %d", type);
    writeRequestClosing(id, true);
    junlock();
    waitForReply([] { return gGetKbrdAnswered.load(std::memory_order_acquire); });
    removePendingRequestById(id);
    if (buffer != nullptr)
        utf8CopyCut(buffer, gGetKbrdBuffer, sizeof gGetKbrdBuffer);
}

// Sends a line request and copies the answer into buffer, cut to size - 1
// bytes and a NUL; returns 0.
int doReadProgramLine(const char *method, const char *prompt, char *buffer, int size) {
    gReadineBuffer.store(nullptr, std::memory_order_relaxed);
    const int32_t id = openRequest(method);
    beginRequest(method, true);
    jprintf(2, "\"prompt\": \"%s\",", escapeJson(prompt));
    jprintf(2, "\"size\": %d", size);
    writeRequestClosing(id, true);
    junlock();
    waitForReply([] { return gReadineBuffer.load(std::memory_order_acquire) != nullptr; });
    removePendingRequestById(id);
    char *line = gReadineBuffer.load(std::memory_order_acquire);
    const bool copied = line != kLineCopyFailed;
    if (buffer != nullptr && size > 0) {
        utf8CopyCut(buffer, copied ? line : "", static_cast<size_t>(size));
    }
    if (copied) {
        free(line);
        gReadineBuffer.store(nullptr, std::memory_order_relaxed);
    }
    return 0;
}

// "readProgramLine": a line for the program.
int handleReadProgramLine(ClientId, const char *prompt, char *buffer, int size) {
    return doReadProgramLine(kReadProgramLine, prompt, buffer, size);
}

// "readIOLine": a line of input.
int handleReadIOLine(ClientId, const char *prompt, char *buffer, int size) {
    return doReadProgramLine(kReadIOLine, prompt, buffer, size);
}

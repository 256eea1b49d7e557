// Server-to-client requests and the routing of the client's replies.
//
// Threads.  The six request callbacks run on the engine's thread; each sends
// one request and sleeps until the main thread has stored the client's
// answer, so at most one request is outstanding at a time.  The reply
// routing runs on the main thread.  The two meet in one rendezvous, every
// member of which is guarded by its mutex:
//  - the engine's thread makes the request outstanding (its id and method,
//    no answer yet) before it writes the request, so a reply can never come
//    before its slot;
//  - the main thread claims the request for the first reply that names it
//    (so a second reply is refused even before the callback has emptied the
//    slot), makes the whole answer (a key text, a line copy) outside the
//    mutex, stores it and wakes the callback;
//  - the woken callback takes the answer, empties the slot and hands the
//    answer to the engine.
// No thread holds the rendezvous mutex while it takes the output mutex.
// Every request is written whole under the output mutex.  A request whose
// message was dropped (memory ran out) never reaches the client, so its
// callback does not wait: it ends the request as an empty answer at once.
#include "server_requests.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <zel/zel_core.h>

#include "json_output.h"
#include "render.h"
#include "utf8.h"
#include "validation.h"

namespace {

const char kSetForegroundWindowConfirm[] = "setForegroundWindowConfirm";
const char kZELNotify[] = "zelNotify";
const char kResetSessionConfirm[] = "resetSessionConfirm";
const char kGetKeyboard[] = "getKeyboard";
const char kReadProgramLine[] = "readProgramLine";
const char kReadIOLine[] = "readIOLine";

// The bound of a key text, its NUL included.
constexpr size_t kKeyTextSize = 128;

// The outstanding request and its answer.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable answered;  // answer.given became true
    int32_t lastId = 0;                // the latest request's id; only grows
    int32_t id = 0;                    // the outstanding request's; 0: none
    const char *method = nullptr;
    bool claimed = false;  // a reply has been taken for it
    RequestAnswer answer;
};

// Never destroyed: the engine's thread may still wait in it while the
// process ends.
Rendezvous &rendezvous() {
    static Rendezvous *r = new Rendezvous();
    return *r;
}

// Fills the slot under the held mutex.
void fillSlot(Rendezvous &r, int32_t id, const char *method) {
    r.id = id;
    r.method = method;
    r.claimed = false;
    r.answer = RequestAnswer();
}

// Takes the next request id and makes the request outstanding; returns the id.
int32_t openRequest(const char *method) {
    Rendezvous &r = rendezvous();
    std::lock_guard<std::mutex> guard(r.mutex);
    fillSlot(r, r.lastId + 1, method);
    r.lastId = r.id;
    return r.id;
}

// Sleeps until the client's answer is in (no time limit), then takes it and
// empties the slot.
RequestAnswer awaitAnswer() {
    Rendezvous &r = rendezvous();
    std::unique_lock<std::mutex> guard(r.mutex);
    r.answered.wait(guard, [&r] { return r.answer.given; });
    RequestAnswer answer = std::move(r.answer);
    fillSlot(r, 0, nullptr);
    return answer;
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

// The "result" member of a reply, or nullptr.
const rapidjson::Value *replyResult(const RequestDocument &request) {
    return findMember(request, "result");
}

// The "result" text, or "" when it is absent or not a string.
const char *resultText(const rapidjson::Value *result) {
    return (result != nullptr && result->IsString()) ? result->GetString() : "";
}

// The answer for method from its "result" member.  A line that cannot be
// copied for lack of memory reads as the empty line.
RequestAnswer makeAnswer(const char *method, const rapidjson::Value *result) {
    RequestAnswer answer;
    answer.given = true;
    const bool isTrue = result != nullptr && result->IsTrue();
    if (strcmp(method, kZELNotify) == 0) {
        answer.number = (result != nullptr && result->IsInt()) ? result->GetInt() : 0;
    } else if (strcmp(method, kSetForegroundWindowConfirm) == 0 ||
               strcmp(method, kResetSessionConfirm) == 0) {
        answer.number = isTrue ? 1 : 0;
    } else {
        char key[kKeyTextSize];
        const char *text = resultText(result);
        if (strcmp(method, kGetKeyboard) == 0) {
            utf8CopyCut(key, text, sizeof key);
            text = key;
        }
        try {
            answer.text = text;
        } catch (const std::bad_alloc &) {
            answer.text.clear();
        }
    }
    return answer;
}

// Stores the answer for the claimed request and wakes its callback.
void storeAnswer(RequestAnswer &&answer) {
    Rendezvous &r = rendezvous();
    {
        std::lock_guard<std::mutex> guard(r.mutex);
        r.answer = std::move(answer);
    }
    r.answered.notify_one();
}

// The outstanding request's method when id names it and no reply has been
// taken for it yet; the caller then has claimed it.  nullptr else.
const char *claimById(int32_t id) {
    Rendezvous &r = rendezvous();
    std::lock_guard<std::mutex> guard(r.mutex);
    if (r.id == 0 || r.id != id || r.claimed)
        return nullptr;
    r.claimed = true;
    return r.method;
}

// Ends the outstanding request id as an empty answer (no "result" reads as
// false, 0 or ""); false when id is not outstanding or a reply claimed it.
bool endAsEmptyAnswer(int32_t id) {
    const char *method = claimById(id);
    if (method == nullptr)
        return false;
    storeAnswer(makeAnswer(method, nullptr));
    return true;
}

// Releases the output mutex over the request id and waits for its answer.
// A request whose message was dropped ends here as an empty answer, unless
// a reply (a client that guessed the id) claimed it first and brings its own.
RequestAnswer finishRequest(int32_t id) {
    if (!junlock())
        endAsEmptyAnswer(id);
    return awaitAnswer();
}

// Sends a confirmation request and waits; 1 when the client confirmed.
int askConfirmation(const char *method) {
    const int32_t id = openRequest(method);
    beginRequest(method, false);
    writeRequestClosing(id, false);
    return finishRequest(id).number != 0 ? 1 : 0;
}

// A JSON-RPC error answer: "jsonrpc" "2.0", an integer "id", an "error" and
// neither "method" nor "result".
bool isErrorAnswer(const Envelope &envelope) {
    const rapidjson::Value *jsonrpc = envelope.jsonrpc;
    const rapidjson::Value *id = envelope.id;
    return jsonrpc != nullptr && jsonrpc->IsString() && strcmp(jsonrpc->GetString(), "2.0") == 0 &&
           jsonrpc->GetStringLength() == 3 && id != nullptr && id->IsInt() &&
           envelope.error != nullptr && envelope.method == nullptr && envelope.result == nullptr;
}

}  // namespace

// Fills the slot: the request with this id and method is outstanding.
void addPendingRequest(int32_t id, const char *method) {
    Rendezvous &r = rendezvous();
    std::lock_guard<std::mutex> guard(r.mutex);
    fillSlot(r, id, method);
}

// Empties the slot, whatever id it holds.
void removePendingRequestById(int32_t) {
    Rendezvous &r = rendezvous();
    std::lock_guard<std::mutex> guard(r.mutex);
    fillSlot(r, 0, nullptr);
}

// The outstanding request's method when id is its id; nullptr otherwise
// (also for every id while the slot is empty).
const char *getMethodById(int32_t id) {
    Rendezvous &r = rendezvous();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.id != 0 && r.id == id ? r.method : nullptr;
}

int32_t outstandingRequestId() {
    Rendezvous &r = rendezvous();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.id;
}

RequestAnswer storedAnswer() {
    Rendezvous &r = rendezvous();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.answer;
}

// Routes a client reply to the outstanding request; see server_requests.h.
int routeClientResponse(const RequestDocument &request) {
    const char *method = claimById(memberInt(request, "id"));
    if (method == nullptr)
        return reportResponseWithoutRequest(request, std::string());
    storeAnswer(makeAnswer(method, replyResult(request)));
    return 0;
}

// An error answer ends the request it names as an empty answer does (no
// "result" reads as false, 0 or ""), so the engine does not wait forever
// for a client whose handler failed or that has none for the method.
bool routeErrorAnswer(const Envelope &envelope) {
    return isErrorAnswer(envelope) && endAsEmptyAnswer(envelope.id->GetInt());
}

// "setForegroundWindowConfirm": 1 when the client may raise its window.
int handleSetForegroundWindow(ClientId) {
    return askConfirmation(kSetForegroundWindowConfirm);
}

// "resetSessionConfirm": 1 when the client confirms the reset.
int handleResetSessionConfirm(ClientId) {
    return askConfirmation(kResetSessionConfirm);
}

// "zelNotify": the engine's id text and two values; returns the client's
// integer answer.
int64_t handleZELNotify(ClientId, const char *notifyId, ZelVariable *param1, ZelVariable *param2) {
    const int32_t id = openRequest(kZELNotify);
    beginRequest(kZELNotify, true);
    jprintf(2, "\"id\": \"%s\",", escapeJson(notifyId));
    jprintf(2, "\"param1\": \"%s\",", escapeJson(vptrToString(param1)));
    jprintf(2, "\"param2\": \"%s\"", escapeJson(vptrToString(param2)));
    writeRequestClosing(id, true);
    escapeJson(nullptr);
    return finishRequest(id).number;
}

// "getKeyboard": copies the client's key text into buffer (128 bytes).
void handleGetKbrd(ClientId, int wait, int type, char *buffer) {
    const int32_t id = openRequest(kGetKeyboard);
    beginRequest(kGetKeyboard, true);
    jprintf(2, "\"wait\": %s,", wait != 0 ? "true" : "false");
    jprintf(2, "\"type\": %d", type);
    writeRequestClosing(id, true);
    const RequestAnswer answer = finishRequest(id);
    if (buffer != nullptr)
        utf8CopyCut(buffer, answer.text.c_str(), kKeyTextSize);
}

// Sends a line request and copies the answer into buffer, cut to size - 1
// bytes and a NUL; returns 0.
int doReadProgramLine(const char *method, const char *prompt, char *buffer, int size) {
    const int32_t id = openRequest(method);
    beginRequest(method, true);
    jprintf(2, "\"prompt\": \"%s\",", escapeJson(prompt));
    jprintf(2, "\"size\": %d", size);
    writeRequestClosing(id, true);
    const RequestAnswer answer = finishRequest(id);
    if (buffer != nullptr && size > 0)
        utf8CopyCut(buffer, answer.text.c_str(), static_cast<size_t>(size));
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

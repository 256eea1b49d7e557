// Dispatch of client requests and the handlers that run on the main thread.
// Members of the wrong JSON type count as absent; nothing here reads a
// member with an accessor of another type.
#include "dispatch.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <zel/zel_kov.h>

#include "json_output.h"
#include "server_requests.h"
#include "validation.h"
#include "workers.h"

namespace {

constexpr int kMaxPreferences = 1024;

// A request that passed the checks: its document and its envelope.
struct Request {
    const RequestDocument &document;
    const Envelope &envelope;
};

// Room for a signed 32-bit integer's decimal digits and sign.
constexpr size_t kIntRoom = 11;

// Copies text to out; returns the end of the copy.
char *put(char *out, std::string_view text) {
    memcpy(out, text.data(), text.size());
    return out + text.size();
}

// A three-member reply: "jsonrpc", "result" (a JSON literal of at most
// kIntRoom bytes), "id".  It is put together in one piece and added to
// the message whole: the editor polls isQueueEmpty all the time.
void writeResult(const Request &request, std::string_view literal) {
    static constexpr std::string_view kHead = "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": ";
    static constexpr std::string_view kId = ",\n  \"id\": ";
    static constexpr std::string_view kEnd = "\n}\n";
    const rapidjson::Value *id = request.envelope.id;
    char reply[kHead.size() + kIntRoom + kId.size() + kIntRoom + kEnd.size()];
    char *out = put(reply, kHead);
    out = put(out, literal.substr(0, kIntRoom));
    out = put(out, kId);
    out = std::to_chars(out, out + kIntRoom, id != nullptr && id->IsInt() ? id->GetInt() : 0).ptr;
    out = put(out, kEnd);
    jlock();
    jappend(reply, static_cast<size_t>(out - reply));
    junlock();
}

void writeBoolResult(const Request &request, bool value) {
    writeResult(request, value ? "true" : "false");
}

void writeIntResult(const Request &request, int32_t value) {
    char text[kIntRoom];
    const char *end = std::to_chars(text, text + kIntRoom, value).ptr;
    writeResult(request, std::string_view(text, static_cast<size_t>(end - text)));
}

// The request's "params", or a null value when it has none.
const rapidjson::Value &paramsOf(const Request &request) {
    static const rapidjson::Value none;
    const rapidjson::Value *params = request.envelope.params;
    return params != nullptr ? *params : none;
}

// "params" a string, or an object with a string "string" and "flags".
int handleExec(ClientId id, const Request &request) {
    const rapidjson::Value *params = request.envelope.params;
    const char *command = nullptr;
    int flags = 0;
    if (params != nullptr && params->IsString()) {
        command = params->GetString();
    } else if (params != nullptr && params->IsObject()) {
        command = memberString(*params, "string");
        flags = memberInt(*params, "flags");
    }
    if (command == nullptr)
        return -1;
    KOV_ExecuteString(id, command, flags);
    return 0;
}

// "lines" and "columns" to the engine (0 when absent or not integers); no reply.
int handleSetTTYSize(ClientId id, const Request &request) {
    const rapidjson::Value &params = paramsOf(request);
    KOV_SetTTYSize(id, memberInt(params, "lines"), memberInt(params, "columns"));
    return 0;
}

// Entries "name value" from the objects of the "params" array; elements that
// are not objects with string "name" and "value" are skipped.
int handleSetPrefs(ClientId id, const Request &request) {
    char *entries[kMaxPreferences] = {};
    int count = 0;
    int status = 0;
    const rapidjson::Value &params = paramsOf(request);
    if (params.IsArray()) {
        for (rapidjson::SizeType i = 0; i < params.Size() && count < kMaxPreferences; ++i) {
            const char *name = memberString(params[i], "name");
            const char *value = memberString(params[i], "value");
            if (name == nullptr || value == nullptr)
                continue;
            size_t size = strlen(name) + strlen(value) + 2;
            entries[count] = static_cast<char *>(malloc(size));
            if (entries[count] == nullptr) {
                status = -1;
                break;
            }
            snprintf(entries[count], size, "%s %s", name, value);
            ++count;
        }
    }
    if (status == 0) {
        KOV_SetZELPreferences(id, count, entries);
        writeIntResult(request, count);
    }
    for (int i = 0; i < count; ++i)
        free(entries[i]);
    return status;
}

// Fills the breakpoint record from "params", applies it, replies true.
int handleBreakpoint(ClientId id, const Request &request) {
    const rapidjson::Value &params = paramsOf(request);
    ZelBreakpointInfo info;
    memset(&info, 0, sizeof info);
    info.file = memberString(params, "file");
    info.line = memberInt(params, "line");
    info.routine = nullptr;
    info.condition = memberString(params, "condition");
    info.once = memberBool(params, "once") ? 1 : 0;
    info.onRecompile = memberBool(params, "onRecompile") ? 1 : 0;
    const rapidjson::Value *after = findMember(params, "after");
    info.after = after != nullptr && after->IsInt() ? after->GetInt() : 1;
    int action = breakpointAction(memberBool(params, "set"), memberBool(params, "clear"),
                                  memberBool(params, "enable"), memberBool(params, "disable"),
                                  &info.enabled);
    KOV_UpdateBreakpoint(id, action, &info);
    writeBoolResult(request, true);
    return 0;
}

// Asks the running command to stop; no reply.
int handleAbort(ClientId id, const Request &) {
    KOV_RequestAbort(id);
    return 0;
}

// Replies whether no command waits in the engine's queue.
int handleIsQueueEmpty(ClientId id, const Request &request) {
    writeBoolResult(request, KOV_IsQueueEmpty(id) != 0);
    return 0;
}

// The front end's exit request; the engine reports its end itself.
int handleExit(ClientId id, const Request &) {
    KOV_ExecuteString(id, "exit", KOV_EXEC_EXIT_REQUEST);
    return 0;
}

// The three queries are queued for the worker threads; a getVar that can
// be answered at once is answered here.
int handleHistory(ClientId id, const Request &request) {
    return handOffToWorker(getRecallHistory, id, request.document);
}

int handleGetVar(ClientId id, const Request &request) {
    return answerHereOrHandOff(getVariable, id, request.document);
}

int handleGetPrefs(ClientId id, const Request &request) {
    return handOffToWorker(getPrefs, id, request.document);
}

typedef int (*RequestHandler)(ClientId, const Request &);

struct MethodEntry {
    std::string_view name;
    RequestHandler handler;
};

// The client methods in the order they are compared.
const MethodEntry kMethods[] = {
    {"exec", handleExec},
    {"setTTYSize", handleSetTTYSize},
    {"history", handleHistory},
    {"getVar", handleGetVar},
    {"setPrefs", handleSetPrefs},
    {"getPrefs", handleGetPrefs},
    {"breakpoint", handleBreakpoint},
    {"abort", handleAbort},
    {"isQueueEmpty", handleIsQueueEmpty},
    {"exit", handleExit},
};

// A validated request: the handler of its method, or the unknown-method reply.
int dispatchRequest(ClientId id, const Request &request) {
    // the name read up to its first NUL
    const std::string_view method(request.envelope.method->GetString());
    for (const MethodEntry &entry : kMethods)
        if (entry.name == method)
            return entry.handler(id, request);
    return reportUnknownMethod(request.document);
}

}  // namespace

int breakpointAction(bool set, bool clear, bool enable, bool disable, uint8_t *enabled) {
    int action = 0;
    if (!(set && clear))
        action = set ? ZEL_BP_SET : (clear ? ZEL_BP_CLEAR : 0);
    if (!clear && !(enable && disable)) {
        if (enable) {
            action |= ZEL_BP_ENABLE;
            *enabled = 1;
        } else if (disable) {
            action |= ZEL_BP_DISABLE;
            *enabled = 0;
        }
    }
    return action;
}

// Parse, check, then route a reply (an error answer included) or dispatch
// a request.  The document lives until this returns; a query handed to the
// workers takes a copy of what it needs.  Memory that runs out on the way
// ends the handling with kMessageNoMemory.
int processJsonRpc(ClientId id, const char *text) {
    try {
        ParsedRequest parsed;
        if (!parsed.parse(text))
            return kMessageNoMemory;
        const RequestDocument &request = parsed.document();
        const Envelope envelope = readEnvelope(request);
        int status = validateJson(request);
        if (status == 0 && routeErrorAnswer(envelope))
            return 0;
        if (status == 0)
            status = validateJsonRpc(request, envelope);
        if (status != 0)
            return status;
        if (envelope.method == nullptr)
            return routeClientResponse(request);
        return dispatchRequest(id, Request{request, envelope});
    } catch (const std::bad_alloc &) {
        jabandonMessage();
        return kMessageNoMemory;
    }
}

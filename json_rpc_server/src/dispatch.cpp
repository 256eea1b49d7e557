// Dispatch of client requests and the handlers that run on the main thread.
// Members of the wrong JSON type count as absent; nothing here reads a
// member with an accessor of another type.
#include "dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <zel/zel_kov.h>

#include "json_output.h"
#include "server_requests.h"
#include "validation.h"
#include "workers.h"

namespace {

constexpr int kMaxPreferences = 1024;

// A three-member reply: "jsonrpc", "result" (already JSON text), "id".
void writeResult(const RequestDocument &request, const char *result) {
    int32_t id = memberInt(request, "id");
    // Its lines in one format: the editor polls isQueueEmpty all the time.
    jlock();
    jprintf(0, "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": %s,\n  \"id\": %d\n}", result, id);
    junlock();
}

// The request's "params", or a null value when it has none.
const rapidjson::Value &paramsOf(const RequestDocument &request) {
    static const rapidjson::Value none;
    const rapidjson::Value *params = findMember(request, "params");
    return params != nullptr ? *params : none;
}

// "params" a string, or an object with a string "string" and "flags".
int handleExec(ClientId id, const RequestDocument &request) {
    const rapidjson::Value *params = findMember(request, "params");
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
int handleSetTTYSize(ClientId id, const RequestDocument &request) {
    const rapidjson::Value &params = paramsOf(request);
    KOV_SetTTYSize(id, memberInt(params, "lines"), memberInt(params, "columns"));
    return 0;
}

// Entries "name value" from the objects of the "params" array; elements that
// are not objects with string "name" and "value" are skipped.
int handleSetPrefs(ClientId id, const RequestDocument &request) {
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
        char result[16];
        snprintf(result, sizeof result, "%d", count);
        writeResult(request, result);
    }
    for (int i = 0; i < count; ++i)
        free(entries[i]);
    return status;
}

// Fills the breakpoint record from "params", applies it, replies true.
int handleBreakpoint(ClientId id, const RequestDocument &request) {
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
    writeResult(request, "true");
    return 0;
}

// Asks the running command to stop; no reply.
int handleAbort(ClientId id, const RequestDocument &) {
    KOV_RequestAbort(id);
    return 0;
}

// Replies whether no command waits in the engine's queue.
int handleIsQueueEmpty(ClientId id, const RequestDocument &request) {
    writeResult(request, KOV_IsQueueEmpty(id) != 0 ? "true" : "false");
    return 0;
}

// The front end's exit request; the engine reports its end itself.
int handleExit(ClientId id, const RequestDocument &) {
    KOV_ExecuteString(id, "exit", KOV_EXEC_EXIT_REQUEST);
    return 0;
}

// The three queries are queued for the worker threads; a getVar that can
// be answered at once is answered here.
int handleHistory(ClientId id, const RequestDocument &request) {
    return handOffToWorker(getRecallHistory, id, request);
}

int handleGetVar(ClientId id, const RequestDocument &request) {
    return answerHereOrHandOff(getVariable, id, request);
}

int handleGetPrefs(ClientId id, const RequestDocument &request) {
    return handOffToWorker(getPrefs, id, request);
}

typedef int (*RequestHandler)(ClientId, const RequestDocument &);

struct MethodEntry {
    const char *name;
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
int dispatchRequest(ClientId id, const RequestDocument &request, const char *methodText) {
    for (const MethodEntry &entry : kMethods)  // the name read up to its first NUL
        if (strcmp(methodText, entry.name) == 0)
            return entry.handler(id, request);
    return reportUnknownMethod(request);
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
        int status = validateJson(request);
        if (status == 0 && routeErrorAnswer(request))
            return 0;
        if (status == 0)
            status = validateJsonRpc(request);
        if (status != 0)
            return status;
        const char *method = memberString(request, "method");
        if (method == nullptr)
            return routeClientResponse(request);
        return dispatchRequest(id, request, method);
    } catch (const std::bad_alloc &) {
        jabandonMessage();
        return kMessageNoMemory;
    }
}

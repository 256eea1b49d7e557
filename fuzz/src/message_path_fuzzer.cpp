// libFuzzer target: the bytes of one input are a client's standard input to
// zel_machine.  They go through the server's own framing (brace counting into
// the message buffer), then each framed message through processJsonRpc:
// parse, envelope checks, dispatch, worker queries and the routing of
// replies to the server's own requests.  The engine is the stand-in of
// standin_kov.cpp, whose engine thread raises notifications and requests
// carrying the commands' bytes.
//
// After each input the target waits until the engine thread has run every
// command (answering the requests it is blocked in) and the query workers
// have answered every query (their threads stay, never more than the pool's
// size), then checks everything the server wrote: whole JSON objects
// one after another, each one strict JSON on its own.  A violation aborts,
// so libFuzzer keeps the input.  By default every message must also be
// valid UTF-8 with no \u escape of a lone UTF-16 surrogate, as strict
// decoders (Python's json.loads on bytes) require; ZEL_FUZZ_STRICT=0 lets
// both pass, as JavaScript's and Python's JSON parsers on text accept them.
//
// Threads: the fuzzing thread (main thread of the server), the stand-in's
// engine thread, and the server's query workers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include "callbacks.h"
#include "dispatch.h"
#include "framing.h"
#include "json_output.h"
#include "server_requests.h"
#include "server_state.h"
#include "standin_engine.h"
#include "workers.h"

namespace {

ClientId gClient = -1;
int gOutput = -1;
bool gStrict = true;

// Threads of this process, from /proc/self/stat (field 20).
int threadCount() {
    FILE *f = fopen("/proc/self/stat", "r");
    if (f == nullptr)
        return -1;
    char line[1024];
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    const char *p = strrchr(line, ')');
    for (int field = 2; p != nullptr && field < 20; ++field)
        p = strchr(p + 1, ' ');
    return p != nullptr ? atoi(p + 1) : -1;
}

// The reply a client gives to the outstanding request, routed as the main
// loop would route it.
void answerOutstanding() {
    const int32_t id = outstandingRequestId();
    const char *method = getMethodById(id);
    if (method == nullptr)
        return;
    const char *result = "\"line\"";
    if (strcmp(method, "zelNotify") == 0)
        result = "7";
    if (strcmp(method, "setForegroundWindowConfirm") == 0 ||
        strcmp(method, "resetSessionConfirm") == 0)
        result = "true";
    char reply[160];
    snprintf(reply, sizeof reply, "{\"jsonrpc\": \"2.0\", \"result\": %s, \"id\": %d}", result, id);
    processJsonRpc(gClient, reply);
}

// Frames the input exactly as the server's read loop does and handles each
// complete message; a message left open at the end is dropped, as at the end
// of input.
void serveBytes(const uint8_t *data, size_t size) {
    MessageBuffer buffer;
    MessageFramer framer;
    const char *bytes = reinterpret_cast<const char *>(data);
    size_t i = 0;
    while (i < size) {
        const size_t taken = framer.scan(bytes + i, size - i);
        if (!buffer.appendBytes(bytes + i, taken))
            return;
        i += taken;
        if (!framer.complete)
            return;
        processJsonRpc(gClient, buffer.text());
        buffer.reset();
        framer.reset();
    }
}

// Everything written since the last call, and the output emptied.
std::string takeOutput() {
    std::string out;
    off_t end = lseek(gOutput, 0, SEEK_CUR);
    out.resize(static_cast<size_t>(end));
    if (end > 0 && pread(gOutput, &out[0], out.size(), 0) != end)
        abort();
    if (ftruncate(gOutput, 0) != 0 || lseek(gOutput, 0, SEEK_SET) != 0)
        abort();
    return out;
}

[[noreturn]] void fail(const char *why, const std::string &message) {
    fprintf(stderr, "zel_machine output check: %s:\n%.2000s\n", why, message.c_str());
    abort();
}

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Rewrites every \uD800..\uDFFF escape inside a string to \u0020, so that
// RapidJSON, which refuses surrogates that do not pair, judges the rest.
void neutralizeSurrogateEscapes(std::string &message) {
    bool inString = false;
    for (size_t i = 0; i < message.size(); ++i) {
        const char c = message[i];
        if (c == '"') {
            inString = !inString;
        } else if (inString && c == '\\' && i + 1 < message.size()) {
            const bool unicode = message[i + 1] == 'u' && i + 5 < message.size() &&
                                 isHexDigit(message[i + 2]) && isHexDigit(message[i + 3]) &&
                                 isHexDigit(message[i + 4]) && isHexDigit(message[i + 5]);
            const char d = unicode ? static_cast<char>(message[i + 3] | 0x20) : 0;
            if (unicode && (message[i + 2] == 'd' || message[i + 2] == 'D') &&
                (d == '8' || d == '9' || (d >= 'a' && d <= 'f')))
                message.replace(i + 2, 4, "0020");
            ++i;  // the escaped character never ends the string
        }
    }
}

// Each message is a JSON object from "{" to its matching "}" with only
// white space between messages, and parses as strict JSON by itself.
void checkOutput(const std::string &out) {
    size_t i = 0;
    while (i < out.size()) {
        if (out[i] == '\n' || out[i] == ' ') {
            ++i;
            continue;
        }
        if (out[i] != '{')
            fail("bytes between messages", out.substr(i, 200));
        MessageFramer framer;
        size_t start = i;
        while (i < out.size() && !framer.feed(out[i]))
            ++i;
        if (i == out.size())
            fail("message cut short", out.substr(start));
        std::string message = out.substr(start, ++i - start);
        rapidjson::Document doc;
        if (gStrict) {
            doc.Parse<rapidjson::kParseValidateEncodingFlag>(message.c_str(), message.size());
        } else {
            neutralizeSurrogateEscapes(message);
            doc.Parse(message.c_str(), message.size());
        }
        if (doc.HasParseError() || !doc.IsObject())
            fail("message is not strict JSON", message);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    gStrict = getenv("ZEL_FUZZ_STRICT") == nullptr || strcmp(getenv("ZEL_FUZZ_STRICT"), "0") != 0;
    // The server writes to descriptor 1: make it a file in memory.
    gOutput = memfd_create("zel_machine_output", 0);
    if (gOutput < 0 || dup2(gOutput, 1) < 0)
        abort();
    close(gOutput);
    gOutput = 1;
    json_utils_init();
    static char program[] = "zel_machine";
    char *args[] = {program};
    gClient = KOV_Create(registerForCallbacks, 1, args);
    KOV_StartThreaded(gClient);
    while ((zel_state.load() & ZEL_STATE_READY) == 0)
        usleep(1000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Before the first query: the fuzzer's own threads and the engine's.
    static const int threadsAtStart = threadCount();
    serveBytes(data, size);
    standin::drain(answerOutstanding);
    if (!waitForAnsweringWorkers(4000))
        fail("a query was not answered", "");
    if (threadCount() > threadsAtStart + WorkerPool::kSize)
        fail("more threads than the query workers", std::to_string(threadCount()));
    checkOutput(takeOutput());
    standin::resetSession();
    zel_state.store(ZEL_STATE_READY);
    return 0;
}

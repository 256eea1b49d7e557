// zel_machine: serves one editor front end over standard input and output
// with JSON-RPC 2.0 and runs the engine's session in this process.
//
// Threads.  The main thread starts the session, waits for readiness, reads
// and frames one message at a time (one byte per read, so nothing beyond a
// message is consumed) and dispatches it.  The engine's thread writes the
// life-state word zel_state and sends notifications and requests; worker
// threads answer queries.  The main thread looks at zel_state only while it
// awaits readiness, after each message, and in the shutdown waits.
#include <unistd.h>
#include <zel/zel_kov.h>

#include "callbacks.h"
#include "command_line.h"
#include "dispatch.h"
#include "framing.h"
#include "json_output.h"
#include "server_state.h"
#include "validation.h"

namespace {

enum Status : int {
    kStatusEndOfInput = -4,
    kStatusReadError = -3,
    kStatusSilentClient = -2,
    kStatusNoMemory = -1,
};

constexpr int64_t kByteLimitMs = 60000;

bool stateHas(int32_t mask) {
    return (zel_state.load() & mask) != 0;
}

// Sleeps in 10 ms steps, at most steps times, until server exit is reported.
void waitForServerExit(int steps) {
    for (int i = 0; i < steps && !stateHas(ZEL_STATE_SERVER_EXIT); ++i)
        usleep(10000);
}

// Ends when the engine is ready, or has reported exit, death or server exit.
void awaitReadiness() {
    while (!stateHas(ZEL_STATE_READY | ZEL_STATE_ENDED_MASK))
        usleep(10000);
}

// Reads and frames one message into buffer: 0 when complete, else the
// status of the way out taken (end of input, read error, silence, memory).
int readMessage(int fd, MessageBuffer &buffer) {
    MessageFramer framer;
    for (;;) {
        if (!buffer.reserveByte())
            return kStatusNoMemory;
        if (buffer.used > 0 && fdWait(fd, 0, kByteLimitMs) == 0)
            return kStatusSilentClient;
        char byte = 0;
        ssize_t n = fdRead(fd, &byte, 1);
        if (n == 0)
            return kStatusEndOfInput;
        if (n < 0)
            return kStatusReadError;
        bool complete = framer.feed(byte);
        buffer.append(byte);
        if (complete)
            return 0;
    }
}

// Ways out through the input: "exit" to the engine, at most 250 ms for its
// server exit, and the -32603 reply when the buffer could not grow.
int shutDownThroughInput(ClientId id, int status) {
    KOV_ExecuteString(id, "exit", 0);
    if (!stateHas(ZEL_STATE_SERVER_EXIT))
        waitForServerExit(25);
    if (status == kStatusNoMemory)
        reportInternalError("Error reading client command: memory allocation");
    return status;
}

// Messages until the input ends or the engine reports its end.
int serveMessages(ClientId id) {
    int fd = fdGetIn();
    MessageBuffer buffer;
    for (;;) {
        int way = readMessage(fd, buffer);
        if (way != 0)
            return shutDownThroughInput(id, way);
        int status = processJsonRpc(id, buffer.text());
        buffer.reset();
        if (stateHas(ZEL_STATE_ENDED_MASK))
            return status;
    }
}

}  // namespace

int main(int argc, char **argv) {
    json_utils_init();
    char *engineArgs[kArgRoom];
    int count = buildEngineArgs(argc, argv, engineArgs);
    ClientId id = KOV_Create(registerForCallbacks, count, engineArgs);
    int status = 0;
    if (id < 0) {
        status = -1;
    } else {
        KOV_StartThreaded(id);
        awaitReadiness();
        if (!stateHas(ZEL_STATE_ENDED_MASK))
            status = serveMessages(id);
    }
    int32_t state = zel_state.load();
    if ((state == ZEL_STATE_EXIT_DONE || state == ZEL_STATE_DEATH_HINT))
        waitForServerExit(10);
    json_utils_cleanup();
    // The engine's thread and detached workers may still run: end the
    // process without running static destructors under them.
    _exit(status & 0xFF);
}

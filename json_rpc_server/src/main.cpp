// zel_machine: serves one editor front end over standard input and output
// with JSON-RPC 2.0 and runs the engine's session in this process.
//
// Threads.  The main thread starts the session, waits for readiness, reads
// and frames one message at a time (framing.cpp) and dispatches it.  The engine's thread writes the
// life-state word zel_state and sends notifications and requests; worker
// threads answer queries.  The main thread looks at zel_state only while it
// awaits readiness, after each message, and in the shutdown waits.  At the
// end it waits up to a second for answering workers and ends the process
// holding the output mutex.
#include <csignal>
#include <unistd.h>
#include <zel/zel_kov.h>

#include "callbacks.h"
#include "command_line.h"
#include "dispatch.h"
#include "framing.h"
#include "json_output.h"
#include "server_state.h"
#include "validation.h"
#include "workers.h"

namespace {

// How long the end of the process waits for workers that are answering.
constexpr int kWorkerGraceMs = 1000;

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

// Ways out through the input: "exit" to the engine, at most 250 ms for its
// server exit, and the -32603 reply when the buffer could not grow (or a
// message could not be handled for lack of memory).
int shutDownThroughInput(ClientId id, int status) {
    KOV_ExecuteString(id, "exit", 0);
    if (!stateHas(ZEL_STATE_SERVER_EXIT))
        waitForServerExit(25);
    if (status == kReadNoMemory)
        reportInternalError("Error reading client command: memory allocation");
    return status;
}

// Messages until the input ends or the engine reports its end.
int serveMessages(ClientId id) {
    int fd = fdGetIn();
    MessageBuffer buffer;
    ClientInput reader;
    for (;;) {
        ReadOutcome way = reader.read(fd, buffer);
        if (way != kMessageRead) {
            buffer.reset();  // the unfinished message is dropped: its memory first
            return shutDownThroughInput(id, way);
        }
        int status = processJsonRpc(id, buffer.text());
        buffer.reset();
        if (status == kMessageNoMemory)
            return shutDownThroughInput(id, kReadNoMemory);
        if (stateHas(ZEL_STATE_ENDED_MASK))
            return status;
    }
}

}  // namespace

int main(int argc, char **argv) {
    // A client that closes its end of standard output must not kill the
    // server: the failed write takes the read-error way out instead.
    signal(SIGPIPE, SIG_IGN);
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
    // Workers still answering get a short while to write their replies;
    // then the output mutex is taken and kept, so that the process never
    // ends in the middle of a message.
    waitForAnsweringWorkers(kWorkerGraceMs);
    jlockForExit();
    json_utils_cleanup();
    // The engine's thread and detached workers may still run: end the
    // process without running static destructors under them.
    _exit(status & 0xFF);
}

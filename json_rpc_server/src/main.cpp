// zel_machine: serves one editor front end over standard input and output
// with JSON-RPC 2.0 and runs the engine's session in this process.
//
// Threads.  The main thread starts the session, waits for readiness, reads
// and frames one message at a time (framing.cpp) and dispatches it.  The engine's thread writes the
// life-state word zel_state and sends notifications and requests; worker
// threads answer queries.  The main thread looks at zel_state only while it
// awaits readiness, after each message, and in the shutdown waits.  At the
// end it waits for answering workers while the reader of standard output
// takes their replies, and ends the process holding the output mutex.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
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

// The end of the process looks this often whether the workers are done.
constexpr int kWorkerStepMs = 100;

// A standard descriptor that the caller left closed is opened on /dev/null
// before anything else can take its number; otherwise the server's own
// pipes would become its input or output.  A closed input then reads as the
// end of input.  true when standard output was closed.
bool openMissingStandardDescriptors() {
    bool outputClosed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is fd: the ones below it are open by now.
        const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd)
            close(opened);
        outputClosed = outputClosed || fd == 1;
    }
    return outputClosed;
}

// Waits for the workers that are answering as long as their replies can
// leave: while the reader of standard output takes bytes or pauses for less
// than kReaderGoneMs.
void waitForReplies(OutputWatch &watch) {
    while (!waitForAnsweringWorkers(kWorkerStepMs) && !watch.stalled()) {
    }
}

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
        queryWorkers().answerWaiting();
        if (status == kMessageNoMemory)
            return shutDownThroughInput(id, kReadNoMemory);
        if (stateHas(ZEL_STATE_ENDED_MASK))
            return status;
    }
}

}  // namespace

int main(int argc, char **argv) {
    const bool outputClosed = openMissingStandardDescriptors();
    // A client that closes its end of standard output must not kill the
    // server: the failed write takes the read-error way out instead.
    signal(SIGPIPE, SIG_IGN);
    json_utils_init();
    // A closed standard output has no reader: the same way out.
    if (outputClosed)
        noteOutputGone();
    char *engineArgs[kArgRoom];
    int count = buildEngineArgs(argc, argv, engineArgs);
    ClientId id = KOV_Create(registerForCallbacks, count, engineArgs);
    int status = 0;
    if (id < 0) {
        status = -1;
    } else {
        KOV_StartThreaded(id);
        awaitReadiness();
        // a worker from the start, so that no query that waits needs the
        // main thread
        queryWorkers().startFirst();
        if (!stateHas(ZEL_STATE_ENDED_MASK))
            status = serveMessages(id);
    }
    int32_t state = zel_state.load();
    if ((state == ZEL_STATE_EXIT_DONE || state == ZEL_STATE_DEATH_HINT))
        waitForServerExit(10);
    // Every request read gets its reply while the reader is there; then the
    // output mutex is taken and kept, so that the process never ends in the
    // middle of a message.
    OutputWatch watch;
    waitForReplies(watch);
    jlockForExit(watch);
    json_utils_cleanup();
    // The engine's thread and detached workers may still run: end the
    // process without running static destructors under them.
    _exit(status & 0xFF);
}

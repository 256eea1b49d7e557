// Descriptor I/O, the output mutex and the JSON line writer.
//
// Every outgoing message is written whole while stdoutMutex is held (jlock ..
// junlock), by whichever thread sends it: the main thread (replies), the
// engine's thread (notifications and requests) or a worker thread (query
// replies).  escapeJson's result buffer is shared by all threads, so it is
// called only under the mutex and its result is written before the next call.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>

int fdGetIn();
int fdGetOut();
// 1 ready, 0 when limitMs passed first (negative: no limit), -1 on error.
int fdWait(int fd, int mode, int64_t limitMs);
// Reads exactly count bytes unless input ends first; -1 on error.
ssize_t fdRead(int fd, void *buffer, uint64_t count);
// Writes every byte; 0 for a null pointer or count 0; -1 on error (at once
// on standard output once its reader is gone).
ssize_t fdWrite(int fd, const void *data, uint64_t count);
void fdFlush();
void fdFlushOut();

void json_utils_init();
void json_utils_cleanup();
// Between jlock and junlock the lines of a message gather in a block that
// junlock writes once (in runs of whole lines past 64 KB).  A message leaves
// whole or not at all: when any part of it cannot be had (the block cannot
// grow, a long line or escaped text finds no heap block) the message is
// marked failed and junlock drops it whole; junlock then returns false.
void jlock();
bool junlock();
// Ends the message like junlock, but keeps the messages gathered so far
// (up to a run's size) for the next message, whichever thread writes it,
// to go out with it in one write.  For a caller that knows another message
// follows at once; jlockForExit sends what is kept.
bool junlockHolding();
// These add to the message directly: bytes as they are, and a text escaped
// as escapeJson would escape it, in one pass.  false when the block cannot
// grow (the message has then failed).  jdropMessage makes the message fail.
bool jappend(const char *bytes, size_t length);
bool jappendEscaped(const char *text);
void jdropMessage();
// For a thread whose work stopped in the middle of a message (memory ran
// out): when it holds the output mutex, its message is dropped and the
// mutex released.
void jabandonMessage();

// The end of the process waits for output while its reader takes bytes or
// pauses; a reader that has taken nothing for this long counts as gone.
constexpr int64_t kReaderGoneMs = 60000;

// Watches standard output at the end of the process: stalled() once no
// byte has gone out for limitMs since the watch began or since the last
// byte it saw go out, or once the reader has gone.
class OutputWatch {
public:
    explicit OutputWatch(int64_t limitMs = kReaderGoneMs);
    bool stalled();

private:
    int64_t limitMs_;
    uint64_t seen_;
    int64_t quietSinceMs_;
};

// Takes the output mutex at the end of the process, so that the message
// being written leaves whole, and sends what junlockHolding kept as fast as
// the reader takes it; waits while watch sees output go out and gives up
// (false, what is kept dropped) once it is stalled.
bool jlockForExit(OutputWatch &watch);

// The reader of standard output has gone (a write failed with EPIPE).
void noteOutputGone();
bool isOutputGone();
// A descriptor that becomes readable once the reader is gone; -1 before
// json_utils_init.
int outputGoneFd();
// A wait for input that no descriptor can end (the main thread's tee) is
// ended by this signal instead: noteOutputGone sends it to the thread that
// marked its wait with beginSignalledWait.  That returns false, marking
// nothing, when the reader has gone already; endSignalledWait unmarks it.
constexpr int kOutputGoneSignal = SIGURG;
bool beginSignalledWait();
void endSignalledWait();

int lockInit(pthread_mutex_t *m);
int lockDestroy(pthread_mutex_t *m);
int lockAcquire(pthread_mutex_t *m);
int lockRelease(pthread_mutex_t *m);

// The text escaped for a JSON string; valid until the next call.  null: ""
// (and the previous heap result is released).  "" as well when its heap
// block cannot be had, and the message being gathered then fails.
const char *escapeJson(const char *text);

// Adds one line to the message being gathered (between jlock and junlock):
// 2 * level blanks, the formatted text, a line feed.  Outside jlock it
// writes nothing.  A line whose heap block cannot be had makes the message
// fail.
void jprintf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

void loggit(const char *format, ...) __attribute__((format(printf, 1, 2)));

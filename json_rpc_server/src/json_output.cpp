// Descriptor I/O, the output mutex and the JSON line writer.
//
// Threads: any thread may write (main thread, engine thread, workers); only
// the main thread reads.  stdoutMutex is held for each whole message; the
// escaping buffer below is shared and used only under that mutex.  The mutex
// is statically initialised and never destroyed, so a detached thread that
// writes while main returns never touches a destroyed mutex.
#include "json_output.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <time.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "checked_memory.h"
#include "plain_syscalls.h"
#include "utf8.h"

namespace {

pthread_mutex_t stdoutMutex = PTHREAD_MUTEX_INITIALIZER;
unsigned char mutexIsInitialized = 0;

// Set by the first write that finds the reader of standard output gone; the
// pipe then becomes readable, which wakes the main thread's wait for input.
std::atomic<bool> outputGone{false};
int goneWake[2] = {-1, -1};
// The thread waiting for input in a call that only a signal ends, if any.
std::atomic<bool> waitMarked{false};
std::atomic<pthread_t> signalledWaiter{};
// Bytes written to standard output so far: the shutdown waits for the last
// message only while this grows.
std::atomic<uint64_t> bytesOut{0};
// One write call carries at most this much, so a long message shows its
// progress as it goes.
constexpr uint64_t kWriteChunk = 65536;

// The message being written by the thread that holds the output mutex: its
// lines gather here and leave at junlock with one write, or, past kRunSize
// bytes, in runs of whole lines.  Nothing goes out before the message is
// whole, and a message any part of which could not be had leaves nothing.
// The block starts as a static one of kRunSize bytes, so a message that fits
// it (every short reply, notification and request) needs no heap for the
// block; a longer one moves to a heap block, which is reused, and given back
// once it grew beyond kKeptBlock.  Guarded by stdoutMutex.
constexpr size_t kRunSize = 65536;
constexpr size_t kKeptBlock = 1 << 20;
char firstBlock[kRunSize];
struct MessageBlock {
    char *data = firstBlock;
    size_t used = 0;
    size_t size = kRunSize;
    size_t start = 0;     // where the message being written begins
    bool failed = false;  // a part could not be had: the message is dropped
};
MessageBlock message;
thread_local bool holdsOutput = false;

// A part of the message being gathered by this thread could not be had.
void markMessageFailed() {
    if (holdsOutput)
        message.failed = true;
}

// Room for more bytes in the message block; false, and the message failed,
// when it cannot grow.
bool reserveMessage(size_t more) {
    if (message.failed)
        return false;
    if (more <= message.size - message.used)
        return true;
    size_t size = message.size;
    while (size - message.used < more && size <= SIZE_MAX / 2)
        size *= 2;
    char *grown = nullptr;
    if (size - message.used >= more)
        grown = static_cast<char *>(
            message.data == firstBlock ? messageMalloc(size) : messageRealloc(message.data, size));
    if (grown == nullptr) {
        message.failed = true;
        return false;
    }
    if (message.data == firstBlock)
        memcpy(grown, firstBlock, message.used);
    message.data = grown;
    message.size = size;
    return true;
}

// Writes data in runs of whole lines of at most kRunSize bytes each; a line
// longer than that goes out alone.
void writeRuns(const char *data, size_t length) {
    size_t start = 0;
    while (start < length) {
        size_t end = length;
        if (length - start > kRunSize) {
            const void *cut = memrchr(data + start, '\n', kRunSize);
            if (cut == nullptr)
                cut = memchr(data + start + kRunSize, '\n', length - start - kRunSize);
            if (cut != nullptr)
                end = static_cast<size_t>(static_cast<const char *>(cut) - data) + 1;
        }
        fdWrite(fdGetOut(), data + start, end - start);
        start = end;
    }
}

// Empties the message block; a heap block grown beyond kKeptBlock is given
// back.
void clearMessage() {
    message.used = 0;
    message.start = 0;
    message.failed = false;
    if (message.size > kKeptBlock) {
        free(message.data);
        message = MessageBlock();
    }
}

// Takes a failed message out of the block, leaving the messages kept for
// it; false when it had failed.
bool settleMessage() {
    if (!message.failed)
        return true;
    message.used = message.start;
    message.failed = false;
    return false;
}

// Sends what the block holds and empties it.
void endMessage() {
    writeRuns(message.data, message.used);
    clearMessage();
}

// One whole line of the message, gathered while the output mutex is held.
// A thread that does not hold it writes nothing: a line of its own would
// go out ahead of the lines kept back and between another's.
void emitLine(const char *line, size_t length) {
    if (!holdsOutput || !reserveMessage(length))
        return;
    memcpy(message.data + message.used, line, length);
    message.used += length;
}

constexpr size_t kStaticSize = 1024;
char staticBuffer[kStaticSize];
char *p = staticBuffer;  // the current result block of escapeJson

// The escape letter of a character below 128, 0 when it needs none; the
// other control characters get the \u00XX form (see needsUnicodeForm).
char escapeLetter(unsigned char c) {
    switch (c) {
    case 8: return 'b';
    case 9: return 't';
    case 10: return 'n';
    case 12: return 'f';
    case 13: return 'r';
    case '"': return '"';
    case '/': return '/';
    case '\\': return '\\';
    default: return 0;
    }
}

// A control character that strict JSON refuses raw and that has no letter.
bool needsUnicodeForm(unsigned char c) {
    return (c >= 1 && c < 32 && escapeLetter(c) == 0) || c == 127;
}

// What the one-pass escaper does with each byte: copy it, end at it (NUL),
// check the UTF-8 character it begins, write \u00XX, or else write a
// reverse solidus and the letter stored.
enum : unsigned char { kCopy = 0, kEnd = 1, kMultiByte = 2, kUnicodeForm = 3 };
struct EscapeKinds {
    unsigned char kind[256];
    EscapeKinds() {
        for (int c = 0; c < 256; ++c) {
            const unsigned char b = static_cast<unsigned char>(c);
            unsigned char k = static_cast<unsigned char>(escapeLetter(b));
            if (c == 0)
                k = kEnd;
            else if (c >= 0x80)
                k = kMultiByte;
            else if (needsUnicodeForm(b))
                k = kUnicodeForm;
            kind[c] = k;
        }
    }
    unsigned char operator[](unsigned char c) const { return kind[c]; }
};
const EscapeKinds kEscapeKind;

// Escapes the character at s (not NUL) into out, at most six bytes, or
// only measures when out is null; *taken gets the bytes of s it stands
// for.  Returns the length of its escaped form.  Every reverse solidus is
// doubled, so the client decodes exactly the engine's bytes; bytes that are
// not UTF-8 (and encoded surrogates) become U+FFFD.
inline size_t escapeCharacter(const unsigned char *s, char *out, size_t *taken) {
    static const char kHex[] = "0123456789abcdef";
    const unsigned char c = *s;
    const unsigned char kind = kEscapeKind[c];
    *taken = 1;
    if (kind == kCopy) {
        if (out != nullptr)
            *out = static_cast<char>(c);
        return 1;
    }
    if (kind == kMultiByte) {
        size_t written = 0;
        *taken = utf8TakeCharacter(s, strnlen(reinterpret_cast<const char *>(s), 4), out, &written);
        return written;
    }
    if (kind == kUnicodeForm) {
        if (out != nullptr) {
            memcpy(out, "\\u00", 4);
            out[4] = kHex[c >> 4];
            out[5] = kHex[c & 0xF];
        }
        return 6;
    }
    if (out != nullptr) {
        out[0] = '\\';
        out[1] = static_cast<char>(kind);
    }
    return 2;
}

// Copies to out the bytes from s on that escaping leaves unchanged
// (printable ASCII but the quotation mark, solidus and reverse solidus), at
// most limit of them, and returns how many.  Sixteen at a time where the
// machine can: each group is stored whole before it is checked, so out
// needs 15 bytes of room beyond the run.
size_t copyPlainRun(const unsigned char *s, size_t limit, char *out) {
    size_t n = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i solidus = _mm_set1_epi8('/');
    const __m128i reverse = _mm_set1_epi8('\\');
    const __m128i del = _mm_set1_epi8(127);
    for (; n + 16 <= limit; n += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + n));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + n), v);
        // below a blank as signed bytes: the control characters and every
        // byte of 128 or more
        __m128i stops = _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote));
        stops = _mm_or_si128(stops,
                             _mm_or_si128(_mm_cmpeq_epi8(v, solidus), _mm_cmpeq_epi8(v, reverse)));
        stops = _mm_or_si128(stops, _mm_cmpeq_epi8(v, del));
        const int mask = _mm_movemask_epi8(stops);
        if (mask != 0)
            return n + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; n < limit && kEscapeKind[s[n]] == kCopy; ++n)
        out[n] = static_cast<char>(s[n]);
    return n;
}

// Escapes text into out, or only measures when out is null; returns the
// length of the escaped form.
size_t escapeInto(const char *text, char *out) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t w = 0;
    while (*s != '\0') {
        size_t taken = 0;
        w += escapeCharacter(s, out != nullptr ? out + w : nullptr, &taken);
        s += taken;
    }
    return w;
}

// true when escapeInto would copy text unchanged.
bool copiedUnchanged(const char *text) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    while (*s != '\0') {
        const unsigned char kind = kEscapeKind[*s];
        if (kind == kCopy) {
            ++s;
            continue;
        }
        const size_t n = kind == kMultiByte
                             ? utf8CharLength(s, strnlen(reinterpret_cast<const char *>(s), 4))
                             : 0;
        if (n == 0)
            return false;
        s += n;
    }
    return true;
}

// Writes a formatted line; texts written unescaped (engine identifiers) may
// hold bytes that are not UTF-8, and those go out as U+FFFD.
void writeValidLine(const char *line, size_t length) {
    if (utf8IsValid(line, length)) {
        emitLine(line, length);
        return;
    }
    char *valid = static_cast<char *>(messageMalloc(utf8Replace(line, length, nullptr)));
    if (valid == nullptr) {
        markMessageFailed();
        return;
    }
    emitLine(valid, utf8Replace(line, length, valid));
    free(valid);
}

void releaseHeapResult() {
    if (p != staticBuffer) {
        free(p);
        p = staticBuffer;
    }
}

}  // namespace

// The client's and the server's descriptors.
int fdGetIn() {
    return 0;
}
int fdGetOut() {
    return 1;
}

// select() on the one descriptor; EINTR starts the wait again in full.
int fdWait(int fd, int mode, int64_t limitMs) {
    for (;;) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        struct timeval tv;
        struct timeval *limit = nullptr;
        if (limitMs >= 0) {
            tv.tv_sec = limitMs / 1000;
            tv.tv_usec = (limitMs % 1000) * 1000;
            limit = &tv;
        }
        int rc = mode == 0 ? select(fd + 1, &set, nullptr, nullptr, limit)
                           : select(fd + 1, nullptr, &set, nullptr, limit);
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Reads until count bytes are in or input ends; EINTR is repeated, and
// EAGAIN (a descriptor handed down non-blocking) waits for input.
ssize_t fdRead(int fd, void *buffer, uint64_t count) {
    uint64_t done = 0;
    char *out = static_cast<char *>(buffer);
    while (done < count) {
        ssize_t n = plainRead(fd, out + done, count - done);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {  // a non-blocking descriptor
                fdWait(fd, 0, -1);
                continue;
            }
            loggit("Error: fdRead(): errno: %d\r\n", errno);
            return -1;
        }
        done += static_cast<uint64_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Writes every byte, going on after partial writes; EINTR is retried, and
// EAGAIN (a descriptor left non-blocking) waits until it can take more.  On
// standard output, a reader that is gone (EPIPE, SIGPIPE being ignored) is
// noted once and ends every later write at once.
ssize_t fdWrite(int fd, const void *data, uint64_t count) {
    if (data == nullptr || count == 0)
        return 0;
    const bool isOut = fd == fdGetOut();
    if (isOut && outputGone.load())
        return -1;
    const char *in = static_cast<const char *>(data);
    uint64_t done = 0;
    while (done < count) {
        const uint64_t chunk = count - done < kWriteChunk ? count - done : kWriteChunk;
        ssize_t n = plainWrite(fd, in + done, chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                fdWait(fd, 1, -1);
                continue;
            }
            if (errno == EPIPE && isOut)
                noteOutputGone();
            return -1;
        }
        done += static_cast<uint64_t>(n);
        if (isOut)
            bytesOut.fetch_add(static_cast<uint64_t>(n));
    }
    return static_cast<ssize_t>(done);
}

void noteOutputGone() {
    if (outputGone.exchange(true))
        return;
    if (goneWake[1] >= 0) {
        const char byte = 1;
        ssize_t ignored = write(goneWake[1], &byte, 1);
        (void)ignored;
    }
    // The flag is set before the mark is looked at, and the waiter marks
    // before it looks at the flag: one of the two sees the other.
    if (waitMarked.load())
        pthread_kill(signalledWaiter.load(), kOutputGoneSignal);
}

bool beginSignalledWait() {
    // The mark's store publishes the thread with it.
    signalledWaiter.store(pthread_self(), std::memory_order_relaxed);
    waitMarked.store(true);
    if (!outputGone.load())
        return true;
    waitMarked.store(false);
    return false;
}

void endSignalledWait() {
    // A signal that comes after the wait has ended finds no wait to end,
    // whatever the order: only the marking needs the full fence.
    waitMarked.store(false, std::memory_order_release);
}

bool isOutputGone() {
    return outputGone.load();
}

int outputGoneFd() {
    return goneWake[0];
}

// Nothing is buffered between the writer and the descriptor.
void fdFlush() {}
void fdFlushOut() {}

// The mutex is ready from program start; the flag only records the call.
// The wake pipe of a vanished reader is made here, once.
void json_utils_init() {
    if (goneWake[0] < 0 && pipe2(goneWake, O_CLOEXEC | O_NONBLOCK) != 0)
        goneWake[0] = goneWake[1] = -1;
    mutexIsInitialized = 1;
}

// Leaves the mutex in place: detached workers and the engine's thread may
// still write until the process ends.
void json_utils_cleanup() {}

// Take and release the output mutex around one whole message.
void jlock() {
    lockAcquire(&stdoutMutex);
    holdsOutput = true;
    message.start = message.used;
    message.failed = false;
}
bool junlock() {
    const bool whole = settleMessage();
    endMessage();
    holdsOutput = false;
    lockRelease(&stdoutMutex);
    return whole;
}
bool junlockHolding() {
    const bool whole = settleMessage();
    if (message.used >= kRunSize)
        endMessage();
    message.start = message.used;
    holdsOutput = false;
    lockRelease(&stdoutMutex);
    return whole;
}

bool jappend(const char *bytes, size_t length) {
    if (!reserveMessage(length))
        return false;
    memcpy(message.data + message.used, bytes, length);
    message.used += length;
    return true;
}

bool jappendEscaped(const char *text) {
    // Source bytes taken between two checks of the room: each gives at most
    // six bytes (a \u00XX escape), a character may run three bytes over, and
    // a plain run may store 15 bytes beyond itself.
    constexpr size_t kSegment = 4096;
    constexpr size_t kRoom = (kSegment + 3) * 6 + 15;
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *const end = s + strlen(text);
    while (s < end) {
        if (!reserveMessage(kRoom))
            return false;
        char *out = message.data + message.used;
        const unsigned char *stop =
            s + (static_cast<size_t>(end - s) < kSegment ? static_cast<size_t>(end - s) : kSegment);
        while (s < stop) {
            const size_t run = copyPlainRun(s, static_cast<size_t>(stop - s), out);
            out += run;
            s += run;
            if (s < stop) {
                size_t n = 0;
                out += escapeCharacter(s, out, &n);
                s += n;
            }
        }
        message.used = static_cast<size_t>(out - message.data);
    }
    return true;
}

void jdropMessage() {
    message.failed = true;
}

void jabandonMessage() {
    if (!holdsOutput)
        return;
    message.failed = true;
    junlock();
}

namespace {

int64_t monotonicMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

OutputWatch::OutputWatch(int64_t limitMs)
    : limitMs_(limitMs), seen_(bytesOut.load()), quietSinceMs_(monotonicMs()) {}

bool OutputWatch::stalled() {
    if (outputGone.load())
        return true;
    const uint64_t now = bytesOut.load();
    if (now != seen_) {
        seen_ = now;
        quietSinceMs_ = monotonicMs();
        return false;
    }
    return monotonicMs() - quietSinceMs_ >= limitMs_;
}

namespace {

// Sends what junlockHolding kept, a piece at a time once standard output
// can take more: a piece of at most PIPE_BUF bytes fits a pipe that has
// room, so no write blocks on a reader that stopped reading.  Once watch
// sees the reader stalled or gone the rest is dropped (false).
bool sendKeptForExit(OutputWatch &watch, int64_t stepMs) {
    constexpr size_t kPiece = PIPE_BUF;
    bool sent = true;
    size_t done = 0;
    while (done < message.used) {
        const int ready = fdWait(fdGetOut(), 1, stepMs);
        if (ready > 0) {
            const size_t left = message.used - done;
            const size_t piece = left < kPiece ? left : kPiece;
            if (fdWrite(fdGetOut(), message.data + done, piece) < 0) {
                sent = false;
                break;
            }
            done += piece;
        } else if (ready < 0 || watch.stalled()) {
            sent = false;
            break;
        }
    }
    clearMessage();
    return sent;
}

}  // namespace

// Waits for the message being written, in steps, as long as watch sees
// output go out.
bool jlockForExit(OutputWatch &watch) {
    constexpr int64_t kStepMs = 100;
    for (;;) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_nsec += kStepMs * 1000000;
        if (until.tv_nsec >= 1000000000) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000;
        }
        if (pthread_mutex_timedlock(&stdoutMutex, &until) == 0)
            return sendKeptForExit(watch, kStepMs);  // messages kept for more of their run
        if (watch.stalled())
            return false;
    }
}

// Thin POSIX mutex wrappers; each returns the POSIX result.
int lockInit(pthread_mutex_t *m) {
    return pthread_mutex_init(m, nullptr);
}
int lockDestroy(pthread_mutex_t *m) {
    return pthread_mutex_destroy(m);
}
int lockAcquire(pthread_mutex_t *m) {
    return pthread_mutex_lock(m);
}
int lockRelease(pthread_mutex_t *m) {
    return pthread_mutex_unlock(m);
}

// Escapes for a JSON string: named escapes, \u00XX for other control
// characters, solidus and every reverse solidus escaped, UTF-8 copied and
// anything else as U+FFFD.  Returns text itself when nothing changes; else a
// shared block valid until the next call (heap beyond 1023 characters).
const char *escapeJson(const char *text) {
    releaseHeapResult();
    if (text == nullptr || *text == '\0') {
        staticBuffer[0] = '\0';
        return text == nullptr ? staticBuffer : text;
    }
    if (copiedUnchanged(text))
        return text;
    size_t need = escapeInto(text, nullptr) + 1;
    char *out = staticBuffer;
    if (need > kStaticSize) {
        out = static_cast<char *>(messageMalloc(need));
        if (out == nullptr) {
            markMessageFailed();
            staticBuffer[0] = '\0';
            return staticBuffer;
        }
        p = out;
    }
    out[escapeInto(text, out)] = '\0';
    return out;
}

// One line: 2 * level blanks, the formatted text, a line feed, added to the
// message being gathered (written at once outside one).  Never cut: a line
// too long for the stack buffer is formatted again into a heap block of its
// full size, and when that cannot be had the message fails.
void jprintf(int level, const char *format, ...) {
    char stackLine[1024];
    size_t indent = level > 0 ? 2 * static_cast<size_t>(level) : 0;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    char *line = stackLine;
    int body = -1;
    if (indent < sizeof stackLine) {
        memset(stackLine, ' ', indent);
        body = vsnprintf(stackLine + indent, sizeof stackLine - indent, format, args);
    } else {
        body = vsnprintf(nullptr, 0, format, args);
    }
    va_end(args);
    if (body >= 0) {
        size_t total = indent + static_cast<size_t>(body) + 1;  // with the line feed
        if (total >= sizeof stackLine) {
            line = static_cast<char *>(messageMalloc(total + 1));
            if (line != nullptr) {
                memset(line, ' ', indent);
                vsnprintf(line + indent, total - indent, format, again);
            }
        }
        if (line != nullptr) {
            line[total - 1] = '\n';
            writeValidLine(line, total);
        } else {
            markMessageFailed();
        }
        if (line != stackLine)
            free(line);
    } else {
        markMessageFailed();
    }
    va_end(again);
}

// Diagnostics are never written: the streams carry JSON only.
void loggit(const char *, ...) {}

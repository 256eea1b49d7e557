// Descriptor I/O, the output mutex and the JSON line writer.
//
// Threads: any thread may write (main thread, engine thread, workers); only
// the main thread reads.  stdoutMutex is held for each whole message; the
// escaping buffer below is shared and used only under that mutex.  The mutex
// is statically initialised and never destroyed, so a detached thread that
// writes while main returns never touches a destroyed mutex.
#include "json_output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>
#include <unistd.h>

namespace {

pthread_mutex_t stdoutMutex = PTHREAD_MUTEX_INITIALIZER;
unsigned char mutexIsInitialized = 0;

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

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A reverse solidus that opens \uXXXX passes through unchanged.
bool isUnicodeEscape(const char *s) {
    return s[0] == '\\' && s[1] == 'u' && isHex(s[2]) && isHex(s[3]) && isHex(s[4]) && isHex(s[5]);
}

// Extra bytes that the escaped form of s[0] needs (0 when copied as is).
size_t extraBytes(const char *s) {
    unsigned char c = static_cast<unsigned char>(*s);
    if (needsUnicodeForm(c))
        return 5;
    if (c < 128 && escapeLetter(c) != 0 && !isUnicodeEscape(s))
        return 1;
    return 0;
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

// Reads until count bytes are in or input ends; EINTR is repeated.
ssize_t fdRead(int fd, void *buffer, uint64_t count) {
    uint64_t done = 0;
    char *out = static_cast<char *>(buffer);
    while (done < count) {
        ssize_t n = read(fd, out + done, count - done);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            loggit("Error: fdRead(): errno: %d\r\n", errno);
            return -1;
        }
        done += static_cast<uint64_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Writes every byte, going on after partial writes; EINTR/EAGAIN retried.
ssize_t fdWrite(int fd, const void *data, uint64_t count) {
    if (data == nullptr || count == 0)
        return 0;
    const char *in = static_cast<const char *>(data);
    uint64_t done = 0;
    while (done < count) {
        ssize_t n = write(fd, in + done, count - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return -1;
        }
        done += static_cast<uint64_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Nothing is buffered between the writer and the descriptor.
void fdFlush() {}
void fdFlushOut() {}

// The mutex is ready from program start; the flag only records the call.
void json_utils_init() {
    mutexIsInitialized = 1;
}

// Leaves the mutex in place: detached workers and the engine's thread may
// still write until the process ends.
void json_utils_cleanup() {}

// Take and release the output mutex around one whole message.
void jlock() {
    lockAcquire(&stdoutMutex);
}
void junlock() {
    lockRelease(&stdoutMutex);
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
// characters, solidus escaped, \uXXXX and bytes >= 128 unchanged.  Returns
// text itself when nothing needs escaping; else a shared block valid until
// the next call (heap beyond 1023 characters).
const char *escapeJson(const char *text) {
    releaseHeapResult();
    if (text == nullptr || *text == '\0') {
        staticBuffer[0] = '\0';
        return text == nullptr ? staticBuffer : text;
    }
    size_t length = 0;
    size_t extra = 0;
    for (const char *s = text; *s; ++s, ++length)
        extra += extraBytes(s);
    if (extra == 0)
        return text;
    size_t need = length + extra + 1;
    char *out = staticBuffer;
    if (need > kStaticSize) {
        out = static_cast<char *>(malloc(need));
        if (out == nullptr) {
            staticBuffer[0] = '\0';
            return staticBuffer;
        }
        p = out;
    }
    char *w = out;
    for (const char *s = text; *s; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        size_t more = extraBytes(s);
        if (more == 5) {
            w += snprintf(w, 7, "\\u%04x", c);
        } else if (more == 1) {
            *w++ = '\\';
            *w++ = escapeLetter(c);
        } else {
            *w++ = static_cast<char>(c);
        }
    }
    *w = '\0';
    return out;
}

// One line: 2 * level blanks, the formatted text, a line feed, written with
// a single fdWrite.  Never cut: a line too long for the stack buffer is
// formatted again into a heap block of its full size.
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
            line = static_cast<char *>(malloc(total + 1));
            if (line != nullptr) {
                memset(line, ' ', indent);
                vsnprintf(line + indent, total - indent, format, again);
            }
        }
        if (line != nullptr) {
            line[total - 1] = '\n';
            fdWrite(fdGetOut(), line, total);
        }
        if (line != stackLine)
            free(line);
    }
    va_end(again);
}

// Diagnostics are never written: the streams carry JSON only.
void loggit(const char *, ...) {}

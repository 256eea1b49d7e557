// Message framing: brace counting, the growing message buffer, and the
// reading of one message from the client (main thread only).
#include "framing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>

#include "json_output.h"

namespace {

enum class Awaited { Input, Silence, OutputGone };

// The white space that JSON allows around a value.
bool isWhiteSpace(char byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r';
}

// Waits until fd has input (or an error of the wait, which the read then
// decides), limitMs passes (negative: no limit), or the reader of standard
// output has gone, which ends the wait at once.  A wait interrupted by a
// signal starts again in full.
Awaited awaitInput(int fd, int64_t limitMs) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {outputGoneFd(), POLLIN, 0}};
    const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    const int timeout = limitMs < 0 ? -1 : static_cast<int>(limitMs);
    for (;;) {
        const int rc = poll(fds, count, timeout);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc == 0)
            return Awaited::Silence;
        if (isOutputGone())
            return Awaited::OutputGone;
        return Awaited::Input;
    }
}

}  // namespace

bool MessageFramer::feed(char byte) {
    if (escape) {
        escape = false;
    } else if (byte == '"') {
        inString = !inString;
    } else if (byte == '\\') {
        escape = true;
    } else if (!inString && byte == '{') {
        ++depth;
    } else if (!inString && byte == '}') {
        --depth;
        // A "}" with no "{" open ends the message at once: it is a parse
        // error, and the next message frames from depth 0 again.
        if (depth <= 0)
            complete = true;
    }
    return complete;
}

void MessageFramer::reset() {
    *this = MessageFramer();
}

bool MessageBuffer::reserveByte() {
    if (used + 1 < size)
        return true;
    size_t grown = size * 2;
    if (heap == nullptr) {
        char *block = static_cast<char *>(malloc(grown));
        if (block == nullptr)
            return false;
        memcpy(block, local, used + 1);
        heap = block;
    } else {
        char *block = static_cast<char *>(realloc(heap, grown));
        if (block == nullptr)
            return false;
        heap = block;
    }
    size = grown;
    return true;
}

void MessageBuffer::append(char byte) {
    char *out = heap != nullptr ? heap : local;
    out[used++] = byte;
    out[used] = '\0';
}

void MessageBuffer::reset() {
    free(heap);
    heap = nullptr;
    size = kLocalSize;
    used = 0;
    local[0] = '\0';
}

// White space before a message's first other byte is stored as part of it
// but waits without limit, so an idle client that ends its messages with a
// line end keeps its session; from the first other byte on, each byte must
// come within kByteLimitMs.
ReadOutcome readMessage(int fd, MessageBuffer &buffer) {
    MessageFramer framer;
    bool begun = false;
    for (;;) {
        if (!buffer.reserveByte())
            return kReadNoMemory;
        const Awaited awaited = awaitInput(fd, begun ? kByteLimitMs : -1);
        if (awaited == Awaited::Silence)
            return kReadSilentClient;
        if (awaited == Awaited::OutputGone)
            return kReadError;
        char byte = 0;
        ssize_t n = fdRead(fd, &byte, 1);
        if (n == 0)
            return kReadEndOfInput;
        if (n < 0)
            return kReadError;
        begun = begun || !isWhiteSpace(byte);
        bool complete = framer.feed(byte);
        buffer.append(byte);
        if (complete)
            return kMessageRead;
    }
}

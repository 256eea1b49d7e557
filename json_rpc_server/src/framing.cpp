// Message framing: brace counting, the growing message buffer, and the
// reading of one message from the client (main thread only).
#include "framing.h"

#include <cstdlib>
#include <cstring>

#include "json_output.h"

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
        if (depth == 0)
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

ReadOutcome readMessage(int fd, MessageBuffer &buffer) {
    MessageFramer framer;
    for (;;) {
        if (!buffer.reserveByte())
            return kReadNoMemory;
        if (buffer.used > 0 && fdWait(fd, 0, kByteLimitMs) == 0)
            return kReadSilentClient;
        char byte = 0;
        ssize_t n = fdRead(fd, &byte, 1);
        if (n == 0)
            return kReadEndOfInput;
        if (n < 0)
            return kReadError;
        bool complete = framer.feed(byte);
        buffer.append(byte);
        if (complete)
            return kMessageRead;
    }
}

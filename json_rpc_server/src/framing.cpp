// Message framing: brace counting, the growing message buffer, and the
// reading of one message from the client (main thread only).
//
// A pipe on stdin is read by peeking: tee() copies what the pipe holds into
// a private pipe without consuming it, the copy is framed byte by byte, and
// then exactly the message's bytes are read from stdin.  Any other stdin is
// read one byte per read.  Either way nothing beyond a message's closing
// brace is ever consumed.
#include "framing.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Frames one byte of the message: stored, and counted for the framer and
// for the start of the time limit.  Returns the outcome once the message is
// complete or the buffer cannot grow, else kReadMoreInput.
ReadOutcome ClientInput::take(char byte, MessageBuffer &buffer) {
    if (!buffer.reserveByte())
        return kReadNoMemory;
    begun_ = begun_ || !isWhiteSpace(byte);
    const bool complete = framer_.feed(byte);
    buffer.append(byte);
    return complete ? kMessageRead : kReadMoreInput;
}

// A pipe on stdin is peeked at through a private pipe: tee() copies what
// it holds without consuming it.
bool ClientInput::canPeek(int fd) {
    if (!peekChecked_) {
        peekChecked_ = true;
        struct stat st;
        peeking_ = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) &&
                   pipe2(copy_, O_CLOEXEC | O_NONBLOCK) == 0;
    }
    return peeking_;
}

// Frames the bytes that stdin holds now, then consumes from stdin exactly
// those that belong to the message.  The peeked bytes left over are the
// head of stdin still, so the next message frames from them; stdin is
// peeked at again only when none are left.
ReadOutcome ClientInput::readPeeked(int fd, MessageBuffer &buffer) {
    if (peekedBegin_ == peekedEnd_) {
        const ssize_t copied = tee(fd, copy_[1], kPeekSize, SPLICE_F_NONBLOCK);
        if (copied < 0) {
            if (errno != EAGAIN && errno != EINTR)
                peeking_ = false;  // from now on one byte per read
            return kReadMoreInput;
        }
        if (copied == 0)
            return kReadEndOfInput;
        if (fdRead(copy_[0], peeked_, static_cast<uint64_t>(copied)) != copied)
            return kReadError;
        peekedBegin_ = 0;
        peekedEnd_ = static_cast<size_t>(copied);
    }
    ReadOutcome outcome = kReadMoreInput;
    size_t used = peekedBegin_;
    while (used < peekedEnd_ && outcome == kReadMoreInput)
        outcome = take(peeked_[used++], buffer);
    if (outcome == kReadNoMemory)
        --used;  // that byte was not stored
    // The same bytes again, now taken from stdin.
    const ssize_t count = static_cast<ssize_t>(used - peekedBegin_);
    if (count > 0 && fdRead(fd, peeked_ + peekedBegin_, static_cast<uint64_t>(count)) != count)
        return kReadError;
    peekedBegin_ = used;
    return outcome;
}

// One byte per read, for stdin of any other kind.
ReadOutcome ClientInput::readOneByte(int fd, MessageBuffer &buffer) {
    if (!buffer.reserveByte())
        return kReadNoMemory;
    char byte = 0;
    const ssize_t n = fdRead(fd, &byte, 1);
    if (n == 0)
        return kReadEndOfInput;
    if (n < 0)
        return kReadError;
    return take(byte, buffer);
}

// White space before a message's first other byte is stored as part of it
// but waits without limit, so an idle client that ends its messages with a
// line end keeps its session; from the first other byte on, each byte must
// come within kByteLimitMs.  Nothing after the message's closing brace is
// consumed.
ReadOutcome ClientInput::read(int fd, MessageBuffer &buffer) {
    framer_.reset();
    begun_ = false;
    for (;;) {
        if (!buffer.reserveByte())
            return kReadNoMemory;
        const Awaited awaited = awaitInput(fd, begun_ ? kByteLimitMs : -1);
        if (awaited == Awaited::Silence)
            return kReadSilentClient;
        if (awaited == Awaited::OutputGone)
            return kReadError;
        const ReadOutcome outcome = canPeek(fd) ? readPeeked(fd, buffer) : readOneByte(fd, buffer);
        if (outcome != kReadMoreInput)
            return outcome;
    }
}

ClientInput::~ClientInput() {
    if (copy_[0] >= 0) {
        close(copy_[0]);
        close(copy_[1]);
    }
}

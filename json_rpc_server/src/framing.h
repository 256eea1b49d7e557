// Framing of client messages: one JSON object after another on standard
// input, each ending where its closing brace brings the depth back to 0.
#pragma once

#include <cstddef>
#include <cstdint>

// Brace counting outside strings; within the object a reverse solidus makes
// the next byte count for nothing, inside a string and outside it alike.
// Before the first "{" strings and escapes are not tracked.  The message is
// complete when a "}" brings the depth back to 0, or below it (a stray "}").
// Bytes other than white space before the first "{" (a "]" or "," left from
// a batch, a NUL) are a message of their own that ends before that "{", so
// the object after them frames from depth 0.
struct MessageFramer {
    int32_t depth = 0;
    bool inString = false;
    bool escape = false;
    bool stray = false;  // bytes other than white space before the first "{"
    bool complete = false;

    // Frames the next n bytes of the message: returns how many of them
    // belong to it, all of them unless it is complete within them (it ends
    // with the last byte counted, or before the "{" that follows stray
    // bytes).  The state carries over from one call to the next.
    size_t scan(const char *bytes, size_t n);
    // Takes one byte of a message that begins at its "{" (as a reader of the
    // server's own messages frames them); true once the message is complete.
    bool feed(char byte);
    void reset();

    // The bytes that the framer looks at together within the object.
    static constexpr size_t kBlock = 16;

private:
    // One byte that matters: false when the message ends before it.
    bool take(unsigned char byte);
    size_t takeBlock(const unsigned char *b);
};

// The text of one message: a 1024-byte local buffer, moved to a heap block
// that doubles whenever the text (with its NUL) no longer fits.
struct MessageBuffer {
    static constexpr size_t kLocalSize = 1024;
    char local[kLocalSize];
    char *heap = nullptr;
    size_t size = kLocalSize;
    size_t used = 0;

    MessageBuffer() { local[0] = '\0'; }
    ~MessageBuffer() { reset(); }
    MessageBuffer(const MessageBuffer &) = delete;
    MessageBuffer &operator=(const MessageBuffer &) = delete;

    // Makes room for one more byte; false when the block cannot grow.
    bool reserveByte();
    // Stores count bytes and a NUL after them, growing as often as needed;
    // false, storing nothing, when the block cannot grow.
    bool appendBytes(const char *bytes, size_t count);
    const char *text() const { return heap != nullptr ? heap : local; }
    bool onHeap() const { return heap != nullptr; }
    // Frees the heap block and starts again empty in the local buffer.
    void reset();

private:
    bool growTo(size_t need);
};

// How reading a message ended: kMessageRead, or the status of the way out.
enum ReadOutcome : int {
    kMessageRead = 0,
    kReadNoMemory = -1,
    kReadSilentClient = -2,
    kReadError = -3,
    kReadEndOfInput = -4,
    kReadMoreInput = 1,  // within the reader only: the message goes on
};

// Once a message's first "{" has come, each further byte must come within
// this time.
constexpr int64_t kByteLimitMs = 60000;

// Reads the client's messages from stdin, one at a time (main thread).
class ClientInput {
public:
    ClientInput() = default;
    ~ClientInput();
    ClientInput(const ClientInput &) = delete;
    ClientInput &operator=(const ClientInput &) = delete;

    // Reads one message from fd into buffer, consuming nothing beyond its
    // closing brace.  A reader of standard output that has gone ends the
    // read as a read error.
    ReadOutcome read(int fd, MessageBuffer &buffer);

private:
    static constexpr size_t kPeekSize = 65536;
    ReadOutcome frame(const char *bytes, size_t n, MessageBuffer &buffer, size_t *taken);
    bool canPeek(int fd);
    ReadOutcome readPeeked(int fd, MessageBuffer &buffer, bool wait);
    ReadOutcome readOneByte(int fd, MessageBuffer &buffer);

    MessageFramer framer_;
    // A "{" read a byte at a time that ended stray bytes: the first byte of
    // the next message.
    bool carriedOpen_ = false;
    bool peekChecked_ = false;
    bool peeking_ = false;
    bool teeWaits_ = false;  // tee() waits for input between messages
    int copy_[2] = {-1, -1};
    // Bytes peeked at and not consumed yet: the head of stdin.
    char peeked_[kPeekSize];
    size_t peekedBegin_ = 0;
    size_t peekedEnd_ = 0;
};

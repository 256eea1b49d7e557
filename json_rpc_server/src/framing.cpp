// Message framing: brace counting, the growing message buffer, and the
// reading of one message from the client (main thread only).
//
// A pipe on stdin is read by peeking: tee() copies what the pipe holds into
// a private pipe without consuming it, the copy is framed a chunk at a time,
// and then exactly the message's bytes are read from stdin.  Between
// messages tee() itself waits for input, which saves a readiness wait per
// message; a reader of standard output that goes meanwhile ends that wait
// with kOutputGoneSignal.  Any other stdin is read one byte per read.
// Either way nothing beyond a message's closing brace is ever consumed.
#include "framing.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_output.h"
#include "plain_syscalls.h"

namespace {

enum class Awaited { Input, Silence, OutputGone };

// What a byte means to the framer: the scan skips every byte whose kind
// has none of the bits that matter where it stands.
enum : unsigned char {
    kQuote = 1,
    kReverseSolidus = 2,
    kOpen = 4,
    kClose = 8,
    kWhiteSpace = 16,  // as JSON allows around a value
};
constexpr unsigned char kMattersInString = kQuote | kReverseSolidus;
constexpr unsigned char kMattersInObject = kQuote | kReverseSolidus | kOpen | kClose;

struct ByteKinds {
    unsigned char kind[256] = {};
    ByteKinds() {
        kind[static_cast<unsigned char>('"')] = kQuote;
        kind[static_cast<unsigned char>('\\')] = kReverseSolidus;
        kind[static_cast<unsigned char>('{')] = kOpen;
        kind[static_cast<unsigned char>('}')] = kClose;
        kind[static_cast<unsigned char>(' ')] = kWhiteSpace;
        kind[static_cast<unsigned char>('\t')] = kWhiteSpace;
        kind[static_cast<unsigned char>('\n')] = kWhiteSpace;
        kind[static_cast<unsigned char>('\r')] = kWhiteSpace;
    }
};
const ByteKinds kByteKinds;

// The write end of the private pipe: the signal that ends a tee() waiting
// for input makes it non-blocking, so that a tee() the signal came just
// before returns at once too.
std::atomic<int> teeTarget{-1};

void onOutputGoneSignal(int) {
    const int saved = errno;
    const int fd = teeTarget.load();
    if (fd >= 0)
        fcntl(fd, F_SETFL, O_NONBLOCK);
    errno = saved;
}

// Without SA_RESTART, so that the signal ends the wait it comes in.
bool catchOutputGoneSignal() {
    struct sigaction action = {};
    action.sa_handler = onOutputGoneSignal;
    sigemptyset(&action.sa_mask);
    return sigaction(kOutputGoneSignal, &action, nullptr) == 0;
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

// The bytes that can matter within the object (quotes, reverse solidi,
// braces) among the kBlock bytes from b on, as bits from the lowest up.
uint32_t candidates(const unsigned char *b) {
    static_assert(MessageFramer::kBlock == 16, "one SSE2 register");
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    const __m128i quotes =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    const __m128i braces =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('{')), _mm_cmpeq_epi8(v, _mm_set1_epi8('}')));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_or_si128(quotes, braces)));
#else
    uint32_t bits = 0;
    for (size_t i = 0; i < MessageFramer::kBlock; ++i)
        if ((kByteKinds.kind[b[i]] & kMattersInObject) != 0)
            bits |= 1u << i;
    return bits;
#endif
}

}  // namespace

inline bool MessageFramer::take(unsigned char byte) {
    const unsigned char kind = kByteKinds.kind[byte];
    if (escape) {
        escape = false;
        return true;
    }
    if (depth == 0 && kind != kOpen && kind != kClose) {
        // Before the first "{" quotes and reverse solidi are stray bytes
        // like any other, so that "{" always begins the message.
        if (kind != kWhiteSpace)
            stray = true;
        return true;
    }
    if (kind == kQuote) {
        inString = !inString;
    } else if (kind == kReverseSolidus) {
        escape = true;
    } else if (kind == kOpen && !inString) {
        if (depth == 0 && stray) {
            complete = true;
            return false;
        }
        ++depth;
    } else if (kind == kClose && !inString) {
        --depth;
        // A "}" with no "{" open ends the message at once: it is a parse
        // error, and the next message frames from depth 0 again.
        if (depth <= 0)
            complete = true;
    }
    return true;
}

// Takes, in order, the bytes of the block at b that can matter: the others
// change nothing within the object.  The byte after a reverse solidus
// counts for nothing, whatever it is.  Returns how many of the block's
// bytes belong to the message: all of them unless it ends within them.
size_t MessageFramer::takeBlock(const unsigned char *b) {
    uint32_t bits = candidates(b);
    while (bits != 0) {
        const unsigned at = static_cast<unsigned>(__builtin_ctz(bits));
        bits &= bits - 1;
        take(b[at]);
        if (complete)
            return at + 1;
        if (escape && at + 1 < kBlock) {
            escape = false;
            bits &= ~(1u << (at + 1));
        }
    }
    return kBlock;
}

size_t MessageFramer::scan(const char *bytes, size_t n) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(bytes);
    size_t i = 0;
    while (i < n) {
        // Within the object only quotes, reverse solidi and braces outside
        // strings matter: the bytes between them are passed over here, a
        // block at a time while whole blocks are left.
        if (depth > 0 && !escape) {
            if (n - i >= kBlock) {
                i += takeBlock(b + i);
                if (complete)
                    return i;
                continue;
            }
            const unsigned char matters = inString ? kMattersInString : kMattersInObject;
            while (i < n && (kByteKinds.kind[b[i]] & matters) == 0)
                ++i;
            if (i == n)
                break;
        }
        if (!take(b[i]))
            return i;
        ++i;
        if (complete)
            return i;
    }
    return n;
}

bool MessageFramer::feed(char byte) {
    take(static_cast<unsigned char>(byte));
    return complete;
}

void MessageFramer::reset() {
    *this = MessageFramer();
}

bool MessageBuffer::reserveByte() {
    return used + 1 < size || growTo(used + 2);
}

// Doubles the size until need bytes fit: the first time into a heap block
// that takes the text so far, later by resizing that block.
bool MessageBuffer::growTo(size_t need) {
    size_t grown = size;
    while (grown < need)
        grown *= 2;
    if (grown == size)
        return true;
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

bool MessageBuffer::appendBytes(const char *bytes, size_t count) {
    if (count == 0)
        return true;
    if (!growTo(used + count + 1))
        return false;
    char *out = heap != nullptr ? heap : local;
    memcpy(out + used, bytes, count);
    used += count;
    out[used] = '\0';
    return true;
}

void MessageBuffer::reset() {
    free(heap);
    heap = nullptr;
    size = kLocalSize;
    used = 0;
    local[0] = '\0';
}

// Frames bytes of the message and stores those that belong to it (*taken
// of them).  Returns the outcome once the message is complete or the buffer
// cannot grow (nothing stored), else kReadMoreInput.
ReadOutcome ClientInput::frame(const char *bytes, size_t n, MessageBuffer &buffer, size_t *taken) {
    MessageFramer before = framer_;
    *taken = framer_.scan(bytes, n);
    if (!buffer.appendBytes(bytes, *taken)) {
        framer_ = before;
        *taken = 0;
        return kReadNoMemory;
    }
    return framer_.complete ? kMessageRead : kReadMoreInput;
}

// A pipe on stdin is peeked at through a private pipe: tee() copies what
// it holds without consuming it.
bool ClientInput::canPeek(int fd) {
    if (!peekChecked_) {
        peekChecked_ = true;
        struct stat st;
        peeking_ = fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && pipe2(copy_, O_CLOEXEC) == 0;
        if (peeking_) {
            teeTarget.store(copy_[1]);
            teeWaits_ = catchOutputGoneSignal();
        }
    }
    return peeking_;
}

// Frames the bytes that stdin holds now, then consumes from stdin exactly
// those that belong to the message.  The peeked bytes left over are the
// head of stdin still, so the next message frames from them; stdin is
// peeked at again only when none are left.  With wait, tee() waits for
// input (stdin handed down non-blocking cannot: then a readiness wait comes
// first from now on).
ReadOutcome ClientInput::readPeeked(int fd, MessageBuffer &buffer, bool wait) {
    if (peekedBegin_ == peekedEnd_) {
        if (wait && !beginSignalledWait())
            return kReadMoreInput;  // the caller sees the reader gone
        const ssize_t copied = plainTee(fd, copy_[1], kPeekSize, wait ? 0 : SPLICE_F_NONBLOCK);
        const int error = errno;
        if (wait)
            endSignalledWait();
        if (copied < 0) {
            if (error == EAGAIN && wait)
                teeWaits_ = false;
            else if (error != EAGAIN && error != EINTR)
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
    size_t taken = 0;
    const ReadOutcome outcome =
        frame(peeked_ + peekedBegin_, peekedEnd_ - peekedBegin_, buffer, &taken);
    const size_t used = peekedBegin_ + taken;
    // The same bytes again, now taken from stdin.
    const ssize_t count = static_cast<ssize_t>(used - peekedBegin_);
    if (count > 0 && fdRead(fd, peeked_ + peekedBegin_, static_cast<uint64_t>(count)) != count)
        return kReadError;
    peekedBegin_ = used;
    return outcome;
}

// One byte per read, for stdin of any other kind.  A "{" that ends stray
// bytes has been read already: it is kept as the next message's first byte.
ReadOutcome ClientInput::readOneByte(int fd, MessageBuffer &buffer) {
    char byte = 0;
    const ssize_t n = fdRead(fd, &byte, 1);
    if (n == 0)
        return kReadEndOfInput;
    if (n < 0)
        return kReadError;
    size_t taken = 0;
    const ReadOutcome outcome = frame(&byte, 1, buffer, &taken);
    carriedOpen_ = outcome == kMessageRead && taken == 0;
    return outcome;
}

// White space and stray bytes before a message's first "{" are stored as
// part of it but wait without limit, so an idle client that ends its
// messages with a line end (or a batch with its "]") keeps its session; from
// the first "{" on, each byte must come within kByteLimitMs.  Nothing after
// the message's closing brace is consumed.
ReadOutcome ClientInput::read(int fd, MessageBuffer &buffer) {
    framer_.reset();
    if (carriedOpen_) {
        carriedOpen_ = false;
        size_t taken = 0;
        if (frame("{", 1, buffer, &taken) == kReadNoMemory)
            return kReadNoMemory;
    }
    for (;;) {
        if (!buffer.reserveByte())
            return kReadNoMemory;
        // Bytes peeked at and not consumed are in stdin still: no wait.
        // A wait without limit is tee()'s own.
        const bool peeked = peekedBegin_ < peekedEnd_;
        const bool teeWaits = !peeked && framer_.depth == 0 && canPeek(fd) && teeWaits_;
        const Awaited awaited = peeked || teeWaits
                                    ? (isOutputGone() ? Awaited::OutputGone : Awaited::Input)
                                    : awaitInput(fd, framer_.depth > 0 ? kByteLimitMs : -1);
        if (awaited == Awaited::Silence)
            return kReadSilentClient;
        if (awaited == Awaited::OutputGone)
            return kReadError;
        const ReadOutcome outcome =
            canPeek(fd) ? readPeeked(fd, buffer, teeWaits) : readOneByte(fd, buffer);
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

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "failing_allocations.h"
#include "json_output.h"
#include "stdout_capture.h"

namespace {

struct EscapeCase {
    std::string in;
    std::string out;
};

// Each entry: a text and its escaped form.
const EscapeCase kEscapes[] = {
    {"abc", "abc"},
    {"say \"hi\"", "say \\\"hi\\\""},
    {"a/b", "a\\/b"},
    {"back\\slash", "back\\\\slash"},
    {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
    {"\x01", "\\u0001"},
    {"a\x0b"
     "b",
     "a\\u000bb"},
    {"\x1f\x7f", "\\u001f\\u007f"},
    // Every reverse solidus is doubled, a \uXXXX in the text included, so
    // the client decodes the very bytes that were given.
    {"\\u00e9", "\\\\u00e9"},
    {"C:\\users\\u0041dmin", "C:\\\\users\\\\u0041dmin"},
    {"\\ud800", "\\\\ud800"},
    {"end\\u12", "end\\\\u12"},
    {"end\\", "end\\\\"},
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    // Bytes that are not UTF-8 become U+FFFD: one for each stray byte, one
    // for a character's beginning without its end, one for an encoded
    // surrogate; overlong forms and code points above U+10FFFF too.
    {"caf\xe9", "caf\xef\xbf\xbd"},
    {"\x80\xff", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"a\xe2\x82z", "a\xef\xbf\xbdz"},
    {"\xed\xa0\x80x", "\xef\xbf\xbdx"},
    {"\xed\xb0\x80", "\xef\xbf\xbd"},
    {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    {"\xf0\x9f\x98", "\xef\xbf\xbd"},
};

TEST(EscapeJson, TableOfTexts) {
    for (const EscapeCase &c : kEscapes)
        EXPECT_EQ(escapeJson(c.in.c_str()), c.out) << "input: " << c.in;
}

TEST(EscapeJson, NoRawControlCharacterEverLeaves) {
    for (int c = 1; c < 128; ++c) {
        char in[2] = {static_cast<char>(c), '\0'};
        const char *out = escapeJson(in);
        for (const char *s = out; *s; ++s) {
            unsigned char b = static_cast<unsigned char>(*s);
            EXPECT_FALSE(b < 32 || b == 127) << "character " << c;
        }
    }
}

TEST(EscapeJson, UnchangedTextIsReturnedItself) {
    const char *plain = "abc";
    const char *empty = "";
    EXPECT_EQ(escapeJson(plain), plain);
    EXPECT_EQ(escapeJson(empty), empty);
}

TEST(EscapeJson, NullGivesEmptyText) {
    const char *out = escapeJson(nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out, "");
}

TEST(EscapeJson, StaticBufferUpTo1023Characters) {
    std::string in(1022, 'a');
    in[0] = '"';  // one escape: 1023 characters out
    const char *first = escapeJson(in.c_str());
    EXPECT_EQ(strlen(first), 1023u);
    std::string again(1022, 'b');
    again[5] = '/';
    const char *second = escapeJson(again.c_str());
    EXPECT_EQ(first, second) << "both short results share the static block";
}

TEST(EscapeJson, HeapBlockBeyond1023AndFreedByNextCall) {
    std::string in(1023, 'a');
    in[10] = '"';  // 1024 characters out
    const char *out = escapeJson(in.c_str());
    ASSERT_EQ(strlen(out), 1024u);
    EXPECT_EQ(std::string(out, 12), "aaaaaaaaaa\\\"");
    std::string small = "x\"";
    const char *staticOut = escapeJson(small.c_str());
    EXPECT_NE(staticOut, out);
    EXPECT_STREQ(staticOut, "x\\\"");
    // A heap result released early by the null call.
    escapeJson(in.c_str());
    EXPECT_STREQ(escapeJson(nullptr), "");
}

TEST(Jprintf, IndentsTwoBlanksPerLevel) {
    StdoutCapture capture;
    jlock();
    jprintf(0, "}");
    jprintf(2, "\"a\": %d,", 5);
    jprintf(1, "%s", "x");
    EXPECT_TRUE(junlock());
    EXPECT_EQ(capture.finish(), "}\n    \"a\": 5,\n  x\n");
}

TEST(Jprintf, LevelOneLine) {
    StdoutCapture capture;
    jlock();
    jprintf(1, "%s", "x");
    EXPECT_TRUE(junlock());
    EXPECT_EQ(capture.finish(), "  x\n");
}

TEST(Jprintf, LongLinesAreNeverCut) {
    for (size_t length : {1022u, 1023u, 1024u, 5000u, 200000u}) {
        std::string text(length, 'z');
        StdoutCapture capture;
        jlock();
        jprintf(0, "%s", text.c_str());
        EXPECT_TRUE(junlock());
        EXPECT_EQ(capture.finish(), text + "\n") << length;
    }
}

TEST(Jprintf, DeepLevelWithLongFormatIsWhole) {
    std::string format(300, 'f');
    StdoutCapture capture;
    jlock();
    jprintf(700, "%s%s", format.c_str(), "end");
    EXPECT_TRUE(junlock());
    EXPECT_EQ(capture.finish(), std::string(1400, ' ') + format + "end\n");
}

// A line written without the output mutex would go out ahead of the lines
// kept back for a run and between another thread's lines.
TEST(Jprintf, OutsideTheLockWritesNothing) {
    StdoutCapture capture;
    jprintf(0, "%s", "lost");
    jlock();
    jprintf(0, "%s", "kept");
    EXPECT_TRUE(junlock());
    EXPECT_EQ(capture.finish(), "kept\n");
}

TEST(FdHelpers, NullOrEmptyWritesNothing) {
    EXPECT_EQ(fdWrite(1, nullptr, 5), 0);
    EXPECT_EQ(fdWrite(1, "x", 0), 0);
    char b;
    EXPECT_EQ(fdRead(0, &b, 0), 0);
}

TEST(FdHelpers, WaitAndReadThroughAPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(fdWait(fds[0], 0, 0), 0) << "nothing to read yet";
    EXPECT_EQ(fdWait(fds[1], 1, 0), 1) << "room to write";
    EXPECT_EQ(fdWrite(fds[1], "hello", 5), 5);
    EXPECT_EQ(fdWait(fds[0], 0, -1), 1);
    char buffer[16] = {};
    close(fds[1]);
    EXPECT_EQ(fdRead(fds[0], buffer, 10), 5) << "input ends after five bytes";
    EXPECT_STREQ(buffer, "hello");
    EXPECT_EQ(fdRead(fds[0], buffer, 1), 0);
    close(fds[0]);
}

TEST(OutputMutex, StaysUsableAfterCleanup) {
    json_utils_init();
    json_utils_cleanup();
    jlock();
    // Another writer waits while the mutex is held...
    std::atomic<bool> taken{false};
    std::thread other([&taken] {
        jlock();
        taken = true;
        junlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken.load()) << "a second writer got the mutex while it was held";
    // ...and gets it once it is released.
    junlock();
    other.join();
    EXPECT_TRUE(taken.load());
}

const char kWholeMessage[] = "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": 1,\n  \"id\": 4\n}\n";

// The message that every case writes after its own: it leaves whole.
bool writeWholeMessage() {
    jlock();
    jprintf(0, "{");
    jprintf(1, "\"jsonrpc\": \"2.0\",");
    jprintf(1, "\"result\": 1,");
    jprintf(1, "\"id\": 4");
    jprintf(0, "}");
    return junlock();
}

struct DropCase {
    const char *name;
    // Writes the part that cannot be had into the message being gathered.
    void (*failingPart)();
};

// Each way a part of a message can be missing.  The parts before it,
// longer than one run of output (64 KB) in the last cases, must not leave
// either.
const DropCase kDropCases[] = {
    {"long line",
     [] {
         FailingAllocations failing(0);
         jprintf(2, "\"data\": \"%s\"", std::string(5000, 'd').c_str());
     }},
    {"escaped text",
     [] {
         FailingAllocations failing(0);
         jprintf(2, "\"data\": \"%s\"", escapeJson(std::string(3000, '"').c_str()));
     }},
    {"block that cannot grow",
     [] {
         FailingAllocations failing(0);
         const std::string bytes(2 << 20, 'b');
         EXPECT_FALSE(jappend(bytes.data(), bytes.size()));
     }},
    {"escaped text appended",
     [] {
         FailingAllocations failing(0);
         EXPECT_FALSE(jappendEscaped(std::string(2 << 20, 'e').c_str()));
     }},
    {"dropped by the sender", [] { jdropMessage(); }},
    {"long line after a run",
     [] {
         const std::string run(100000, 'r');
         jprintf(1, "\"run\": \"%s\",", run.c_str());
         FailingAllocations failing(0);
         jprintf(1, "\"data\": \"%s\"", std::string(5000, 'd').c_str());
     }},
    {"block after a run",
     [] {
         const std::string run(100000, 'r');
         EXPECT_TRUE(jappend(run.data(), run.size()));
         FailingAllocations failing(0);
         const std::string more(2 << 20, 'm');
         EXPECT_FALSE(jappend(more.data(), more.size()));
     }},
};

TEST(MessageDrop, AMessageWithAPartMissingLeavesNothing) {
    for (const DropCase &c : kDropCases) {
        StdoutCapture capture;
        jlock();
        jprintf(0, "{");
        jprintf(1, "\"jsonrpc\": \"2.0\",");
        c.failingPart();
        jprintf(1, "\"id\": 3");
        jprintf(0, "}");
        EXPECT_FALSE(junlock()) << c.name;
        EXPECT_TRUE(writeWholeMessage()) << c.name;
        EXPECT_EQ(capture.finish(), kWholeMessage) << c.name;
    }
}

// A sender that stops halfway (memory ran out) leaves nothing of its
// message and the output mutex free; without a message it changes nothing.
TEST(MessageDrop, AbandonedMessageLeavesNothingAndFreesTheMutex) {
    StdoutCapture capture;
    jabandonMessage();
    jlock();
    jprintf(0, "{");
    jprintf(1, "\"jsonrpc\": \"2.0\",");
    jabandonMessage();
    EXPECT_TRUE(writeWholeMessage());
    EXPECT_EQ(capture.finish(), kWholeMessage);
}

// A message that fits the first block needs no heap: it leaves whole even
// when no allocation can succeed, and so does one after a dropped message.
TEST(MessageDrop, ShortMessagesNeedNoHeap) {
    StdoutCapture capture;
    {
        FailingAllocations failing(0);
        EXPECT_TRUE(writeWholeMessage());
        jlock();
        jappend("{", 1);
        const std::string bytes(2 << 20, 'b');
        EXPECT_FALSE(jappend(bytes.data(), bytes.size()));
        EXPECT_FALSE(junlock());
        EXPECT_TRUE(writeWholeMessage());
    }
    EXPECT_EQ(capture.finish(), std::string(kWholeMessage) + kWholeMessage);
}

// A long message whose block had to grow leaves whole, in runs of whole
// lines, once the heap allows it again.
TEST(MessageDrop, LongMessageAfterADropLeavesWhole) {
    const std::string value(300000, 'v');
    const std::string expected = "{\n  \"value\": \"" + value + "\"\n}\n";
    StdoutCapture capture;
    for (long allowed : {0L, -1L}) {
        FailingAllocations failing(allowed);
        jlock();
        jprintf(0, "{");
        jprintf(1, "\"value\": \"%s\"", value.c_str());
        jprintf(0, "}");
        EXPECT_EQ(junlock(), allowed < 0);
    }
    EXPECT_EQ(capture.finish(), expected);
}

// The end of a process whose standard output is a pipe of one page, with
// kept messages of many pages waiting for jlockForExit: in a child process,
// so that a write blocked for ever shows as a child that never ends.
struct ExitRun {
    int result = -1;  // 1: jlockForExit returned true, 0: false, -1: hung
    std::string read;
};

void readToEnd(int fd, std::string &text) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
}

// The reader takes everything as it comes when drain, else nothing until
// the child has ended.
ExitRun endWithKept(const std::string &kept, bool drain, int64_t limitMs) {
    ExitRun run;
    int fds[2];
    if (pipe(fds) != 0)
        return run;
    if (fcntl(fds[1], F_SETPIPE_SZ, 4096) < 0) {
        close(fds[0]);
        close(fds[1]);
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        jlock();
        jappend(kept.data(), kept.size());
        junlockHolding();
        OutputWatch watch(limitMs);
        _exit(jlockForExit(watch) ? 1 : 0);
    }
    close(fds[1]);
    if (drain)
        readToEnd(fds[0], run.read);
    int status = 0;
    for (int i = 0; i < 3000 && run.result < 0; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            run.result = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        else
            usleep(10000);
    }
    if (run.result == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    readToEnd(fds[0], run.read);
    close(fds[0]);
    return run;
}

std::string keptMessages() {
    std::string kept;
    for (int i = 0; i < 1000; ++i)
        kept += kWholeMessage;
    return kept;
}

TEST(OutputAtExit, KeptMessagesLeaveWholeToAReader) {
    const std::string kept = keptMessages();
    const ExitRun run = endWithKept(kept, true, kReaderGoneMs);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.read, kept);
}

// A reader that keeps the pipe open but stops reading counts as gone once
// it has taken nothing for the watch's limit: the end of the process does
// not wait on it for ever.
TEST(OutputAtExit, AReaderThatStopsReadingLosesTheRest) {
    const std::string kept = keptMessages();
    const ExitRun run = endWithKept(kept, false, 300);
    EXPECT_EQ(run.result, 0) << "1: all sent, -1: the end of the process hung";
    EXPECT_LT(run.read.size(), kept.size());
    EXPECT_EQ(run.read, kept.substr(0, run.read.size()));
}

}  // namespace

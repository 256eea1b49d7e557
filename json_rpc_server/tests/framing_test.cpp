/*
 * Tests MessageFramer, which finds where one message ends in a byte stream by counting brace depth
 * outside strings, and MessageBuffer, which gathers a message's bytes. messageLength feeds the
 * framer in chunks and adds up what each scan takes. Every table case is repeated byte by byte and
 * at each single cut, so any state lost between scans, such as an open string or a pending escape,
 * shows up as a different length. The buffer tests pin its growth: a 1024-byte local block, then
 * heap blocks doubling from 2048, with room kept for a terminating NUL.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framing.h"

namespace {

// Scans text in chunks that end at the given offsets (then the rest);
// the number of bytes of the message, or -1 when it never was complete.
long messageLength(const std::string &text, const std::vector<size_t> &cuts = {}) {
    MessageFramer framer;
    size_t done = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(text.size());
    // cuts must be ascending and within the text; the text's size is appended so that the last
    // chunk is always the rest.
    for (size_t end : ends) {
        const size_t n = end - done;
        // Once the message is complete, scan stops at its end, so done is then exactly the message
        // length.
        const size_t taken = framer.scan(text.data() + done, n);
        done += taken;
        if (framer.complete)
            return static_cast<long>(done);
        // Before the message completes, each chunk must be taken whole; otherwise the next chunk
        // would not start where this one ended and done would miscount.
        EXPECT_EQ(taken, n) << "an incomplete message takes every byte";
    }
    return -1;
}

// length is the expected message length in bytes, or -1 when the text never completes.
struct FrameCase {
    const char *name;
    std::string text;
    long length;
};

TEST(MessageFramer, TableOfTexts) {
    // Text before the first brace is a message of its own unless it is only white space: "\n
    // xx{}" frames the five bytes before the brace, while "\n \t\r{}" takes all six bytes as one
    // message.
    const FrameCase cases[] = {
        {"empty object", "{}", 2},
        {"nested", "{\"a\": {\"b\": {}}}xyz", 16},
        {"braces in a string", "{\"a\": \"}}{\"}", 12},
        {"escaped quote keeps the string open", "{\"a\": \"\\\"}\"}", 12},
        {"escaped backslash closes nothing", "{\"a\": \"\\\\\"}", 11},
        {"escapes in a row", "{\"a\": \"\\\\\\\"{\\\\\"}x", 16},
        {"backslash outside a string skips a brace", "{\\}}", 4},
        {"closing brace first", "}{}", 1},
        {"closing brace after white space", " \n}{}", 3},
        {"a stray quote, then a closing brace", "\"}\"}", 2},
        {"white space before the first brace belongs to the message", "\n \t\r{}", 6},
        {"stray bytes end before the first brace", "\n  xx{}", 5},
        {"a batch's bracket is a message of its own", "[{\"a\":1},{}]", 1},
        {"a comma between messages", ",{}", 1},
        {"a zero byte between messages", std::string("\0{}", 3), 1},
        {"a bracket and a line end", "]\n{}", 2},
        {"stray bytes and a stray closing brace", "]}{}", 2},
        {"a stray quote ends at the first brace", "\"{\"{}", 1},
        {"a stray backslash ends at the first brace", "\\{{}", 1},
        {"unclosed", "{\"a\": {}", -1},
        {"stray bytes alone", "]\n", -1},
    };
    for (const FrameCase &c : cases) {
        EXPECT_EQ(messageLength(c.text), c.length) << c.name;
        // The same wherever the chunks are cut: after each byte, and once
        // at every place.
        std::vector<size_t> everyByte;
        for (size_t i = 1; i < c.text.size(); ++i)
            everyByte.push_back(i);
        EXPECT_EQ(messageLength(c.text, everyByte), c.length) << c.name << ", byte by byte";
        // cut runs from 0 up to the full size, so an empty first chunk and an empty last chunk are
        // both scanned.
        for (size_t cut = 0; cut <= c.text.size(); ++cut)
            EXPECT_EQ(messageLength(c.text, {cut}), c.length) << c.name << ", cut at " << cut;
    }
}

// Two scans of the same state never disagree: the state after a complete
// message's scan is left for reset().
TEST(MessageFramer, ScanStopsAtTheEndOfTheMessage) {
    MessageFramer framer;
    const std::string text = "{\"a\": \"}\"}{\"b\": 1}";
    // The first message is 10 bytes: the brace inside the string does not close it, and scan
    // leaves the second message untouched.
    EXPECT_EQ(framer.scan(text.data(), text.size()), 10u);
    EXPECT_TRUE(framer.complete);
    // complete stays set after the first message, so reset must come before the second scan.
    framer.reset();
    EXPECT_EQ(framer.scan(text.data() + 10, text.size() - 10), 8u);
    EXPECT_TRUE(framer.complete);
}

TEST(MessageFramer, StrayClosingBraceEndsTheMessageAndTheNextFramesFromZero) {
    MessageFramer framer;
    // A closing brace at depth 0 completes a one-byte message and leaves depth at -1. After reset,
    // the following {{}} needs both closing braces, which shows the count starts again from 0.
    EXPECT_TRUE(framer.feed('}'));
    EXPECT_EQ(framer.depth, -1);
    framer.reset();
    EXPECT_FALSE(framer.feed('{'));
    EXPECT_FALSE(framer.feed('{'));
    EXPECT_FALSE(framer.feed('}'));
    EXPECT_TRUE(framer.feed('}'));
}

TEST(MessageFramer, ResetStartsAfresh) {
    MessageFramer framer;
    framer.feed('"');
    framer.feed('\\');
    framer.reset();
    EXPECT_EQ(framer.depth, 0);
    EXPECT_FALSE(framer.inString || framer.escape || framer.complete);
}

// Stores n bytes the way the read loop does.
void store(MessageBuffer &buffer, size_t n, char c = 'x') {
    // ASSERT in a void helper returns only from this helper, so after a failed store the calling
    // test still runs on.
    for (size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(buffer.reserveByte());
        ASSERT_TRUE(buffer.appendBytes(&c, 1));
    }
}

TEST(MessageBuffer, UpTo1023BytesStayLocal) {
    MessageBuffer buffer;
    store(buffer, 1023);
    EXPECT_FALSE(buffer.onHeap());
    // size counts the block, not the text: 1023 bytes plus the NUL fill the 1024-byte local block
    // exactly.
    EXPECT_EQ(buffer.size, 1024u);
    EXPECT_EQ(std::string(buffer.text()), std::string(1023, 'x'));
}

TEST(MessageBuffer, The1024thByteMovesToA2048ByteBlock) {
    MessageBuffer buffer;
    store(buffer, 1023, 'a');
    store(buffer, 1, 'b');
    EXPECT_TRUE(buffer.onHeap());
    // 1024 bytes and a NUL need 1025, so the block doubles to 2048 and moves to the heap.
    EXPECT_EQ(buffer.size, 2048u);
    EXPECT_EQ(std::string(buffer.text()), std::string(1023, 'a') + "b");
}

TEST(MessageBuffer, GrowsByDoublingAndResetsToLocal) {
    MessageBuffer buffer;
    store(buffer, 5000);
    // 5000 bytes and a NUL need more than 4096, so growth runs 1024, 2048, 4096, 8192.
    EXPECT_EQ(buffer.size, 8192u);
    EXPECT_EQ(std::string(buffer.text()).size(), 5000u);
    buffer.reset();
    EXPECT_FALSE(buffer.onHeap());
    EXPECT_EQ(buffer.size, 1024u);
    EXPECT_STREQ(buffer.text(), "");
}

TEST(MessageBuffer, AppendingManyBytesGrowsToTheSameSizes) {
    MessageBuffer buffer;
    ASSERT_TRUE(buffer.appendBytes(std::string(1023, 'a').data(), 1023));
    EXPECT_FALSE(buffer.onHeap());
    ASSERT_TRUE(buffer.appendBytes("b", 1));
    EXPECT_EQ(buffer.size, 2048u);
    ASSERT_TRUE(buffer.appendBytes(std::string(3976, 'c').data(), 3976));
    EXPECT_EQ(buffer.size, 8192u) << "5000 bytes and a NUL";
    EXPECT_EQ(std::string(buffer.text()), std::string(1023, 'a') + "b" + std::string(3976, 'c'));
    // A zero-length append with a null pointer succeeds and leaves used unchanged.
    ASSERT_TRUE(buffer.appendBytes(nullptr, 0));
    EXPECT_EQ(buffer.used, 5000u);
}

TEST(MessageBuffer, TextEndsAtAZeroByte) {
    MessageBuffer buffer;
    store(buffer, 2, 'a');
    store(buffer, 1, '\0');
    store(buffer, 2, 'b');
    EXPECT_EQ(buffer.used, 5u);
    // used counts all five stored bytes, but text() is read as a C string and stops at the stored
    // zero.
    EXPECT_STREQ(buffer.text(), "aa");
}

}  // namespace

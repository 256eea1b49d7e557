#include <gtest/gtest.h>

#include <string>

#include "framing.h"

namespace {

// Feeds text byte by byte; the number of bytes taken when the message was
// complete, or -1 when it never was.
long completesAfter(const std::string &text) {
    MessageFramer framer;
    for (size_t i = 0; i < text.size(); ++i)
        if (framer.feed(text[i]))
            return static_cast<long>(i + 1);
    return -1;
}

struct FrameCase {
    const char *name;
    std::string text;
    long complete;
};

TEST(MessageFramer, TableOfTexts) {
    const FrameCase cases[] = {
        {"empty object", "{}", 2},
        {"nested", "{\"a\": {\"b\": {}}}xyz", 16},
        {"braces in a string", "{\"a\": \"}}{\"}", 12},
        {"escaped quote keeps the string open", "{\"a\": \"\\\"}\"}", 12},
        {"escaped backslash closes nothing", "{\"a\": \"\\\\\"}", 11},
        {"backslash outside a string skips a brace", "{\\}}", 4},
        {"closing brace first", "}{}", 1},
        {"closing brace after white space", " \n}{}", 3},
        {"closing brace in a string first", "\"}\"}", 4},
        {"bytes before the first brace", "\n  xx{}", 7},
        {"an array of requests ends at its first object", "[{\"a\":1},{}]", 8},
        {"unclosed", "{\"a\": {}", -1},
    };
    for (const FrameCase &c : cases)
        EXPECT_EQ(completesAfter(c.text), c.complete) << c.name;
}

TEST(MessageFramer, StrayClosingBraceEndsTheMessageAndTheNextFramesFromZero) {
    MessageFramer framer;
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
    for (size_t i = 0; i < n; ++i) {
        ASSERT_TRUE(buffer.reserveByte());
        buffer.append(c);
    }
}

TEST(MessageBuffer, UpTo1023BytesStayLocal) {
    MessageBuffer buffer;
    store(buffer, 1023);
    EXPECT_FALSE(buffer.onHeap());
    EXPECT_EQ(buffer.size, 1024u);
    EXPECT_EQ(std::string(buffer.text()), std::string(1023, 'x'));
}

TEST(MessageBuffer, The1024thByteMovesToA2048ByteBlock) {
    MessageBuffer buffer;
    store(buffer, 1023, 'a');
    store(buffer, 1, 'b');
    EXPECT_TRUE(buffer.onHeap());
    EXPECT_EQ(buffer.size, 2048u);
    EXPECT_EQ(std::string(buffer.text()), std::string(1023, 'a') + "b");
}

TEST(MessageBuffer, GrowsByDoublingAndResetsToLocal) {
    MessageBuffer buffer;
    store(buffer, 5000);
    EXPECT_EQ(buffer.size, 8192u);
    EXPECT_EQ(std::string(buffer.text()).size(), 5000u);
    buffer.reset();
    EXPECT_FALSE(buffer.onHeap());
    EXPECT_EQ(buffer.size, 1024u);
    EXPECT_STREQ(buffer.text(), "");
}

TEST(MessageBuffer, TextEndsAtAZeroByte) {
    MessageBuffer buffer;
    store(buffer, 2, 'a');
    store(buffer, 1, '\0');
    store(buffer, 2, 'b');
    EXPECT_EQ(buffer.used, 5u);
    EXPECT_STREQ(buffer.text(), "aa");
}

}  // namespace

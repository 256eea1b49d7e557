#include <gtest/gtest.h>

#include <random>
#include <string>

#include "framing.h"

namespace {

// The message length that feeding one byte at a time gives (every byte
// looked at) to a text that begins with "{"; -1 when the message never
// completes.
long lengthByteByByte(const std::string &text) {
    MessageFramer framer;
    for (size_t i = 0; i < text.size(); ++i)
        if (framer.feed(text[i]))
            return static_cast<long>(i + 1);
    return -1;
}

// The message length that one scan of the whole text gives.
long lengthScanned(const std::string &text) {
    MessageFramer framer;
    const size_t taken = framer.scan(text.data(), text.size());
    return framer.complete ? static_cast<long>(taken) : -1;
}

// Texts long enough to be framed in whole blocks, made of the bytes that
// matter (quotes, reverse solidi, braces) and some that do not, with
// escapes falling at every place of a block, its last byte included.
TEST(MessageFramerBlocks, ScanAgreesWithByteByByte) {
    const char alphabet[] = "{}\"\\a {}\"\\";
    std::mt19937 random(20261217);
    for (int round = 0; round < 20000; ++round) {
        std::string text = "{";
        const size_t length = 1 + random() % 90;
        for (size_t i = 0; i < length; ++i)
            text += alphabet[random() % (sizeof alphabet - 1)];
        ASSERT_EQ(lengthScanned(text), lengthByteByByte(text)) << text;
    }
}

TEST(MessageFramerBlocks, EscapeAtTheEndOfABlockCarriesOver) {
    // the reverse solidus is the 16th byte: the quote after it stays escaped
    const std::string text = "{\"aaaaaaaaaaaaa\\\"}\"}xyz";
    ASSERT_EQ(text[15], '\\');
    EXPECT_EQ(lengthScanned(text), 20);
    EXPECT_EQ(lengthByteByByte(text), 20);
}

}  // namespace

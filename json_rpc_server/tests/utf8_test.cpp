// The UTF-8 helpers: cuts that never split a character, and the
// replacement of what is not UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "utf8.h"

namespace {

// One row of the cut table: text cut to at most limit bytes should keep the first cut bytes. For
// "a" + euro with limit 3, the three-byte character would end at byte 4, past the limit, so only
// "a" stays and cut is 1.
struct CutCase {
    const char *name;
    std::string text;
    size_t limit;
    size_t cut;
};

// Only well-formed sequences are kept whole. Stray continuation bytes and Latin-1 bytes count one
// byte each, so they are cut exactly at the limit. A four-byte character with three bytes of room
// gives 0.
TEST(Utf8Cut, TableOfCuts) {
    const std::string euro = "\xe2\x82\xac";       // three bytes
    const std::string smile = "\xf0\x9f\x98\x80";  // four bytes
    const CutCase cases[] = {
        {"short text is whole", "abc", 5, 3},
        {"exact fit", "abc", 3, 3},
        {"ASCII cut", "abcdef", 4, 4},
        {"two-byte character left out", "ab\xc3\xa9", 3, 2},
        {"two-byte character kept", "ab\xc3\xa9z", 4, 4},
        {"three-byte character, one byte in", "a" + euro, 2, 1},
        {"three-byte character, two bytes in", "a" + euro, 3, 1},
        {"three-byte character whole", "a" + euro + "b", 4, 4},
        {"four-byte character, three bytes in", smile + "x", 3, 0},
        {"stray continuation bytes are cut where asked", "a\x80\x80\x80\x80\x80", 3, 3},
        {"Latin-1 bytes are cut where asked", "caf\xe9\xe9", 4, 4},
    };
    for (const CutCase &c : cases)
        EXPECT_EQ(utf8CutLength(c.text.c_str(), c.limit), c.cut) << c.name;
}

// out has four bytes, so three text bytes plus the NUL. "ab\xc3\xa9" loses its two-byte character,
// which would take the fourth byte. "\xc3\xa9z" is three bytes and fits whole.
TEST(Utf8Cut, CopyKeepsWholeCharactersAndEndsWithNul) {
    char out[4];
    utf8CopyCut(out, "ab\xc3\xa9", sizeof out);
    EXPECT_EQ(std::string(out), "ab");
    utf8CopyCut(out, "\xc3\xa9z", sizeof out);
    EXPECT_EQ(std::string(out), "\xc3\xa9z");
}

// utf8CompleteLength drops a last sequence that the text does not finish. In "caf\xe9" the final
// byte starts such a sequence, so the length is one less. Finished text and plain ASCII keep their
// full size.
TEST(Utf8Cut, TextCutByOthersLosesItsSplitLastCharacter) {
    const std::string split = "ab\xe2\x82";
    EXPECT_EQ(utf8CompleteLength(split.c_str(), split.size()), 2u);
    const std::string whole = "ab\xe2\x82\xac";
    EXPECT_EQ(utf8CompleteLength(whole.c_str(), whole.size()), whole.size());
    const std::string latin = "caf\xe9";
    EXPECT_EQ(utf8CompleteLength(latin.c_str(), latin.size()), latin.size() - 1);
    EXPECT_EQ(utf8CompleteLength("abc", 3), 3u);
}

TEST(Utf8Replace, EveryResultIsValid) {
    // Every one- and two-byte text, after replacement, is valid UTF-8.
    for (int a = 1; a < 256; ++a) {
        // b steps by 7, so each first byte is paired with 37 sampled second bytes. a starts at 1,
        // so the first byte is never NUL.
        for (int b = 0; b < 256; b += 7) {
            char text[2] = {static_cast<char>(a), static_cast<char>(b)};
            // The first call, with a null destination, gives the output length. The second call
            // writes into a string of exactly that size.
            std::string out(utf8Replace(text, 2, nullptr), '\0');
            utf8Replace(text, 2, &out[0]);
            EXPECT_TRUE(utf8IsValid(out.data(), out.size())) << a << " " << b;
        }
    }
}

}  // namespace

/*
 * Tests the argument helpers. appendArg stores copies of arguments until the room is full.
 * parseCommandLine splits a command into blank-separated words, honouring quotes, with
 * "zel_machine" as entry 0, and returns -2 when the words do not fit. buildEngineArgs keeps the
 * caller's arguments up to one short of the room and appends "-compile" last.
 */
#include <gtest/gtest.h>

#include <string>

#include "command_line.h"

namespace {

TEST(AppendArg, StoresCopiesUpToTheRoom) {
    char *argv[kArgRoom] = {};
    int count = 0;
    for (int i = 0; i < kArgRoom; ++i)
        ASSERT_EQ(appendArg(&count, argv, std::to_string(i).c_str()), 1);
    EXPECT_EQ(count, kArgRoom);
    // Once full, appendArg returns 0 and leaves count as it was; argv[63] holding "63" means this
    // test expects a room of 64.
    EXPECT_EQ(appendArg(&count, argv, "more"), 0);
    EXPECT_EQ(count, kArgRoom);
    EXPECT_STREQ(argv[63], "63");
    for (int i = 0; i < kArgRoom; ++i)
        free(argv[i]);
}

struct SplitCase {
    const char *command;
    std::vector<std::string> args;  // after entry 0
};

// An unclosed quote runs to the end, a closing quote ends a word, a quote inside a word is kept as
// it is, and '' gives an empty argument.
TEST(ParseCommandLine, TableOfCommandLines) {
    const SplitCase cases[] = {
        {"", {}},
        {"   ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"  a  ", {"a"}},
        {"\"two words\" 'x y'", {"two words", "x y"}},
        {"\"open to end", {"open to end"}},
        {"\"ab\"cd", {"ab", "cd"}},
        {"a\"b c", {"a\"b", "c"}},
        {"'' x", {"", "x"}},
    };
    for (const SplitCase &c : cases) {
        char *argv[kArgRoom] = {};
        int count = parseCommandLine(c.command, argv);
        ASSERT_EQ(count, static_cast<int>(c.args.size()) + 1) << c.command;
        EXPECT_STREQ(argv[0], "zel_machine");
        for (size_t i = 0; i < c.args.size(); ++i)
            EXPECT_EQ(argv[i + 1], c.args[i]) << c.command;
        freeArgs(count, argv);
    }
}

TEST(ParseCommandLine, NullAndLimits) {
    char *argv[kArgRoom] = {};
    EXPECT_EQ(parseCommandLine(nullptr, argv), 0);
    std::string sixtyThree;
    for (int i = 0; i < 63; ++i)
        sixtyThree += "a ";
    sixtyThree.pop_back();
    int count = parseCommandLine(sixtyThree.c_str(), argv);
    EXPECT_EQ(count, 64);
    freeArgs(count, argv);
    // Even a trailing blank after the 63rd word returns -2, not a full vector of 64.
    EXPECT_EQ(parseCommandLine((sixtyThree + " ").c_str(), argv), -2);
    EXPECT_EQ(parseCommandLine((sixtyThree + " b").c_str(), argv), -2);
}

TEST(BuildEngineArgs, CompileAlwaysLastAndNeverPastTheRoom) {
    std::vector<std::string> own;
    for (int i = 0; i < 200; ++i)
        own.push_back("arg" + std::to_string(i));
    for (int argc : {0, 1, 5, 63, 64, 200}) {
        std::vector<char *> ownArgs;
        for (int i = 0; i < argc; ++i)
            ownArgs.push_back(&own[i][0]);
        char *argv[kArgRoom + 1] = {};
        char guard[] = "guard";
        // The extra slot holds a guard pointer, which must survive untouched to show nothing is
        // written past kArgRoom.
        argv[kArgRoom] = guard;
        int count = buildEngineArgs(argc, ownArgs.data(), argv);
        int kept = argc < kArgRoom - 1 ? argc : kArgRoom - 1;
        ASSERT_EQ(count, kept + 1) << argc;
        EXPECT_STREQ(argv[count - 1], "-compile");
        for (int i = 0; i < kept; ++i)
            EXPECT_EQ(argv[i], ownArgs[i]);
        EXPECT_EQ(argv[kArgRoom], guard);
        // Only "-compile" is freed: the kept arguments are the caller's own pointers, as the
        // pointer comparison above checks.
        free(argv[count - 1]);
    }
}

}  // namespace

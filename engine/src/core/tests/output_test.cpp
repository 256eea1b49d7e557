// Output: per-thread hooks, the thread's sink, help lines, bounded copies.
#include "test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Output, HooksSeeOnlyTheirOwnThread) {
    // Each thread pushes its own Capture; 200 lines from each of two threads running together must
    // land only in that thread's capture.
    std::string seen[2];
    auto worker = [&seen](int k) {
        Capture capture;
        for (int i = 0; i < 200; ++i) {
            std::string line = "thread" + std::to_string(k) + " line" + std::to_string(i);
            ZEL_Tout(ZEL_TOUT_NEWLINE, line.c_str(), static_cast<int>(line.size()));
        }
        // Read while the capture is still in scope.
        seen[k] = Capture::joined();
        EXPECT_EQ(Capture::calls().size(), 200u);
    };
    std::thread a(worker, 0), b(worker, 1);
    a.join();
    b.join();
    EXPECT_EQ(seen[0].find("thread1"), std::string::npos);
    EXPECT_EQ(seen[1].find("thread0"), std::string::npos);
    // The last line, 199, is present too, so nothing was lost.
    EXPECT_NE(seen[0].find("thread0 line199"), std::string::npos);
}

TEST(Output, HooksNestAndPop) {
    Capture outer;
    {
        Capture inner;
        // While the inner capture is active it alone records "in".
        ZEL_Tout(0, "in", 2);
        EXPECT_EQ(Capture::calls().size(), 1u);
    }
    // Once the inner capture ends, output goes back to the outer hook.
    ZEL_Tout(0, "out", 3);
    ASSERT_EQ(Capture::calls().size(), 2u);  // one thread-local list for both
    EXPECT_EQ(Capture::calls()[1].text, "out");
    // Removes the remaining hook before the outer capture ends.
    ZEL_ToutPop();
    ZEL_ToutPop();  // popping an empty stack does nothing
    ZEL_ToutPush(nullptr);
}

struct SinkLog {
    std::vector<std::string> texts;
    std::vector<int> flags;
};

// Sink callback: records each text with its flags; the text is copied by its length, so it need
// not end in a NUL.
void sink(void *ctx, int flags, const char *text, int length) {
    auto *log = static_cast<SinkLog *>(ctx);
    log->texts.emplace_back(text, length);
    log->flags.push_back(flags);
}

TEST(Output, ThreadSinkTakesOutputWithoutHook) {
    SinkLog log;
    zelx_SetThreadOutput(sink, &log);
    // With length -1 the length is worked out from the text: the sink gets "to sink" as seven
    // characters.
    ZEL_Tout(ZEL_TOUT_NEWLINE, "to sink", -1);
    {
        Capture capture;
        // An active hook takes this output, so the sink never sees "to hook".
        ZEL_Tout(0, "to hook", 7);
    }
    std::thread other([] { ZEL_Tout(0, "", 0); });  // another thread: not this sink
    other.join();
    // Clears the sink before log goes out of scope, so later output on this thread can't reach a
    // dead object.
    zelx_SetThreadOutput(nullptr, nullptr);
    ASSERT_EQ(log.texts.size(), 1u);
    EXPECT_EQ(log.texts[0], "to sink");
    EXPECT_EQ(log.flags[0], ZEL_TOUT_NEWLINE);
}

TEST(Output, HelpItemIsOneCallAndFlushAddsNothing) {
    ZelVariable *x = ZEL_FindNamedVariableLevel("x", 1, 0);
    ZEL_VarCopy(ZEL_GettmpLong(5), x);
    Capture capture;
    // The variable and its value are both passed; the name comes out upper-cased as "X" with the
    // type INT32.
    ZEL_HelpItem(0x100, nullptr, x, &x->value, 0, 1);
    // A flush after the item adds no call: the help line is one call with no newline.
    ZEL_Tout(ZEL_TOUT_FLUSH, nullptr, 0);
    ASSERT_EQ(Capture::calls().size(), 1u);
    const Capture::Call &call = Capture::calls()[0];
    EXPECT_GT(call.length, 0);
    EXPECT_EQ(call.text.find('\n'), std::string::npos);
    EXPECT_EQ(call.text, "X: INT32 = 5");
}

TEST(Output, HelpItemTable) {
    struct Case {
        ZelVariable *var;
        const char *type, *value;
    };
    Tmp arr = hold(indexArray({3, 2})), s = hold(ZEL_StrToSTRING("hi")), list = newObject("LIST"),
        nul = hold(ZEL_Gettmp()), undef = hold(ZEL_Gettmp()), d = hold(ZEL_GettmpDouble(1.5));
    nul->flags |= ZEL_V_NULL_VALUE;
    std::string listText = "LIST:" + std::to_string(list->value.hvid);
    // A 3x2 array shows its shape, not its values; a string is quoted; a list shows class and heap
    // id; null and undefined share the type UNDEFINED but are worded apart; a double gets 14
    // decimals.
    Case cases[] = {{arr.get(), "INT32", "array 3x2"},
                    {s.get(), "STRING", "'hi'"},
                    {list.get(), "OBJECT_REFERENCE", listText.c_str()},
                    {nul.get(), "UNDEFINED", "@null"},
                    {undef.get(), "UNDEFINED", "undefined"},
                    {d.get(), "FLOAT64", "1.50000000000000"}};
    for (const Case &c : cases) {
        Capture capture;
        ZEL_HelpItem(0, "NAME", c.var, nullptr, 0, 1);
        ASSERT_EQ(Capture::calls().size(), 1u);
        EXPECT_EQ(Capture::calls()[0].text, std::string("NAME: ") + c.type + " = " + c.value);
    }
}

TEST(Output, HelpItemForMissingHeapTarget) {
    ZelVariable view{};
    view.type = ZEL_TYP_OBJECT_REFERENCE;
    view.value.hvid = 42;
    Capture capture;
    // A reference whose id has no heap record still gets a line, marked freed.
    ZEL_HelpItem(0x100, "GONE", &view, &view.value, 0, 1);
    ASSERT_EQ(Capture::calls().size(), 1u);
    EXPECT_EQ(Capture::calls()[0].text, "GONE: OBJECT_REFERENCE = object:42 (freed)");
}

struct CopyCase {
    const char *src;
    size_t size;
    const char *expected;  // NULL: dst untouched
};

// Each copy returns the source's full length whatever the size, so a result >= size means the copy
// was cut: "abc" into 3 writes "ab" and a NUL at buf[2], leaving buf[3] as '#'; size 0 writes
// nothing.
const CopyCase kCopies[] = {
    {"abc", 0, nullptr}, {"abc", 1, ""},     {"abc", 3, "ab"},
    {"abc", 4, "abc"},   {"abc", 10, "abc"}, {"", 5, ""},
};

TEST(BoundedStrings, CopyAtItsBounds) {
    for (auto fn : {ZEL_StrBase_strlcpy, ZEL_StrBase_strbcopy}) {
        for (const CopyCase &c : kCopies) {
            char buf[16];
            std::memset(buf, '#', sizeof buf);
            EXPECT_EQ(fn(buf, c.src, c.size), std::strlen(c.src));
            if (!c.expected) {
                EXPECT_EQ(buf[0], '#');
                continue;
            }
            EXPECT_STREQ(buf, c.expected) << c.src << "/" << c.size;
            EXPECT_EQ(buf[std::strlen(c.expected) + 1], '#');  // nothing written past the NUL
        }
    }
}

TEST(BoundedStrings, AppendAtItsBounds) {
    char buf[8] = "ab";
    // The result is the length the whole string would have: 2 + 6 = 8, while only seven characters
    // and the NUL fit in 8 bytes.
    EXPECT_EQ(ZEL_StrBase_strlcat(buf, "cdefgh", sizeof buf), 8u);
    EXPECT_STREQ(buf, "abcdefg");
    char exact[6] = "ab";
    // 2 + 3 = 5 characters plus the NUL fill all 6 bytes exactly.
    EXPECT_EQ(ZEL_StrBase_strlcat(exact, "cde", sizeof exact), 5u);
    EXPECT_STREQ(exact, "abcde");
    char untouched[4] = {'x', 'y', 'z', 'w'};  // no NUL within size
    // With no NUL within the 4 bytes, the result is size plus source length, 4 + 1 = 5, and
    // nothing is written.
    EXPECT_EQ(ZEL_StrBase_strlcat(untouched, "q", sizeof untouched), 5u);
    EXPECT_EQ(untouched[3], 'w');
    char zero[2] = "a";
    // Size 0 likewise gives 0 + 1 = 1 and leaves the buffer alone.
    EXPECT_EQ(ZEL_StrBase_strlcat(zero, "b", 0), 1u);
    EXPECT_STREQ(zero, "a");
}

}  // namespace

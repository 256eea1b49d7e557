// Values as text and the lines of print.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

// Line callback: keeps each line and returns 0 so printing goes on.
int collect(void *ctx, const char *line) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(line);
    return 0;
}

// Runs the line interface over v at the given width and returns every line it produced.
std::vector<std::string> printed(const ZelVariable *v, int width) {
    std::vector<std::string> lines;
    zelx_FormatForPrint(v, width, collect, &lines);
    return lines;
}

TEST(ValueText, Table) {
    Tmp arr = hold(indexArray({3, 2})), s = hold(ZEL_StrToSTRING("plain")), l = newObject("LIST"),
        b = hold(ZEL_GettmpByte(1)), i = hold(ZEL_GettmpLong(-12)),
        f = hold(number(ZEL_TYP_FLOAT32, 0.25)), u = hold(ZEL_Gettmp()),
        p = hold(zelx_PointerNew(ZEL_GettmpLong(1)));
    Tmp flag = hold(ZEL_GettmpByte(1));
    flag->flags |= ZEL_V_BOOLEAN;
    std::string listText = "LIST:" + std::to_string(l->value.hvid);
    std::string ptrText = "ptr:" + std::to_string(p->value.hvid);
    ZelVariable nullRef{};
    nullRef.type = ZEL_TYP_OBJECT_REFERENCE;
    ZelVariable nullPtr{};
    nullPtr.type = ZEL_TYP_POINTER;
    struct Case {
        const ZelVariable *var;
        const char *text;
    } cases[] = {{arr.get(), "array 3x2"},    {s.get(), "plain"},
                 {l.get(), listText.c_str()}, {b.get(), "1"},
                 {flag.get(), "true"},        {i.get(), "-12"},
                 {f.get(), "0.2500000"},      {u.get(), "undefined"},
                 {p.get(), ptrText.c_str()},  {&nullRef, "object:none"},
                 {&nullPtr, "ptr:none"}};
    // A byte prints as a number unless flagged boolean, a FLOAT32 gets 7 decimals, objects and
    // pointers show their heap id, and zero-filled references and pointers show "none".
    for (const Case &c : cases) {
        char buf[64];
        EXPECT_STREQ(zelx_ValueText(c.var, buf, sizeof buf), c.text);
    }
    char small[4];
    // A 4-byte buffer holds three characters and the NUL, so the text is cut to "pla".
    EXPECT_STREQ(zelx_ValueText(s.get(), small, sizeof small), "pla");
}

TEST(Print, ScalarIsOneLine) {
    Tmp i = hold(ZEL_GettmpLong(5));
    EXPECT_EQ(printed(i.get(), 80), std::vector<std::string>{"5"});
}

TEST(Print, ArrayRowsAlongFirstDimension) {
    Tmp a = hold(indexArray({3, 2}));
    // Width 0 sets no wrap; each field is 12 columns, right-aligned, and the first dimension runs
    // along a line, so 3x2 gives two lines of three.
    auto lines = printed(a.get(), 0);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "           0           1           2");
    EXPECT_EQ(lines[1], "           3           4           5");
}

TEST(Print, WrapsAtElementBoundaries) {
    Tmp a = hold(indexArray({10}));
    // At width 40, three 12-column fields take 36 columns and a fourth would pass 40, so 10
    // elements take lines of 3, 3, 3 and 1.
    auto lines = printed(a.get(), 40);
    ASSERT_EQ(lines.size(), 4u);  // three 12-column elements per 40-column line
    for (const std::string &line : lines)
        EXPECT_LE(line.size(), 40u);
    EXPECT_EQ(lines[3], "           9");
    // Width 0 keeps the whole row of 10 on one line.
    EXPECT_EQ(printed(a.get(), 0).size(), 1u);
}

TEST(Print, PlanesAreSeparatedByABlankLine) {
    Tmp a = hold(indexArray({2, 2, 2}));
    auto lines = printed(a.get(), 0);
    // Two planes of two lines each with one blank line between: 2 + 1 + 2 = 5.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "");
}

TEST(Print, StringArraysAreSpaced) {
    Tmp list = newObject("LIST");
    for (const char *t : {"ab", "cd"}) {
        Tmp s = hold(ZEL_StrToSTRING(t));
        callMethod(list->value.hvid, "Add", nullptr, {s.get()});
    }
    Tmp arr;
    ASSERT_EQ(callMethod(list->value.hvid, "ToArray", &arr, {}), 0);
    // A string array puts one space between items, whereas the list itself prints one item per
    // line.
    EXPECT_EQ(printed(arr.get(), 0), std::vector<std::string>{"ab cd"});
    EXPECT_EQ(printed(list.get(), 0), (std::vector<std::string>{"ab", "cd"}));
    ZelVariable *refs = nullptr;
    int64_t two[] = {2};
    ZEL_MakeTempArray(ZEL_TYP_OBJECT_REFERENCE, 1, two, 1, &refs);
    // Takes ownership of the array made by ZEL_MakeTempArray.
    Tmp held(refs);
    // Zero-filled references print as "object:none" within the row.
    EXPECT_EQ(printed(refs, 0), std::vector<std::string>{"object:none object:none"});
}

TEST(Print, StructuresTagByTagAndHashesEntryByEntry) {
    const char *names[] = {"a", "b"};
    ZelVariable *values[] = {ZEL_GettmpLong(1), ZEL_StrToSTRING("x")};
    Tmp s = hold(zelx_StructNew(2, names, values));
    // A structure prints one line per tag with upper-cased names; a hash prints one line per entry
    // with the key as it was set.
    EXPECT_EQ(printed(s.get(), 0), (std::vector<std::string>{"A: 1", "B: x"}));
    Tmp h = newObject("HASH");
    Tmp k = hold(ZEL_StrToSTRING("key")), v = hold(ZEL_GettmpLong(3));
    callMethod(h->value.hvid, "Set", nullptr, {k.get(), v.get()});
    EXPECT_EQ(printed(h.get(), 0), std::vector<std::string>{"key: 3"});
}

// Structures print in batches: the lines after the first batch are made
// only once it has been handed over (the test changes the last element's
// tag meanwhile and sees the change), and a stop ends the print there.
TEST(Print, StructureArraysInBatches) {
    const char *names[] = {"a"};
    ZelVariable *values[] = {ZEL_GettmpLong(0)};
    Tmp one = hold(zelx_StructNew(1, names, values));
    const int64_t n = 40000;  // lines "A: 0", about 240 KB
    Tmp many = hold(zelx_Fill(one.get(), 1, &n));
    ASSERT_TRUE(many);
    struct Seen {
        ZelVariable *var;
        std::vector<std::string> lines;
        bool stopAtFirst;
    };
    // On the first line only, writes 7 over the last element's tag A; returning 1 asks the print
    // to stop.
    const auto see = [](void *ctx, const char *line) {
        Seen *s = static_cast<Seen *>(ctx);
        if (s->lines.empty()) {
            int32_t seven = 7;  // tag A of the last element (its only tag, at offset 0)
            char *last = s->var->value.s.arr->data + (n - 1) * s->var->value.s.arr->elementLength;
            std::memcpy(last, &seven, sizeof seven);
        }
        s->lines.push_back(line);
        return s->stopAtFirst ? 1 : 0;
    };
    Seen whole{many.get(), {}, false};
    zelx_FormatForPrint(many.get(), 0, see, &whole);
    // One line per element; the last reads "A: 7", so it was formatted after the first line was
    // handed over.
    ASSERT_EQ(whole.lines.size(), static_cast<size_t>(n));
    EXPECT_EQ(whole.lines.front(), "A: 0");
    EXPECT_EQ(whole.lines.back(), "A: 7");
    Seen stopped{many.get(), {}, true};
    zelx_FormatForPrint(many.get(), 0, see, &stopped);
    // A stop at the first line delivers no more lines.
    EXPECT_EQ(stopped.lines.size(), 1u);
}

// The batch interface gives the same lines, whole, each ended by a NUL:
// a row wrapped over many lines (the line being built at a batch's end goes
// on in the next) and planes with blank lines between them; a nonzero
// answer stops after that batch.
TEST(PrintBatches, WholeLinesAsTheLineInterfaceGivesThem) {
    struct Seen {
        std::vector<std::string> batches;
        bool stopAtFirst;
    };
    // Batch callback: keeps each batch whole, including its NULs, and returns 1 to stop.
    const auto see = [](void *ctx, const char *lines, size_t length) {
        Seen *s = static_cast<Seen *>(ctx);
        s->batches.emplace_back(lines, length);
        return s->stopAtFirst ? 1 : 0;
    };
    // The first shape is one long row wrapped over many lines; the second has many planes with
    // blank lines between them.
    for (const std::vector<int64_t> &dims :
         {std::vector<int64_t>{50000}, std::vector<int64_t>{7, 3000, 4}}) {
        Tmp v = hold(indexArray(dims));
        std::string expected;
        // The line interface at the same width gives the reference text, each line followed by a
        // NUL.
        for (const std::string &line : printed(v.get(), 80))
            expected += line + '\0';
        Seen whole{{}, false};
        zelx_FormatBatchesForPrint(v.get(), 80, see, &whole);
        // Both shapes are large enough to need more than one batch.
        ASSERT_GT(whole.batches.size(), 1u) << dims.size();
        std::string joined;
        for (const std::string &batch : whole.batches) {
            ASSERT_FALSE(batch.empty());
            // Every batch ends with a NUL, so no line is split across two batches.
            EXPECT_EQ(batch.back(), '\0');
            joined += batch;
        }
        EXPECT_EQ(joined, expected) << dims.size();
        Seen stopped{{}, true};
        zelx_FormatBatchesForPrint(v.get(), 80, see, &stopped);
        // With a stop only the first batch arrives, and it matches the first batch of the full
        // run.
        ASSERT_EQ(stopped.batches.size(), 1u);
        EXPECT_EQ(stopped.batches[0], whole.batches[0]);
    }
}

}  // namespace

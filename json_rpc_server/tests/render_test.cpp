// The debugger renderers on hand-built engine records.
#include <cstring>
#include <deque>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "json_output.h"
#include "render.h"
#include "stdout_capture.h"

namespace {

// Builds engine records in their engine layouts; owns all of them.
class RecordBuilder {
public:
    // The text is copied into texts_, so the caller's string may end right after the call; the
    // ZelString points at that copy, whose length is its byte count, and even for "" the pointer
    // is valid because a std::string's buffer always holds a terminator.
    ZelString *str(const std::string &text) {
        texts_.push_back(text);
        ZelString s{};
        s.length = static_cast<int32_t>(texts_.back().size());
        s.text = &texts_.back()[0];
        strings_.push_back(s);
        return &strings_.back();
    }
    // An ordinary variable named name with the value text.
    ZelVariableInfo *var(const std::string &name, const std::string &value = "",
                         uint8_t type = ZEL_TYP_INT32) {
        // Every field this function does not set stays zero: no attributes, no children, no change
        // bits, a null index and a null heap or common name.
        ZelVariableInfo *v = blank();
        v->id.name = str(name);
        v->type = type;
        // snprintf cuts a value longer than the fixed field and always leaves it terminated.
        snprintf(v->value, sizeof v->value, "%s", value.c_str());
        return v;
    }
    // A heap variable with identifier id and heap name (none when null).
    ZelVariableInfo *heapVar(HVID id, const char *heapName) {
        ZelVariableInfo *v = blank();
        v->id.hvid = id;
        // A null heap name leaves the field null, which the renderer turns into a generated name
        // such as "<PtrHeapVar9>".
        v->heapOrCommonName = heapName != nullptr ? str(heapName) : nullptr;
        return v;
    }
    // Links children under parent, sets the child count and the child bit.
    void adopt(ZelVariableInfo *parent, std::initializer_list<ZelVariableInfo *> children) {
        ZelVariableInfo *prev = nullptr;
        for (ZelVariableInfo *c : children) {
            (prev == nullptr ? parent->firstChild : prev->next) = c;
            prev = c;
        }
        // Count and list are set together here, but the renderer reads them separately, so tests
        // below break that link by hand.
        parent->childCount = static_cast<int32_t>(children.size());
        parent->changes |= ZEL_VI_CHANGED_CHILD;
    }
    // Links siblings into a list and returns its head.
    static ZelVariableInfo *chain(std::initializer_list<ZelVariableInfo *> list) {
        // Only next pointers are set; the caller must set the matching count itself, and an empty
        // list gives a null head.
        ZelVariableInfo *prev = nullptr, *head = nullptr;
        for (ZelVariableInfo *v : list) {
            (prev == nullptr ? head : prev->next) = v;
            prev = v;
        }
        return head;
    }

private:
    // memset clears every byte of the record, padding included, before any field is filled.
    ZelVariableInfo *blank() {
        vars_.emplace_back();
        memset(&vars_.back(), 0, sizeof(ZelVariableInfo));
        return &vars_.back();
    }
    // Deques rather than vectors because push_back and emplace_back at the end never move stored
    // elements, so every pointer handed out and every record linked to another stays valid until
    // the builder is destroyed.
    std::deque<std::string> texts_;
    std::deque<ZelString> strings_;
    std::deque<ZelVariableInfo> vars_;
};

// Runs body with descriptor 1 captured and returns what it wrote, as one
// message under the output mutex like the server's own writers.
template <typename Body>
std::string captured(Body body) {
    // The capture starts before the lock and is finished only after the unlock, so everything the
    // body writes to descriptor 1 is collected.
    StdoutCapture capture;
    jlock();
    body();
    junlock();
    return capture.finish();
}

// Parses text as one JSON value; fails the test when it is not valid.
rapidjson::Document parse(const std::string &text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    // EXPECT rather than ASSERT keeps the test running, and the document is returned even when the
    // text did not parse.
    EXPECT_FALSE(doc.HasParseError()) << "not JSON:\n" << text;
    return doc;
}

// The value of the member "changes" line of a rendered record.
std::string changesLine(const std::string &text) {
    // Returns from the key to just before the line end, trailing comma included; "  \"changes\":
    // [],\n" gives "\"changes\": [],", and a key on the last line with no line end gives the rest
    // of the text.
    size_t at = text.find("\"changes\": ");
    if (at == std::string::npos)
        return "<none>";
    return text.substr(at, text.find('\n', at) - at);
}

// Bit 0x01 is self, 0x02 child and 0x04 redo child, always written in that order; bits above
// these, as in 0xF8, add nothing, and the child bit adds no children because the count is zero.
TEST(Render, VariableChangeListsFollowTheirBits) {
    struct Case {
        uint8_t bits;
        const char *line;
    } cases[] = {
        {0x00, "\"changes\": [],"},
        {0x01, "\"changes\": [\"self\"],"},
        {0x02, "\"changes\": [\"child\"],"},
        {0x04, "\"changes\": [\"redo child\"],"},
        {0x05, "\"changes\": [\"self\", \"redo child\"],"},
        {0x07, "\"changes\": [\"self\", \"child\", \"redo child\"],"},
        {0xF8, "\"changes\": [],"},
    };
    for (const Case &c : cases) {
        RecordBuilder b;
        ZelVariableInfo *v = b.var("X");
        v->changes = c.bits;
        EXPECT_EQ(changesLine(captured([&] { jsonifyVariable(0, v, 0, 0); })), c.line)
            << int(c.bits);
    }
}

// Frame bits: 0x01 routine, 0x08 file, 0x04 line, 0x10 variables, written in that order; 0x02
// alone writes an empty list, so 0x1F lists the same four as 0x1D would.
TEST(Render, FrameChangeListsFollowTheirBits) {
    struct Case {
        uint8_t bits;
        const char *line;
    } cases[] = {
        {0x1F, "\"changes\": [\"routine\", \"file\", \"line\", \"variables\"],"},
        {0x02, "\"changes\": [],"},
        {0x14, "\"changes\": [\"line\", \"variables\"],"},
        {0x09, "\"changes\": [\"routine\", \"file\"],"},
    };
    for (const Case &c : cases) {
        RecordBuilder b;
        ZelFrameInfo f{};
        f.routine = b.str("$MAIN$");
        f.changes = c.bits;
        EXPECT_EQ(changesLine(captured([&] { jsonifyFrame(0, &f, 0); })), c.line) << int(c.bits);
    }
}

// The first argument sets the indent at two spaces per step, so 1 puts the brace at two spaces and
// members at four; the last argument 1 closes the record with "},", while 0 elsewhere closes it
// with "}"; the type is written as its numeric code.
TEST(Render, OneVariableIsWrittenMemberByMember) {
    RecordBuilder b;
    ZelVariableInfo *v = b.var("A\"B", "say \"hi\"", ZEL_TYP_STRING);
    v->level = 3;
    v->dimensionCount = 2;
    v->attributes =
        ZEL_VI_ATTR_PARAM | ZEL_VI_ATTR_WRITABLE | ZEL_VI_ATTR_COMMON | ZEL_VI_ATTR_NOT_SCALAR;
    v->heapOrCommonName = b.str("BLOCK1");
    v->changes = ZEL_VI_CHANGED_SELF;
    char index[] = "[0,1]";
    v->index = index;
    const std::string expected = "  {\n"
                                 "    \"level\": 3,\n"
                                 "    \"name\": \"A\"B\",\n"
                                 "    \"type\": 7,\n"
                                 "    \"scalar\": false,\n"
                                 "    \"dims\": 2,\n"
                                 "    \"index\": \"[0,1]\",\n"
                                 "    \"param\": true,\n"
                                 "    \"heap\": false,\n"
                                 "    \"common\": \"BLOCK1\",\n"
                                 "    \"readOnly\": false,\n"
                                 "    \"settable\": true,\n"
                                 "    \"changes\": [\"self\"],\n"
                                 "    \"value\": \"say \\\"hi\\\"\",\n"
                                 "    \"children\": []\n"
                                 "  },\n";
    EXPECT_EQ(captured([&] { jsonifyVariable(1, v, 0, 1); }), expected);
}

// Without the common attribute the common member is empty although a name is stored, a null index
// is written as "", and only the not-settable bit yields read-only and not settable.
TEST(Render, PlainAttributesGiveTheOppositeFlags) {
    RecordBuilder b;
    ZelVariableInfo *v = b.var("X", "5");
    v->attributes = ZEL_VI_ATTR_NOT_SETTABLE;
    v->heapOrCommonName = b.str("NOT-A-COMMON");
    rapidjson::Document doc = parse(captured([&] { jsonifyVariable(0, v, 0, 0); }));
    EXPECT_TRUE(doc["scalar"].GetBool());
    EXPECT_FALSE(doc["param"].GetBool());
    EXPECT_TRUE(doc["readOnly"].GetBool());
    EXPECT_FALSE(doc["settable"].GetBool());
    EXPECT_STREQ(doc["common"].GetString(), "");
    EXPECT_STREQ(doc["index"].GetString(), "");
    EXPECT_STREQ(doc["value"].GetString(), "5");
}

// Children of pointers and object references are named from their heap name plus " (id=N)", or
// "<PtrHeapVarN>" with no name; they are marked heap while the parent is not.
TEST(Render, ChildrenOfPointersAndObjectsAreHeapVariables) {
    for (uint8_t type : {uint8_t(ZEL_TYP_POINTER), uint8_t(ZEL_TYP_OBJECT_REFERENCE)}) {
        RecordBuilder b;
        ZelVariableInfo *p = b.var("P", "7", type);
        b.adopt(p, {b.heapVar(7, "abc"), b.heapVar(9, nullptr)});
        rapidjson::Document doc = parse(captured([&] { jsonifyVariable(0, p, 0, 0); }));
        const rapidjson::Value &kids = doc["children"];
        ASSERT_EQ(kids.Size(), 2u);
        EXPECT_STREQ(kids[0]["name"].GetString(), "abc (id=7)");
        EXPECT_STREQ(kids[1]["name"].GetString(), "<PtrHeapVar9>");
        EXPECT_TRUE(kids[0]["heap"].GetBool());
        EXPECT_TRUE(kids[1]["heap"].GetBool());
        EXPECT_FALSE(doc["heap"].GetBool());
    }
}

// Children of any other type keep their own names and are not marked heap.
TEST(Render, ChildrenOfOtherVariablesAreNotOnTheHeap) {
    RecordBuilder b;
    ZelVariableInfo *s = b.var("S", "", ZEL_TYP_STRUCTURE);
    b.adopt(s, {b.var("A", "1"), b.var("B", "x", ZEL_TYP_STRING)});
    rapidjson::Document doc = parse(captured([&] { jsonifyVariable(0, s, 0, 0); }));
    ASSERT_EQ(doc["children"].Size(), 2u);
    EXPECT_STREQ(doc["children"][0]["name"].GetString(), "A");
    EXPECT_FALSE(doc["children"][0]["heap"].GetBool());
    EXPECT_FALSE(doc["children"][1]["heap"].GetBool());
}

// str copies the temporary 3000-character string before it ends; the result is exactly 2000
// characters with no id suffix left.
TEST(Render, LongHeapNameIsCutTo2000Characters) {
    RecordBuilder b;
    ZelVariableInfo *p = b.var("P", "1", ZEL_TYP_POINTER);
    b.adopt(p, {b.heapVar(1, std::string(3000, 'h').c_str())});
    rapidjson::Document doc = parse(captured([&] { jsonifyVariable(0, p, 0, 0); }));
    EXPECT_EQ(std::string(doc["children"][0]["name"].GetString()), std::string(2000, 'h'));
}

// Three cases: children present but the child bit cleared, the bit set with a zero count, and a
// count of two with no list.
TEST(Render, ChildrenAreGatedByTheChildBit) {
    RecordBuilder b;
    ZelVariableInfo *s = b.var("S", "", ZEL_TYP_STRUCTURE);
    b.adopt(s, {b.var("A"), b.var("B"), b.var("C")});
    s->changes &= ~ZEL_VI_CHANGED_CHILD;
    const std::string text = captured([&] { jsonifyVariable(0, s, 0, 0); });
    // With the bit cleared the list is written empty on one line and none of the three children
    // appears.
    EXPECT_NE(text.find("\n  \"children\": []\n}\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("\"A\""), std::string::npos);

    ZelVariableInfo *none = b.var("N");
    none->changes = ZEL_VI_CHANGED_CHILD;  // bit set, but no children counted
    EXPECT_NE(captured([&] { jsonifyVariable(0, none, 0, 0); }).find("\"children\": []"),
              std::string::npos);

    ZelVariableInfo *lost = b.var("L");
    lost->changes = ZEL_VI_CHANGED_CHILD;
    lost->childCount = 2;  // counted, but the list is empty
    const std::string empty = captured([&] { jsonifyVariable(0, lost, 0, 0); });
    // A count without a list opens and closes the brackets on separate lines, which still parses.
    EXPECT_NE(empty.find("  \"children\": [\n  ]\n}\n"), std::string::npos) << empty;
    parse(empty);
}

// Frames are a plain array sized by frameCount, while locals and system variables are chained
// through next.
TEST(Render, LastElementsCloseWithoutComma) {
    RecordBuilder b;
    ZelVariableInfo *locals = RecordBuilder::chain({b.var("A", "1"), b.var("B", "2")});
    ZelFrameInfo frames[2] = {};
    frames[0].routine = b.str("INNER");
    frames[0].file = b.str("/tmp/p.zel");
    frames[0].line = 4;
    frames[0].level = 2;
    frames[0].variables = locals;
    frames[0].variableCount = 2;
    frames[1].routine = b.str("$MAIN$");
    frames[1].level = 1;
    ZelInterpreterState state{};
    // Frames are written only when stackChanged is nonzero.
    state.stackChanged = 1;
    state.frames = frames;
    state.frameCount = 2;
    state.systemVariables = RecordBuilder::chain({b.var("@PATH", "."), b.var("@PROMPT", "ZEL>")});
    state.systemVariableCount = 2;
    const std::string text = captured([&] { jsonifyState(2, &state); });
    EXPECT_NE(text.find("      \"changed\": true,\n      \"frames\": [\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("            },\n            {\n"), std::string::npos);  // between A and B
    // B closes without a comma, then the list, then frame 0 with one.
    EXPECT_NE(text.find("\"children\": []\n            }\n          ]\n        },\n"),
              std::string::npos);
    // The last frame closes without a comma, then "frames" and "stack".
    EXPECT_NE(text.find("\"variables\": []\n        }\n      ]\n    },\n    \"system\": [\n"),
              std::string::npos);
    // The last system variable closes without a comma.
    EXPECT_NE(text.find("\"children\": []\n      }\n    ]\n"), std::string::npos);
    // No comma may precede the closing bracket of the system list.
    EXPECT_EQ(text.find("\"children\": []\n      },\n    ]"), std::string::npos);

    // jsonifyState writes only the members "stack" and "system", so braces are added to parse the
    // output as one object.
    rapidjson::Document doc = parse("{\n" + text + "}");
    ASSERT_TRUE(doc["stack"]["changed"].GetBool());
    const rapidjson::Value &fr = doc["stack"]["frames"];
    ASSERT_EQ(fr.Size(), 2u);
    EXPECT_STREQ(fr[0]["file"].GetString(), "/tmp/p.zel");  // written escaped, read back plain
    EXPECT_STREQ(fr[0]["name"].GetString(), "INNER");
    EXPECT_EQ(fr[0]["line"].GetInt(), 4);
    EXPECT_EQ(fr[0]["variables"].Size(), 2u);
    EXPECT_EQ(fr[1]["variables"].Size(), 0u);
    ASSERT_EQ(doc["system"].Size(), 2u);
    EXPECT_STREQ(doc["system"][1]["value"].GetString(), "ZEL>");
}

// With stackChanged zero only "changed": false is written, and a system count of zero gives an
// empty list even though a variable is linked.
TEST(Render, UnchangedStackWritesNoFrames) {
    RecordBuilder b;
    ZelFrameInfo frame{};
    frame.routine = b.str("$MAIN$");
    ZelInterpreterState state{};
    state.frames = &frame;
    state.frameCount = 1;
    state.systemVariables = b.var("@X");
    state.systemVariableCount = 0;  // the count gates the system list
    const std::string expected = "    \"stack\": {\n"
                                 "      \"changed\": false\n"
                                 "    },\n"
                                 "    \"system\": [\n"
                                 "    ]\n";
    EXPECT_EQ(captured([&] { jsonifyState(2, &state); }), expected);
}

// An empty file string and a null file both render as "".
TEST(Render, FrameWithoutFileWritesEmptyFile) {
    RecordBuilder b;
    ZelFrameInfo frame{};
    frame.routine = b.str("$MAIN$");
    frame.file = b.str("");
    rapidjson::Document doc = parse(captured([&] { jsonifyFrame(0, &frame, 0); }));
    EXPECT_STREQ(doc["file"].GetString(), "");
    frame.file = nullptr;
    EXPECT_STREQ(parse(captured([&] { jsonifyFrame(0, &frame, 0); }))["file"].GetString(), "");
}

// Each renderer checks for null first and writes nothing, not even a separator.
TEST(Render, NullRecordsWriteNothing) {
    EXPECT_EQ(captured([] {
                  jsonifyState(2, nullptr);
                  jsonifyFrame(2, nullptr, 1);
                  jsonifyVariable(2, nullptr, 0, 1);
              }),
              "");
}

// 200 structures are nested one inside the next: S0 is the root and the loop adopts S1 through
// S199, so the deepest is S199 with no children.
TEST(Render, DeepVariableTreeIsValidJson) {
    RecordBuilder b;
    const int depth = 200;
    ZelVariableInfo *root = b.var("S0", "", ZEL_TYP_STRUCTURE);
    ZelVariableInfo *at = root;
    for (int i = 1; i < depth; ++i) {
        ZelVariableInfo *child =
            b.var("S" + std::to_string(i), std::to_string(i), ZEL_TYP_STRUCTURE);
        b.adopt(at, {child});
        at = child;
    }
    ZelFrameInfo frame{};
    frame.routine = b.str("$MAIN$");
    frame.variables = root;
    frame.variableCount = 1;
    ZelInterpreterState state{};
    state.stackChanged = 1;
    state.frames = &frame;
    state.frameCount = 1;
    const std::string text = captured([&] { jsonifyState(2, &state); });
    rapidjson::Document doc;
    // The iterative flag makes rapidjson parse without recursing once per nesting level.
    doc.Parse<rapidjson::kParseIterativeFlag>(("{" + text + "}").c_str());
    ASSERT_FALSE(doc.HasParseError()) << "error at " << doc.GetErrorOffset();
    const rapidjson::Value *v = &doc["stack"]["frames"][0]["variables"][0];
    int levels = 1;
    // The walk counts the root as level 1 and stops at the variable whose children list is empty.
    while ((*v)["children"].Size() == 1) {
        v = &(*v)["children"][0];
        ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_STREQ((*v)["name"].GetString(), "S199");
}

// A zeroed variable with only its type set: no array flag, a zero value and a string of length 0
// with a null text.
ZelVariable scalar(uint8_t type) {
    ZelVariable v;
    memset(&v, 0, sizeof v);
    v.type = type;
    return v;
}

// Each case pairs one type code with the exact text vptrToString returns; code 16 and an array
// flag on any type give the unsupported text, and complex values appear as "(re, im)".
TEST(Render, ScalarTextForEveryTypeCode) {
    char hello[] = "hello";
    struct Case {
        ZelVariable var;
        const char *text;
    };
    std::deque<Case> cases;
    // The captureless lambdas below convert to a function pointer; nullptr leaves the zeroed value
    // as it is.
    auto add = [&](uint8_t type, void (*set)(ZelVariable &), const char *text) {
        ZelVariable v = scalar(type);
        if (set != nullptr)
            set(v);
        cases.push_back({v, text});
    };
    add(ZEL_TYP_UNDEFINED, nullptr, "");
    add(
        ZEL_TYP_BYTE, [](ZelVariable &v) { v.value.c = 200; }, "200");
    add(
        ZEL_TYP_INT16, [](ZelVariable &v) { v.value.i = -5; }, "-5");
    add(
        ZEL_TYP_INT32, [](ZelVariable &v) { v.value.l = -2147483647 - 1; }, "-2147483648");
    add(
        ZEL_TYP_FLOAT32, [](ZelVariable &v) { v.value.f = 1.5f; }, "1.5");
    add(
        ZEL_TYP_FLOAT64, [](ZelVariable &v) { v.value.d = 1e20; }, "1e+20");
    add(
        ZEL_TYP_COMPLEX64,
        [](ZelVariable &v) {
            v.value.cmp = {1.0f, -2.0f};
        },
        "(1, -2)");
    add(ZEL_TYP_STRING, nullptr, "");  // length 0
    add(ZEL_TYP_STRUCTURE, nullptr, "<unsupported-variable-type>");
    add(
        ZEL_TYP_COMPLEX128,
        [](ZelVariable &v) {
            v.value.dcmp = {0.25, 3.0};
        },
        "(0.25, 3)");
    add(
        ZEL_TYP_POINTER, [](ZelVariable &v) { v.value.hvid = 7; }, "7");
    add(
        ZEL_TYP_OBJECT_REFERENCE, [](ZelVariable &v) { v.value.hvid = 4294967295u; }, "4294967295");
    add(
        ZEL_TYP_UINT16, [](ZelVariable &v) { v.value.ui = 65535; }, "65535");
    add(
        ZEL_TYP_UINT32, [](ZelVariable &v) { v.value.ul = 4000000000u; }, "4000000000");
    add(
        ZEL_TYP_INT64, [](ZelVariable &v) { v.value.l64 = -9000000000LL; }, "-9000000000");
    add(
        ZEL_TYP_UINT64, [](ZelVariable &v) { v.value.ul64 = ~0ULL; }, "18446744073709551615");
    add(16, nullptr, "<unsupported-variable-type>");
    add(
        ZEL_TYP_INT32, [](ZelVariable &v) { v.flags = ZEL_V_ARRAY; },
        "<unsupported-variable-type>");
    add(
        ZEL_TYP_STRING, [](ZelVariable &v) { v.flags = ZEL_V_ARRAY; },
        "<unsupported-variable-type>");
    for (const Case &c : cases) {
        EXPECT_STREQ(vptrToString(&c.var), c.text) << "type " << int(c.var.type);
    }
    // Length 5 with text pointing at hello; EXPECT_EQ on two char pointers below compares
    // addresses, not contents.
    ZelVariable s = scalar(ZEL_TYP_STRING);
    s.value.str.length = 5;
    s.value.str.text = hello;
    EXPECT_EQ(vptrToString(&s), hello);  // the string's own text, not a copy
    // A null variable gives an empty text rather than the unsupported one.
    EXPECT_STREQ(vptrToString(nullptr), "");
}

}  // namespace

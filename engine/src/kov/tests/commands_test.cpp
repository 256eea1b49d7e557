// commands_test.cpp - each statement of the command language raises its
// events, with their arguments, in order, and values of every kind come
// out as the core prints them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "recording_client.h"

using kovtest::Recorder;
using Events = std::vector<std::string>;

namespace {

// One row of the event table. The test wraps the listed events in commandStarted and
// commandFinished, so a row lists only what comes between them. Its setup runs on the same
// Recorder before the command.
struct EventCase {
    const char *setup; /* run first, events not checked ("" none) */
    // A single line, run once. The whole event list it raises is compared, so one extra or missing
    // event fails the row.
    const char *command;
    Events events; /* between command started and command finished */
};

// Holds no state of its own. Each row builds a new Recorder inside the test body, so no variables
// carry over between rows.
class CommandEvents : public ::testing::TestWithParam<EventCase> {};

// Test names show the command, not the bytes of the case.
void PrintTo(const EventCase &c, std::ostream *os) {
    *os << c.command;
}

}  // namespace

// EXPECT_EQ compares whole vectors, so order matters as well as content. The setup's events are
// never checked because the result of that run is thrown away.
TEST_P(CommandEvents, RaisesItsEventsInOrder) {
    const EventCase &c = GetParam();
    Recorder r;
    // An empty setup ("") begins with '\0' and is skipped. The field is dereferenced, so it must
    // never be null.
    if (*c.setup)
        r.run(c.setup);
    // Built as commandStarted, then the row's events, then commandFinished. For example, the row
    // for "x = 5" expects {commandStarted, variablesChanged, commandFinished}.
    Events expected{"commandStarted"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    expected.push_back("commandFinished");
    EXPECT_EQ(r.run(c.command), expected) << c.command;
}

// Variable names come back upper-cased in events and messages (X, NOSUCHVARIABLE) whatever case
// was typed. "print()" still emits one output event with nothing after the prefix. wait, an empty
// line and a comment raise nothing between start and finish. In "print(1 +)" the ')' is character
// 10, counting p as 1. Each error is both printed as "Error: ..." and raised once as runtimeError.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandEvents,
    ::testing::Values(
        EventCase{"", "x = 5", {"variablesChanged"}},
        EventCase{"s = {a: 1}", "s.b = 'x'", {"variablesChanged"}},
        EventCase{"", "@prompt = 'ZZ> '", {"promptChange ZZ> "}},
        EventCase{"", "@path = '+/opt/lib'", {"pathChange +/opt/lib"}},
        EventCase{"", "print(1, 'two', 3.5f32)", {"tout 4 1 two 3.500000"}},
        EventCase{"", "print()", {"tout 4 "}}, EventCase{"", "wait(0.01)", {}},
        EventCase{"x = 5", "describe(x)", {"tout 4 X: INT32 = 5"}},
        EventCase{"", "helptopic('print')", {"helpTopic print"}},
        EventCase{"x = 1", "delete(x)", {"delvar X", "variablesChanged"}},
        EventCase{"x = 1", "delete('x')", {"delvar X", "variablesChanged"}},
        EventCase{"", "fail('broken')", {"tout 4 Error: broken", "runtimeError broken"}},
        EventCase{"", "modal('hello', title='T', info=true)", {"modalMsg T, hello, 1, 0"}},
        EventCase{"", "modal('plain')", {"modalMsg , plain, 0, 0"}},
        EventCase{"", "x = input('name? ')", {"readIOLine name? , 4096", "variablesChanged"}},
        EventCase{"",
                  "x = input_program('line: ')",
                  {"readProgramLine line: , 4096", "variablesChanged"}},
        EventCase{"", "x = key(0)", {"getKbrd 0, 0", "variablesChanged"}},
        EventCase{"", "x = ask('colour', 1, 'b')", {"zelNotify colour, 3, 7", "variablesChanged"}},
        EventCase{"", "raise_window", {"setForegroundWindow"}},
        EventCase{
            "x = 1", "reset", {"resetSessionConfirm", "resetSessionDone", "variablesChanged"}},
        EventCase{"",
                  "print(nosuchvariable)",
                  {"tout 4 Error: NOSUCHVARIABLE has no value",
                   "runtimeError NOSUCHVARIABLE has no value"}},
        EventCase{"",
                  "print(1 +)",
                  {"tout 4 Error: syntax error at character 10: unexpected ')'",
                   "runtimeError syntax error at character 10: unexpected ')'"}},
        EventCase{"",
                  "nosuchfunction(1)",
                  {"tout 4 Error: unknown function NOSUCHFUNCTION",
                   "runtimeError unknown function NOSUCHFUNCTION"}},
        EventCase{"",
                  "modal('x', colour=1)",
                  {"tout 4 Error: MODAL: unknown keyword COLOUR",
                   "runtimeError MODAL: unknown keyword COLOUR"}},
        EventCase{"", "", {}}, EventCase{"", "# a comment", {}}));

// The newline does not split the text into two commands: two statements on one line give exactly
// one runtimeError. A trailing newline alone is accepted, as MethodCallsOnObjects shows.
TEST(Commands, ALineHoldsOneStatement) {
    Recorder r;
    const Events ev = r.run("a = 1\nb = 2");
    EXPECT_EQ(Recorder::named(ev, "runtimeError").size(), 1u);
}

// The answers fields set what the Recorder replies to a line request (input), a key request (key)
// and a notify request (ask). The replies become the values of n, k and a, which print
// space-separated as "Ada q -7".
TEST(Commands, AnswersOfRequestsBecomeValues) {
    Recorder r;
    r.answers.line = "Ada";
    r.answers.key = "q";
    r.answers.notify = -7;
    r.run("n = input('who')");
    r.run("k = key(1)");
    r.run("a = ask('id')");
    EXPECT_EQ(Recorder::output(r.run("print(n, k, a)")), "Ada q -7");
}

// With confirm set to 0 the reset stops after asking. There is no resetSessionDone and no
// variablesChanged, and x still prints 11.
TEST(Commands, ResetNotConfirmedKeepsVariables) {
    Recorder r;
    r.answers.confirm = 0;
    r.run("x = 11");
    // Unlike the table row for reset, the default confirm answer is replaced here. That is why the
    // event list shrinks to the one request.
    EXPECT_EQ(r.run("reset"), (Events{"commandStarted", "resetSessionConfirm", "commandFinished"}));
    EXPECT_EQ(Recorder::output(r.run("print(x)")), "11");
}

// With the default answers the reset is confirmed, so x is gone. Printing it gives the
// has-no-value message with the upper-cased name.
TEST(Commands, ResetConfirmedRemovesVariables) {
    Recorder r;
    r.run("x = 11");
    r.run("reset");
    EXPECT_EQ(Recorder::output(r.run("print(x)")), "Error: X has no value");
}

// The engine's own wording of common errors and of value texts.
TEST(Commands, MessagesAndValueTexts) {
    // Each case gets its own Recorder, so one case's setup cannot affect another. The expected
    // text is what Recorder::output gathers from the printed lines, including the "Error: " prefix
    // for failures.
    const struct {
        const char *setup;
        const char *line;
        const char *output;
    } cases[] = {
        {"", "print(1 / 0)", "Error: Division by zero in integer arithmetic."},
        {"", "delete('nosuch')", "Error: DELETE: NOSUCH has no value"},
        {"x = zeros(3, 3, 2)", "describe(x)", "X: INT32 = array 3x2"},
        {"s = {a: 1}", "describe(s)", "S: STRUCTURE = structure (1 element)"},
    };
    // The setup's events are not checked. A setup that failed would show up only as a wrong output
    // on the next line.
    for (const auto &c : cases) {
        Recorder r;
        r.run(c.setup);
        EXPECT_EQ(Recorder::output(r.run(c.line)), c.output) << c.line;
    }
}

// A program file that cannot be read whole is an error naming it; one over
// the size limit is refused before it is read (a sparse file costs nothing).
TEST(Commands, RunRefusesFilesItCannotReadWhole) {
    // The file starts empty. truncate then extends it to 5 << 20 bytes (5 MiB) without writing
    // data, which puts it past the 4 MiB limit.
    kovtest::ProgramFile big("");
    ASSERT_EQ(truncate(big.path().c_str(), 5 << 20), 0);
    // Shared tail of both over-limit messages. It is added after the path, as in "cannot read
    // /dev/zero: larger than 4 MiB, the limit of a program".
    const std::string tooLarge = ": larger than 4 MiB, the limit of a program";
    // A directory and an unreadable special file fail on reading, with the system's error text
    // after the colon. /dev/zero has no end, so only the size limit stops it. A missing path fails
    // earlier, at opening.
    const struct {
        std::string file, error;
    } cases[] = {
        {"/tmp", "cannot read /tmp: Is a directory"},
        {"/proc/self/mem", "cannot read /proc/self/mem: Input/output error"},
        {"/dev/zero", "cannot read /dev/zero" + tooLarge},
        {big.path(), "cannot read " + big.path() + tooLarge},
        {"/no/such/program", "cannot open /no/such/program"},
    };
    // A fresh Recorder for each path. Each path must give the same text twice: once in the printed
    // "Error: " line and once as the only runtimeError event.
    for (const auto &c : cases) {
        Recorder r;
        const Events ev = r.run("run('" + c.file + "')");
        EXPECT_EQ(Recorder::output(ev), "Error: " + c.error) << c.file;
        EXPECT_EQ(Recorder::named(ev, "runtimeError"), Events{"runtimeError " + c.error});
    }
}

// cd changes the working directory of the whole test process, so the old one is saved first and
// restored at the end. The directory comes from mkdtemp, so it is new and empty.
TEST(Commands, CdChangesTheWorkingDirectory) {
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    char tmpl[] = "/tmp/kovcdXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char real[PATH_MAX];
    // The event and getcwd both report the resolved path. The test therefore compares against
    // realpath's result, not the template as typed.
    ASSERT_NE(realpath(tmpl, real), nullptr);
    Recorder r;
    const Events ev = r.run(std::string("cd('") + tmpl + "')");
    EXPECT_EQ(
        ev, (Events{"commandStarted", std::string("workingDirChange ") + real, "commandFinished"}));
    char now[PATH_MAX];
    EXPECT_STREQ(getcwd(now, sizeof now), real);
    // A failing cd raises one runtimeError and no workingDirChange, and the directory set by the
    // first cd is left in place.
    const Events bad = r.run("cd('/no/such/dir/at/all')");
    EXPECT_EQ(Recorder::named(bad, "workingDirChange").size(), 0u);
    EXPECT_EQ(Recorder::named(bad, "runtimeError").size(), 1u);
    // The directory is restored before the temporary one is removed. rmdir's result is not
    // checked.
    ASSERT_EQ(chdir(old), 0);
    rmdir(tmpl);
}

namespace {

// One printed-value row: expr is placed inside print( ... ), and output is the text
// Recorder::output returns for it.
struct PrintCase {
    const char *expr;
    const char *output;
};

class Values : public ::testing::TestWithParam<PrintCase> {};

void PrintTo(const PrintCase &c, std::ostream *os) {
    *os << c.expr;
}

}  // namespace

// Each row starts a new Recorder holding the structure s = {a: 1, b: 'x'}, which the "s.b" and
// "-s.a" rows read.
TEST_P(Values, PrintAsTheCoreFormatsThem) {
    Recorder r;
    r.run("s = {a: 1, b: 'x'}");
    EXPECT_EQ(Recorder::output(r.run(std::string("print(") + GetParam().expr + ")")),
              GetParam().output)
        << GetParam().expr;
}

// Integer division truncates (7 / 2 gives 3) and null prints as "@null". Array elements are
// right-aligned in 12 columns, so 2 prints as 11 spaces and "2". A 2-D array prints one inner list
// per line. count() of a list gives 1, while the list's own count method gives its item count.
INSTANTIATE_TEST_SUITE_P(
    Table, Values,
    ::testing::Values(
        PrintCase{"5", "5"}, PrintCase{"-5", "-5"}, PrintCase{"200u8", "200"},
        PrintCase{"-3i16", "-3"}, PrintCase{"65535u16", "65535"},
        PrintCase{"4000000000u32", "4000000000"}, PrintCase{"-9000000000i64", "-9000000000"},
        PrintCase{"18446744073709551615u64", "18446744073709551615"},
        PrintCase{"3000000000", "3000000000"}, PrintCase{"true, false", "true false"},
        PrintCase{"'it''s'", "it's"}, PrintCase{"\"dq\"", "dq"}, PrintCase{"null", "@null"},
        PrintCase{"1 + 2 * 3", "7"}, PrintCase{"(1 + 2) * 3", "9"}, PrintCase{"7 / 2", "3"},
        PrintCase{"'a' + 'b'", "ab"}, PrintCase{"s.b", "x"}, PrintCase{"-s.a", "-1"},
        PrintCase{"[1, 2, 3] * 2", "           2           4           6"},
        PrintCase{"[[1, 2], [3, 4]]", "           1           2\n           3           4"},
        PrintCase{"ints(2, 2)", "           0           1\n           2           3"},
        PrintCase{"count(ints(3, 4))", "12"}, PrintCase{"sum(ints(4))", "6"},
        PrintCase{"count(texts(2, 3))", "6"}, PrintCase{"count(fill(1, 5))", "5"},
        PrintCase{"count(reshape(ints(6), 3, 2))", "6"}, PrintCase{"str(12)", "12"},
        PrintCase{"count(list(1, 2, 3))", "1"}, PrintCase{"list(1, 2).count()", "2"},
        PrintCase{"hash('k', 1, 'j', 2).count()", "2"},
        PrintCase{"orderedhash('k', 1).count()", "1"}));

// One Recorder for all cases, with v reassigned each time. The boolean literal true has type BYTE
// and is told apart only by a flag, checked below.
TEST(Commands, TypesOfLiterals) {
    const std::pair<const char *, int> cases[] = {{"5", ZEL_TYP_INT32},
                                                  {"5u8", ZEL_TYP_BYTE},
                                                  {"5i16", ZEL_TYP_INT16},
                                                  {"5u16", ZEL_TYP_UINT16},
                                                  {"5u32", ZEL_TYP_UINT32},
                                                  {"5i64", ZEL_TYP_INT64},
                                                  {"5u64", ZEL_TYP_UINT64},
                                                  {"1.5", ZEL_TYP_FLOAT64},
                                                  {"1.5f32", ZEL_TYP_FLOAT32},
                                                  {"c64(1, 2)", ZEL_TYP_COMPLEX64},
                                                  {"c128(1, 2)", ZEL_TYP_COMPLEX128},
                                                  {"true", ZEL_TYP_BYTE},
                                                  {"'t'", ZEL_TYP_STRING},
                                                  {"{a: 1}", ZEL_TYP_STRUCTURE},
                                                  {"ptr(1)", ZEL_TYP_POINTER},
                                                  {"new('THING')", ZEL_TYP_OBJECT_REFERENCE},
                                                  {"zeros(14, 2)", ZEL_TYP_INT64}};
    Recorder r;
    for (const auto &c : cases) {
        r.run(std::string("v = ") + c.first);
        // The loop stops at the first literal that leaves no variable v, since ASSERT_NE ends the
        // test.
        ZelVariable *v = KOV_GetVar(r.id(), "v");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->type, c.second) << c.first;
    }
    r.run("v = true");
    // The name is looked up as "V" here and as "v" elsewhere, so lookups by either case find the
    // same variable.
    EXPECT_TRUE(KOV_GetVar(r.id(), "V")->flags & ZEL_V_BOOLEAN);
    r.run("v = null");
    EXPECT_TRUE(KOV_GetVar(r.id(), "v")->flags & ZEL_V_NULL_VALUE);
    r.run("v = assoc(ints(3))");
    EXPECT_TRUE(KOV_GetVar(r.id(), "v")->flags & ZEL_V_ASSOC);
    r.run("v = c64(1.5, -2)");
    // For a COMPLEX64 value the real and imaginary parts sit in value.cmp as floats. The integer
    // -2 is stored there as -2.0f.
    EXPECT_FLOAT_EQ(KOV_GetVar(r.id(), "v")->value.cmp.r, 1.5f);
    EXPECT_FLOAT_EQ(KOV_GetVar(r.id(), "v")->value.cmp.i, -2.0f);
}

// dimensions[0] is the length of the innermost list, here 3, and dimensions[1] the number of
// lists, here 2. The data lies one inner list after another, so index 3 is the first element of
// the second list, 4.
TEST(Commands, NestedBracketsGiveMoreDimensionsInnermostFirst) {
    Recorder r;
    r.run("m = [[1, 2, 3], [4, 5, 6]]");
    ZelVariable *m = KOV_GetVar(r.id(), "m");
    ASSERT_TRUE(m->flags & ZEL_V_ARRAY);
    ASSERT_EQ(m->value.arr->dimensionCount, 2);
    EXPECT_EQ(m->value.arr->dimensions[0], 3);
    EXPECT_EQ(m->value.arr->dimensions[1], 2);
    EXPECT_EQ(reinterpret_cast<int32_t *>(m->value.arr->data)[3], 4);
    // Inner lists of unequal length (two elements, then one) are refused with one runtimeError.
    const Events bad = r.run("m = [[1, 2], [3]]");
    EXPECT_EQ(Recorder::named(bad, "runtimeError").size(), 1u);
}

// fill takes a value and one or more extents, and builds an array of the value's own type.
// fill(7i16, 2, 3) makes 6 INT16 elements, and index 5 is the last of them. A zero extent is an
// error.
TEST(Commands, FillRepeatsAValueOfAnyKind) {
    Recorder r;
    EXPECT_EQ(Recorder::output(r.run("print(fill(2.5f32, 3))")),
              Recorder::output(r.run("print([2.5f32, 2.5f32, 2.5f32])")));
    r.run("fv = fill(7i16, 2, 3)");
    ZelVariable *v = KOV_GetVar(r.id(), "fv");
    ASSERT_TRUE(v->flags & ZEL_V_ARRAY);
    EXPECT_EQ(v->type, ZEL_TYP_INT16);
    EXPECT_EQ(reinterpret_cast<int16_t *>(v->value.arr->data)[5], 7);
    r.run("fv = fill('ab', 2)");
    EXPECT_EQ(Recorder::output(r.run("print(fv)")), "ab ab");
    r.run("fv = fill(true, 2)");
    EXPECT_TRUE(KOV_GetVar(r.id(), "fv")->flags & ZEL_V_BOOLEAN);
    EXPECT_EQ(Recorder::named(r.run("fv = fill(1, 0)"), "runtimeError").size(), 1u);
}

// 1, 2.5 and 3u8 become one FLOAT64 array. A number and a text cannot share an array and give one
// runtimeError.
TEST(Commands, MixedNumbersWidenToOneType) {
    Recorder r;
    r.run("m = [1, 2.5, 3u8]");
    EXPECT_EQ(KOV_GetVar(r.id(), "m")->type, ZEL_TYP_FLOAT64);
    EXPECT_EQ(Recorder::named(r.run("m = [1, 'a']"), "runtimeError").size(), 1u);
}

// Each literal must give exactly one runtimeError whose text contains "syntax error". The cases
// are a value past the byte range, a negative unsigned value, a fraction with an integer suffix,
// and an unrecognized suffix.
TEST(Commands, OutOfRangeLiteralIsASyntaxError) {
    Recorder r;
    for (const char *bad : {"x = 256u8", "x = -1u16", "x = 1.5i16", "x = 5q7"}) {
        const Events ev = r.run(bad);
        ASSERT_EQ(Recorder::named(ev, "runtimeError").size(), 1u) << bad;
        EXPECT_NE(Recorder::named(ev, "runtimeError")[0].find("syntax error"), std::string::npos)
            << bad;
    }
}

// KOV_SetTTYSize takes rows, then columns. At 40 columns, three 12-column elements (36 characters)
// fit on a line, so ten elements need several lines. A width of 0 turns wrapping off, and all 120
// characters come on one line.
TEST(Commands, PrintWrapsArraysAtTheTerminalWidth) {
    Recorder r;
    KOV_SetTTYSize(r.id(), 24, 40);
    const std::string narrow = Recorder::output(r.run("print(ints(10))"));
    // Walks the output one line at a time. end is the next '\n', or the text's size for the last
    // line. Setting start to end + 1 past the size ends the loop.
    for (size_t start = 0, end; start < narrow.size(); start = end + 1) {
        end = narrow.find('\n', start);
        if (end == std::string::npos)
            end = narrow.size();
        EXPECT_LE(end - start, 40u) << narrow;
    }
    // The output must hold at least one newline, so the width really wrapped it rather than the
    // limit being met trivially.
    EXPECT_NE(narrow.find('\n'), std::string::npos);
    KOV_SetTTYSize(r.id(), 24, 0);
    EXPECT_EQ(Recorder::output(r.run("print(ints(10))")).find('\n'), std::string::npos);
}

namespace {

// Output lines with whether the engine said another of its run follows.
std::vector<std::pair<std::string, int>> gRunLines;
// Output receiver installed with KOV_ToutPush. It pairs each line with KOV_ToutFollows() read
// during the call, where 0 means the line ends its run. A null text or a non-positive length is
// recorded as an empty line. The state is a global because the callback's arguments carry nothing
// that could point at the test.
void recordRunLine(ClientId, int, const char *text, int length) {
    gRunLines.emplace_back(std::string(text ? text : "", text && length > 0 ? length : 0),
                           KOV_ToutFollows());
}

}  // namespace

// Lines made one after the other come as a run: each but the last is told
// that another follows; a long print ends a run at each batch it hands on,
// and a run never reaches past an event of another kind.
TEST(Commands, OutputLinesComeInRunsThatSayWhetherMoreFollow) {
    // Installs the receiver and sets a 30-column width, so arrays wrap into many lines.
    Recorder r;
    KOV_ToutPush(r.id(), recordRunLine);
    KOV_SetTTYSize(r.id(), 24, 30);
    // Expected counts for one command. When exact is false, lines and runs are lower bounds.
    struct Case {
        const char *command;
        size_t lines;  // at least
        size_t runs;   // at least (exactly when lines is exact)
        bool exact;
    };
    // When an argument fails, only one line reaches the receiver, so none of the array is printed
    // before the error. Twenty thousand lines are handed on in more than one batch, which gives at
    // least two runs.
    const Case cases[] = {{"print(1)", 1, 1, true},
                          {"print(doubles(6))", 6, 1, true},
                          {"print(doubles(6), nosuchvariable)", 1, 1, true},
                          {"print(doubles(20000))", 20000, 2, false}};
    for (const Case &c : cases) {
        gRunLines.clear();
        r.run(c.command);
        // Each line whose flag is 0 closes one run, so counting those lines counts the runs.
        size_t runs = 0;
        for (const auto &line : gRunLines)
            runs += line.second == 0;
        ASSERT_FALSE(gRunLines.empty()) << c.command;
        // The last line of every command must close its run.
        EXPECT_EQ(gRunLines.back().second, 0) << c.command;
        if (c.exact) {
            EXPECT_EQ(gRunLines.size(), c.lines) << c.command;
            EXPECT_EQ(runs, c.runs) << c.command;
        } else {
            EXPECT_GE(gRunLines.size(), c.lines) << c.command;
            EXPECT_GE(runs, c.runs) << c.command;
        }
    }
    // Outside an output callback no run is open, so the flag reads 0.
    EXPECT_EQ(KOV_ToutFollows(), 0);
}

// get's position is 0-based: position=1 returns 'x', the second item added. An unknown method and
// a method call on an integer each give one runtimeError.
TEST(Commands, MethodCallsOnObjects) {
    Recorder r;
    r.run("l = list()");
    r.run("l.add(5)");
    r.run("l.add('x')");
    EXPECT_EQ(Recorder::output(r.run("print(l.count(), l.get(position=1))")), "2 x");
    const Events bad = r.run("l.nosuchmethod()");
    EXPECT_EQ(Recorder::named(bad, "runtimeError").size(), 1u);
    EXPECT_EQ(Recorder::named(r.run("x = 5\n"), "runtimeError").size(), 0u);
    EXPECT_EQ(Recorder::named(r.run("x.count()"), "runtimeError").size(), 1u);
}

// One hundred thousand nested parentheses are refused with a "nested too deeply" error instead of
// ending the process. A chain of 100001 unary minus signs is still accepted: an odd count gives
// -4, and two give 4.
TEST(Commands, DeepNestingIsRefusedNotFatal) {
    Recorder r;
    const std::string deep = "x = " + std::string(100000, '(') + "1" + std::string(100000, ')');
    const Events ev = r.run(deep);
    ASSERT_EQ(Recorder::named(ev, "runtimeError").size(), 1u);
    EXPECT_NE(Recorder::named(ev, "runtimeError")[0].find("nested too deeply"), std::string::npos);
    EXPECT_EQ(Recorder::output(r.run("print(" + std::string(100001, '-') + "4, --4)")), "-4 4");
}

// One Recorder for every case, so each failure must leave the session able to run the next one.
// Each case must give exactly one runtimeError: an extent product too large, a zero extent, a
// reshape whose 4 elements differ from the source's 6, nine extents, and a text used as an extent.
TEST(Commands, HugeOrBadExtentsAreErrors) {
    Recorder r;
    for (const char *bad :
         {"hx = ints(100000, 100000, 100000)", "hx = fill(1, 100000, 100000, 100000)",
          "hx = texts(0)", "hx = zeros(99, 2)", "hx = reshape(ints(6), 4)",
          "hx = ints(1, 1, 1, 1, 1, 1, 1, 1, 1)", "hx = ints('a')"}) {
        const Events ev = r.run(bad);
        EXPECT_EQ(Recorder::named(ev, "runtimeError").size(), 1u) << bad;
    }
}

// A statement made only of a variable or an expression is an error. A procedure name alone,
// raise_window, runs and raises its event.
TEST(Commands, ABareNameCallsOnlyProcedures) {
    Recorder r;
    r.run("x = 1");
    EXPECT_EQ(Recorder::named(r.run("x"), "runtimeError").size(), 1u);
    EXPECT_EQ(Recorder::named(r.run("raise_window"), "setForegroundWindow").size(), 1u);
    EXPECT_EQ(Recorder::named(r.run("5 + 3"), "runtimeError").size(), 1u);
}

// The second argument to run, 2, keeps "a = 1" out of the recall history, leaving only b's line.
// That entry starts with the command and then " <!-- ", which is what the rfind(..., 0) == 0
// prefix test checks.
TEST(Commands, SilentFlagKeepsTheLineOutOfTheHistory) {
    Recorder r;
    r.run("a = 1", 2);
    r.run("b = 2");
    int count = 0;
    char **lines = KOV_GetRecallHistory(r.id(), &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(lines[0]).rfind("b = 2 <!-- ", 0), 0u);
}

// A client without a command-finished callback waits in KOV_ExecuteString
// and learns there how the command went, and why it failed.
TEST(Commands, AWaitingExecuteReturnsTheCommandsOutcome) {
    // Recorder(false) sets up the client that waits in KOV_ExecuteString. That call returns 0 when
    // the command succeeds and 1 when it fails, and KOV_GetErrorText then holds the failure's
    // message.
    Recorder r(false);
    struct Case {
        const char *line;
        int status;
        const char *word; /* in KOV_GetErrorText; "" for none */
    };
    const Case cases[] = {
        {"wox = 1", 0, ""},
        {"wox = = 1", 1, "="},
        {"print(never_made_here)", 1, "NEVER_MADE_HERE"},
        {"fail('it broke here')", 1, "it broke here"},
        {"print(wox)", 0, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(KOV_ExecuteString(r.id(), c.line, 0), c.status) << c.line;
        // Read after each call. The success rows expect an empty text, so a successful command
        // leaves no earlier message behind.
        const std::string text = KOV_GetErrorText();
        if (c.word[0] == '\0')
            EXPECT_EQ(text, "") << c.line;
        else
            EXPECT_NE(text.find(c.word), std::string::npos) << c.line << ": " << text;
    }
    // exit succeeds, but it ends the session, so the next call on the same id returns -1, as does
    // an id that never existed.
    EXPECT_EQ(KOV_ExecuteString(r.id(), "exit", 0), 0);
    EXPECT_EQ(KOV_ExecuteString(r.id(), "wox = 2", 0), -1);
    EXPECT_EQ(KOV_ExecuteString(-5, "wox = 2", 0), -1);
}

// With a command-finished callback the call returns before the command has
// run, so it cannot know the outcome.
TEST(Commands, AQueuedExecuteReturnsZero) {
    // The call returns 0 even though fail will raise an error. Waiting for commandFinished makes
    // sure the queued command has run before the Recorder is destroyed.
    Recorder r;
    EXPECT_EQ(KOV_ExecuteString(r.id(), "fail('later')", 0), 0);
    EXPECT_TRUE(r.waitFor("commandFinished"));
}

// debugger_test.cpp - program files, compiling, breakpoints (set, move,
// condition, once, after, disable, clear) and the interpreter state sent
// at a stop.
#include <gtest/gtest.h>

#include "recording_client.h"

using kovtest::breakpoint;
using kovtest::ProgramFile;
using kovtest::Recorder;
using Events = std::vector<std::string>;

namespace {

const char *kProgram = "# a program\n"   /* 1 */
                       "dba = 1\n"       /* 2 */
                       "\n"              /* 3 */
                       "dbb = dba + 1\n" /* 4 */
                       "print(dbb)\n"    /* 5 */
                       "dbc = {t: 1}\n"  /* 6 */
                       "stop\n"          /* 7 */
                       "dbd = 4\n";      /* 8 */

// Text of a stop event at the main level: file, "(null)" for no routine, line, then 0. For
// example, stopAt("/t/p", 4) gives "interpreterStopped /t/p, (null), 4, 0".
std::string stopAt(const std::string &file, int line) {
    return "interpreterStopped " + file + ", (null), " + std::to_string(line) + ", 0";
}

}  // namespace

TEST(Debugger, BreakpointOnABlankLineMovesToTheNextCommandLine) {
    ProgramFile f(kProgram);
    Recorder r;
    breakpoint(r, f.path(), 3, ZEL_BP_SET, nullptr, 0, 1);
    ASSERT_TRUE(r.waitFor("showBreakpoint"));
    // take() returns the events gathered since the last take, so ev holds only the two breakpoint
    // events.
    const Events ev = r.take();
    const std::string rec =
        "routine=(null) enabled=1 condition=(null) once=0 after=1 onRecompile=0";
    EXPECT_EQ(ev, (Events{"breakpointMoved " + f.path() + ", 3, 4, " + rec,
                          "showBreakpoint " + f.path() + ", 4, 1, " + rec}));
}

TEST(Debugger, RunStopsAtABreakpointAndResumeGoesOn) {
    ProgramFile f(kProgram);
    Recorder r;
    breakpoint(r, f.path(), 4, ZEL_BP_SET);
    ASSERT_TRUE(r.waitFor("showBreakpoint"));
    Events ev = r.run("run('" + f.path() + "')");
    EXPECT_EQ(ev, (Events{"commandStarted", stopAt(f.path(), 4), "debugSend state",
                          "variablesChanged", "commandFinished"}));
    EXPECT_NE(r.lastState.find("frame $MAIN$ file=" + f.path() + " line=4"), std::string::npos)
        << r.lastState;
    EXPECT_NE(r.lastState.find("var DBA type=3"), std::string::npos) << r.lastState;
    EXPECT_EQ(KOV_GetVar(r.id(), "dbb")->type, ZEL_TYP_UNDEFINED);

    ev = r.run("resume");
    EXPECT_EQ(ev, (Events{"commandStarted", "tout 4 2", stopAt(f.path(), 8), "debugSend state",
                          "variablesChanged", "commandFinished"}));
    EXPECT_EQ(KOV_GetVar(r.id(), "dbd")->type, ZEL_TYP_UNDEFINED);
    ev = r.run("resume");
    EXPECT_EQ(ev, (Events{"commandStarted", "variablesChanged", "commandFinished"}));
    EXPECT_EQ(KOV_GetVar(r.id(), "dbd")->value.l, 4);
    EXPECT_EQ(Recorder::named(r.run("resume"), "runtimeError").size(), 1u);
}

namespace {

// One table row. condition, once and after are passed to the breakpoint as given, and disable adds
// a second call that turns it off.
struct BreakCase {
    const char *name;
    const char *condition;
    int once;
    int after;
    bool disable;
    std::vector<bool> stops; /* one entry per run of the program */
};

class Breaks : public ::testing::TestWithParam<BreakCase> {};

// Test names show the case's name, not the bytes of the case.
void PrintTo(const BreakCase &c, std::ostream *os) {
    *os << c.name;
}

}  // namespace

TEST_P(Breaks, StopOrNot) {
    const BreakCase &c = GetParam();
    ProgramFile f("brx = 3\nbry = brx - 3\nprint(bry)\n");
    Recorder r;
    breakpoint(r, f.path(), 3, ZEL_BP_SET, c.condition, c.once, c.after);
    ASSERT_TRUE(r.waitFor("showBreakpoint"));
    if (c.disable) {
        // Drops the setting's events so that the first event taken after the disable is its own
        // showBreakpoint, with enabled 0.
        r.take();
        breakpoint(r, f.path(), 3, ZEL_BP_DISABLE);
        ASSERT_TRUE(r.waitFor("showBreakpoint"));
        EXPECT_EQ(r.take()[0].find("showBreakpoint " + f.path() + ", 3, 0,"), 0u);
    }
    for (size_t i = 0; i < c.stops.size(); ++i) {
        const Events ev = r.run("run('" + f.path() + "')");
        EXPECT_EQ(Recorder::named(ev, "interpreterStopped").size(), c.stops[i] ? 1u : 0u)
            << c.name << " run " << i;
        if (c.stops[i])
            r.run("resume");
    }
}

// "once" stops only on the first run. "after 2" skips the first hit and stops on the second and
// every later one.
INSTANTIATE_TEST_SUITE_P(
    Table, Breaks,
    ::testing::Values(BreakCase{"plain", nullptr, 0, 1, false, {true, true}},
                      BreakCase{"condition false", "bry", 0, 1, false, {false}},
                      BreakCase{"condition true", "brx", 0, 1, false, {true}},
                      BreakCase{"once", nullptr, 1, 1, false, {true, false, false}},
                      BreakCase{"after 2", nullptr, 0, 2, false, {false, true, true}},
                      BreakCase{"disabled", nullptr, 0, 1, true, {false}}));

TEST(Debugger, ClearedBreakpointNoLongerStops) {
    ProgramFile f("clx = 1\nprint(clx)\n");
    Recorder r;
    breakpoint(r, f.path(), 2, ZEL_BP_SET);
    ASSERT_TRUE(r.waitFor("showBreakpoint"));
    breakpoint(r, f.path(), 2, ZEL_BP_CLEAR);
    const Events ev = r.run("run('" + f.path() + "')");
    EXPECT_TRUE(Recorder::named(ev, "interpreterStopped").empty());
    EXPECT_EQ(Recorder::output(ev), "1");
}

TEST(Debugger, StopOnACommandLineStopsAtTheMainLevel) {
    Recorder r;
    const Events ev = r.run("stop");
    EXPECT_EQ(ev, (Events{"commandStarted", "interpreterStopped , (null), 0, 0", "debugSend state",
                          "commandFinished"}));
    EXPECT_NE(r.lastState.find("frame $MAIN$ file= line=0"), std::string::npos) << r.lastState;
}

// In the state, a structure's tags come as child lines indented four spaces. The pointer has one
// child, its target 5, found after " (id=". The object carries an id, and the state has a system
// line that is not "system 0".
TEST(Debugger, StateHasChildrenForStructuresPointersAndObjects) {
    Recorder r;
    r.run("sts = {a: 1, b: 'x'}");
    r.run("stp = ptr(5)");
    r.run("sto = new('THING')");
    r.run("stop");
    const std::string &st = r.lastState;
    EXPECT_NE(st.find("var STS type=8 changes=7 children=2"), std::string::npos) << st;
    EXPECT_NE(st.find("    var A type=3"), std::string::npos) << st;
    EXPECT_NE(st.find("    var B type=7"), std::string::npos) << st;
    const size_t p = st.find("var STP type=10");
    ASSERT_NE(p, std::string::npos) << st;
    EXPECT_NE(st.find("children=1", p), std::string::npos);
    EXPECT_NE(st.find("type=3", st.find(" (id=", p)), std::string::npos) << st; /* the target, 5 */
    const size_t o = st.find("var STO type=11");
    ASSERT_NE(o, std::string::npos) << st;
    EXPECT_NE(st.find(" (id=", o), std::string::npos) << st;
    EXPECT_NE(st.find("system "), std::string::npos);
    EXPECT_EQ(st.find("system 0\n"), std::string::npos) << st;
}

// The change bits compare each variable with the state sent at the previous stop. chx has not
// changed since then and shows changes=0, while chy went from 1 to 2 and shows changes=1.
TEST(Debugger, ChangeBitsCompareWithTheLastStateSent) {
    Recorder r;
    r.run("chx = 1");
    r.run("chy = 1");
    r.run("stop");
    r.run("chy = 2");
    r.run("stop");
    const std::string &st = r.lastState;
    EXPECT_NE(st.find("var CHX type=3 changes=0"), std::string::npos) << st;
    EXPECT_NE(st.find("var CHY type=3 changes=1"), std::string::npos) << st;
    EXPECT_NE(st.find("stackChanged=1"), std::string::npos) << st;
}

// A failed compile gives exactly five events: start, the file opened by the compiler, one output
// line starting "% ", the error position, and finish. Opening the file afterwards reports it as
// not compiled, with 0.
TEST(Debugger, CompileReportsTheFirstSyntaxError) {
    ProgramFile f("okx = 1\n# fine\nbad = (1 +\nprint(1)\n");
    Recorder r;
    const Events ev = r.run("compile('" + f.path() + "')");
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[1], "compilerOpenFile " + f.path());
    EXPECT_EQ(ev[2].rfind("tout 4 % ", 0), 0u);
    // line 3, the end of "bad = (1 +" (character 11), which starts at byte 15
    EXPECT_EQ(ev[3], "showCompileErr " + f.path() + ", 3, 11, 15");
    EXPECT_EQ(r.run("edit('" + f.path() + "')")[1], "openFile " + f.path() + ", 0");
}

// A file that compiles cleanly raises only compilerOpenFile. Opening it afterwards reports 1,
// unlike the 0 after the failed compile above.
TEST(Debugger, CompiledFileOpensAsCompiled) {
    ProgramFile f("okx = 1\n");
    Recorder r;
    EXPECT_EQ(r.run("compile('" + f.path() + "')"),
              (Events{"commandStarted", "compilerOpenFile " + f.path(), "commandFinished"}));
    EXPECT_EQ(r.run("edit('" + f.path() + "')"),
              (Events{"commandStarted", "openFile " + f.path() + ", 1", "commandFinished"}));
}

TEST(Debugger, ErrorInAProgramNamesTheLineAndEndsTheRun) {
    ProgramFile f("erx = 1\nfail('inside')\nery = 2\n");
    Recorder r;
    const Events ev = r.run("run('" + f.path() + "')");
    const Events errors = Recorder::named(ev, "runtimeError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "runtimeError inside (" + f.path() + ", line 2)");
    EXPECT_EQ(KOV_GetVar(r.id(), "ery")->type, ZEL_TYP_UNDEFINED);
    EXPECT_EQ(Recorder::named(r.run("run('/no/such/file.zel')"), "runtimeError").size(), 1u);
}

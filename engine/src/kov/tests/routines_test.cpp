// routines_test.cpp - routines of program files: calls and their own
// locals, the structure's errors, stops inside a routine with one frame a
// level, recursion up to the depth limit, and errors inside a routine.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <zel/zel_core.h>

#include "recording_client.h"

using kovtest::breakpoint;
using kovtest::ProgramFile;
using kovtest::Recorder;
using Events = std::vector<std::string>;

namespace {

// Variable names of these programs are their own: the main level is
// shared by every test of the process.
const char *kScale = "routine Scale(sv, sk)\n" /* 1 */
                     "  sr = sv * sk\n"        /* 2 */
                     "  return(sr)\n"          /* 3 */
                     "end\n"                   /* 4 */
                     "sr = 100\n"              /* 5 */
                     "sy = scale(3, 2)\n"      /* 6 */
                     "print(sy)\n";            /* 7 */

std::string stopAt(const std::string &file, const std::string &routine, int line, int code = 0) {
    return "interpreterStopped " + file + ", " + routine + ", " + std::to_string(line) + ", " +
           std::to_string(code);
}

int32_t intVar(Recorder &r, const char *name) {
    const ZelVariable *v = KOV_GetVar(r.id(), name);
    EXPECT_EQ(v->type, ZEL_TYP_INT32) << name;
    return v->value.l;
}

// Frame lines of the last state, innermost first.
Events frames(const std::string &state) {
    Events out;
    size_t p = 0;
    while ((p = state.find("frame ", p)) != std::string::npos) {
        const size_t e = state.find('\n', p);
        out.push_back(state.substr(p, e - p));
        p = e;
    }
    return out;
}

// The line of the first variable named name at or after from in a state,
// from its type on ("type=3 ... value=2 attributes=3"); "" when none.
std::string varLine(const std::string &state, const std::string &name, size_t from = 0) {
    const size_t p = state.find("var " + name + " type=", from);
    if (p == std::string::npos)
        return std::string();
    const size_t b = p + 5 + name.size();
    return state.substr(b, state.find('\n', b) - b);
}

// Value and attributes of a variable line.
std::string valueOf(const std::string &line) {
    const size_t p = line.find(" value=");
    return p == std::string::npos ? std::string() : line.substr(p + 1);
}

}  // namespace

TEST(Routines, CallHasItsOwnLocalsAndStaysDefinedAfterTheRun) {
    ProgramFile f(kScale);
    Recorder r;
    const Events ev = r.run("run('" + f.path() + "')");
    EXPECT_EQ(Recorder::output(ev), "6");
    EXPECT_TRUE(Recorder::named(ev, "runtimeError").empty()) << Recorder::output(ev);
    EXPECT_EQ(intVar(r, "sy"), 6);
    EXPECT_EQ(intVar(r, "sr"), 100); /* the routine's SR is its own */
    EXPECT_EQ(KOV_GetVar(r.id(), "sv")->type, ZEL_TYP_UNDEFINED);

    // any case, by position or by keyword, from a command line
    r.run("z = SCALE(sk=5, sv=2)");
    EXPECT_EQ(intVar(r, "z"), 10);
    r.run("z = scale(4, 1) + scale(1, 1)");
    EXPECT_EQ(intVar(r, "z"), 5);
}

TEST(Routines, RoutinesCallRoutinesAndSeeOnlyTheirOwnVariables) {
    ProgramFile f("routine twice(a)\n"
                  "  return(scale(a, 2))\n"
                  "end\n"
                  "routine peek()\n"
                  "  return(ty)\n"
                  "end\n"
                  "routine scale(v, k)\n"
                  "  return v * k\n"
                  "end\n"
                  "routine nothing()\n"
                  "  tq = 1\n"
                  "end\n"
                  "ty = twice(21)\n"
                  "nothing()\n");
    Recorder r;
    EXPECT_TRUE(Recorder::named(r.run("run('" + f.path() + "')"), "runtimeError").empty());
    EXPECT_EQ(intVar(r, "ty"), 42);
    EXPECT_EQ(KOV_GetVar(r.id(), "tq")->type, ZEL_TYP_UNDEFINED);
    const Events errors = Recorder::named(r.run("w = peek()"), "runtimeError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("TY has no value (PEEK, " + f.path() + ", line 5)"), std::string::npos)
        << errors[0];
    // a routine without a value is a procedure
    EXPECT_EQ(Recorder::named(r.run("w = nothing()"), "runtimeError").size(), 1u);
}

namespace {

struct CallCase {
    const char *call;
    const char *error; /* part of the message */
};

class BadCalls : public ::testing::TestWithParam<CallCase> {};

void PrintTo(const CallCase &c, std::ostream *os) {
    *os << c.call;
}

}  // namespace

// Wrong calls from a command line end the command; nothing is left behind.
TEST_P(BadCalls, EndTheCommandWithAnError) {
    ProgramFile f(kScale);
    Recorder r;
    r.run("run('" + f.path() + "')");
    const Events ev = r.run(GetParam().call);
    const Events errors = Recorder::named(ev, "runtimeError");
    ASSERT_EQ(errors.size(), 1u) << GetParam().call;
    EXPECT_NE(errors[0].find(GetParam().error), std::string::npos) << errors[0];
    EXPECT_TRUE(Recorder::named(ev, "interpreterStopped").empty());
    EXPECT_EQ(ev.back(), "commandFinished");
    r.run("z = scale(2, 2)");
    EXPECT_EQ(intVar(r, "z"), 4);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadCalls,
    ::testing::Values(CallCase{"z = scale(1, 2, 3)", "SCALE takes 2 arguments"},
                      CallCase{"z = scale(1, w=2)", "SCALE has no parameter W"},
                      CallCase{"z = scale(1, sv=2)", "parameter SV of SCALE given twice"},
                      CallCase{"z = scale(1)", "SK has no value (SCALE, "},
                      CallCase{"z = scale(print(1), 2)", "a procedure has no value"},
                      CallCase{"z = scale('a', [1, 2])", "(SCALE, "}));

namespace {

struct LayoutCase {
    const char *name;
    const char *text;
    int line;
    const char *message;
};

class Layouts : public ::testing::TestWithParam<LayoutCase> {};

void PrintTo(const LayoutCase &c, std::ostream *os) {
    *os << c.name;
}

}  // namespace

// compile shows the first fault of the structure at its line; run refuses
// the file with the same message.
TEST_P(Layouts, CompileAndRunReportTheLine) {
    const LayoutCase &c = GetParam();
    ProgramFile f(c.text);
    Recorder r;
    const Events ev = r.run("compile('" + f.path() + "')");
    const Events shown = Recorder::named(ev, "showCompileErr");
    ASSERT_EQ(shown.size(), 1u) << c.name;
    EXPECT_EQ(shown[0].find("showCompileErr " + f.path() + ", " + std::to_string(c.line) + ", "),
              0u)
        << shown[0];
    EXPECT_NE(Recorder::output(ev).find(c.message), std::string::npos) << Recorder::output(ev);
    if (std::string(c.name) == "body syntax")
        return; /* found only when the line runs */
    const Events errors = Recorder::named(r.run("run('" + f.path() + "')"), "runtimeError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(", line " + std::to_string(c.line) + ": syntax error: " + c.message),
              std::string::npos)
        << errors[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, Layouts,
    ::testing::Values(
        LayoutCase{"no end", "x = 1\nroutine a(p)\n  q = p\n", 2, "routine A has no end"},
        LayoutCase{"nested", "routine a()\nroutine b()\nend\nend\n", 2, "routine A has no end"},
        LayoutCase{"end alone", "x = 1\nend\n", 2, "end without a routine"},
        LayoutCase{"built-in name", "routine print(x)\nend\n", 1,
                   "PRINT is the name of a built-in function"},
        LayoutCase{"twice", "routine a()\nend\nroutine A()\nend\n", 3, "routine A defined twice"},
        LayoutCase{"parameter twice", "routine a(p, P)\nend\n", 1, "parameter P named twice"},
        LayoutCase{"bad parameter", "routine a(p, 1)\nend\n", 1, "parameter name expected"},
        LayoutCase{"return outside", "x = 1\nreturn(x)\n", 2, "return outside a routine"},
        LayoutCase{"body syntax", "routine a()\n  q = (1 +\nend\n", 2, "expression expected"}));

TEST(Routines, BreakpointInsideARoutineShowsOneFrameALevel) {
    ProgramFile f(kScale);
    Recorder r;
    // on the header: moved to the routine's first line, and the record names
    // the routine
    breakpoint(r, f.path(), 1, ZEL_BP_SET);
    ASSERT_TRUE(r.waitFor("showBreakpoint"));
    const std::string rec = "routine=SCALE enabled=1 condition=(null) once=0 after=1 onRecompile=0";
    EXPECT_EQ(r.take(), (Events{"breakpointMoved " + f.path() + ", 1, 2, " + rec,
                                "showBreakpoint " + f.path() + ", 2, 1, " + rec}));

    Events ev = r.run("run('" + f.path() + "')");
    EXPECT_EQ(ev, (Events{"commandStarted", stopAt(f.path(), "SCALE", 2), "debugSend state",
                          "variablesChanged", "commandFinished"}));
    const Events fr = frames(r.lastState);
    ASSERT_EQ(fr.size(), 2u) << r.lastState;
    EXPECT_EQ(fr[0].find("frame SCALE file=" + f.path() + " line=2 "), 0u) << fr[0];
    EXPECT_NE(fr[0].find(" count=2 level=2"), std::string::npos) << fr[0];
    EXPECT_EQ(fr[1].find("frame $MAIN$ file=" + f.path() + " line=6 "), 0u) << fr[1];
    // the routine's parameters carry the parameter bit; the main level's R
    // stands only in the main frame
    const std::string &st = r.lastState;
    const size_t mainAt = st.find("frame $MAIN$");
    EXPECT_EQ(valueOf(varLine(st, "SV")), "value=3 attributes=3") << st;
    EXPECT_EQ(valueOf(varLine(st, "SK")), "value=2 attributes=3") << st;
    EXPECT_LT(st.find("var SK "), mainAt);
    EXPECT_EQ(valueOf(varLine(st, "SR")), "value=100 attributes=2") << st;
    EXPECT_GT(st.find("var SR "), mainAt);

    // commands while stopped work in the routine's frame
    EXPECT_EQ(Recorder::output(r.run("print(sv)")), "3");
    r.run("sk = 10");
    ev = r.run("resume");
    EXPECT_EQ(ev, (Events{"commandStarted", "tout 4 30", "variablesChanged", "commandFinished"}));
    EXPECT_EQ(intVar(r, "sy"), 30);
    EXPECT_EQ(Recorder::named(r.run("resume"), "runtimeError").size(), 1u); /* nothing stopped */
}

TEST(Routines, RecursionStopsPastTheDepthLimitOnAnErrorAndResumeEndsTheRun) {
    ProgramFile f("routine down(n)\n"   /* 1 */
                  "  m = n - 1\n"       /* 2 */
                  "  return(down(m))\n" /* 3 */
                  "end\n"               /* 4 */
                  "dx = down(1000)\n"   /* 5 */
                  "dafter = 1\n");      /* 6 */
    Recorder r;
    breakpoint(r, f.path(), 2, ZEL_BP_SET, nullptr, 1, 3);
    ASSERT_TRUE(r.waitFor("showBreakpoint"));
    Events ev = r.run("run('" + f.path() + "')");
    EXPECT_EQ(Recorder::named(ev, "interpreterStopped"), (Events{stopAt(f.path(), "DOWN", 2)}));
    Events fr = frames(r.lastState);
    ASSERT_EQ(fr.size(), 4u) << r.lastState;
    EXPECT_EQ(fr[0].find("frame DOWN file=" + f.path() + " line=2 "), 0u) << fr[0];
    EXPECT_NE(fr[0].find(" level=4"), std::string::npos);
    EXPECT_EQ(fr[1].find("frame DOWN file=" + f.path() + " line=3 "), 0u) << fr[1];
    EXPECT_NE(fr[2].find(" level=2"), std::string::npos);
    EXPECT_EQ(fr[3].find("frame $MAIN$"), 0u);
    // each level its own N: 998 innermost, 1000 outermost
    const std::string &st = r.lastState;
    const size_t second = st.find(fr[1]), third = st.find(fr[2]);
    EXPECT_EQ(valueOf(varLine(st, "N")), "value=998 attributes=3") << st;
    EXPECT_EQ(valueOf(varLine(st, "N", second)), "value=999 attributes=3") << st;
    EXPECT_EQ(valueOf(varLine(st, "N", third)), "value=1000 attributes=3") << st;

    ev = r.run("resume");
    const Events errors = Recorder::named(ev, "runtimeError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("routine calls nest deeper than 100 levels: DOWN (DOWN, " + f.path() +
                             ", line 3)"),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(Recorder::named(ev, "interpreterStopped"), (Events{stopAt(f.path(), "DOWN", 3, 1)}));
    fr = frames(r.lastState);
    EXPECT_EQ(fr.size(), 101u);
    EXPECT_EQ(ev.back(), "commandFinished");

    // after an error stop, resume ends the run: the rest does not run
    ev = r.run("resume");
    EXPECT_EQ(ev, (Events{"commandStarted", "commandFinished"}));
    EXPECT_EQ(KOV_GetVar(r.id(), "dafter")->type, ZEL_TYP_UNDEFINED);
    EXPECT_EQ(KOV_GetVar(r.id(), "dx")->type, ZEL_TYP_UNDEFINED);
    EXPECT_EQ(Recorder::named(r.run("resume"), "runtimeError").size(), 1u);
    r.run("dafter = 2");
    EXPECT_EQ(intVar(r, "dafter"), 2);
}

TEST(Routines, ErrorInARoutineStopsOnlyWhenAProgramCalledIt) {
    ProgramFile f("routine boom(a)\n"
                  "  b = a + 1\n"
                  "  fail('inside')\n"
                  "end\n"
                  "boom(1)\n");
    Recorder r;
    Events ev = r.run("run('" + f.path() + "')");
    const std::string message = "inside (BOOM, " + f.path() + ", line 3)";
    EXPECT_EQ(Recorder::named(ev, "runtimeError"), (Events{"runtimeError " + message}));
    EXPECT_EQ(Recorder::named(ev, "interpreterStopped"), (Events{stopAt(f.path(), "BOOM", 3, 1)}));
    EXPECT_EQ(valueOf(varLine(r.lastState, "B")), "value=2 attributes=2") << r.lastState;
    // a call from a command line while stopped ends that command only
    ev = r.run("boom(5)");
    EXPECT_EQ(Recorder::named(ev, "runtimeError").size(), 1u);
    EXPECT_TRUE(Recorder::named(ev, "interpreterStopped").empty());
    EXPECT_EQ(Recorder::output(r.run("print(b)")), "2"); /* still in the stopped call */
    r.run("resume");
    EXPECT_EQ(Recorder::named(r.run("run('" + f.path() + "')"), "interpreterStopped").size(), 1u);
}

TEST(Routines, StopInsideARoutineStopsBeforeItsNextLine) {
    ProgramFile f("routine two()\n"
                  "  a = 1\n"
                  "  stop\n"
                  "  a = 2\n"
                  "  return(a)\n"
                  "end\n"
                  "tx = two()\n");
    Recorder r;
    Events ev = r.run("run('" + f.path() + "')");
    EXPECT_EQ(Recorder::named(ev, "interpreterStopped"), (Events{stopAt(f.path(), "TWO", 4)}));
    // stop typed while stopped shows the same place again
    ev = r.run("stop");
    EXPECT_EQ(Recorder::named(ev, "interpreterStopped"), (Events{stopAt(f.path(), "TWO", 4)}));
    r.run("resume");
    EXPECT_EQ(intVar(r, "tx"), 2);
}

// The session's end while stopped inside a routine: by exit, or by the
// client stopping the session (which must return and leave nothing behind).
TEST(Routines, SessionEndsWhileStoppedInARoutine) {
    for (const bool byExit : {true, false}) {
        ProgramFile f(kScale);
        Recorder r;
        breakpoint(r, f.path(), 2, ZEL_BP_SET);
        ASSERT_TRUE(r.waitFor("showBreakpoint"));
        ASSERT_EQ(Recorder::named(r.run("run('" + f.path() + "')"), "interpreterStopped").size(),
                  1u);
        if (!byExit) {
            r.stop();
            continue;
        }
        KOV_ExecuteString(r.id(), "exit", 0);
        ASSERT_TRUE(r.waitFor("serverExit"));
        EXPECT_EQ(r.take(),
                  (Events{"commandStarted", "commandFinished", "exitDone 0", "serverExit"}));
    }
}

// Each call's line nests deeply: the engine thread's stack runs out before
// the depth limit in some builds; either way the call fails cleanly.
TEST(Routines, DeeplyNestedLinesInDeepCallsFailWithAnError) {
    const std::string open(190, '('), close(190, ')');
    ProgramFile f("routine deep(n)\n  dn = " + open + "deep(n)" + close +
                  "\n  return(dn)\nend\ndeep(1)\n");
    Recorder r;
    Events ev = r.run("run('" + f.path() + "')");
    const Events errors = Recorder::named(ev, "runtimeError");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(" nest "), std::string::npos) << errors[0];
    EXPECT_EQ(Recorder::named(ev, "interpreterStopped"), (Events{stopAt(f.path(), "DEEP", 2, 1)}));
    r.run("resume");
    EXPECT_EQ(Recorder::output(r.run("print(1234)")), "1234");
}

// A client that waits in KOV_ExecuteString: a command that stops inside a
// routine returns (successfully) at the stop, and the resume returns how the
// rest of the run went.
TEST(Routines, AWaitingClientGetsEachCommandsOutcomeAcrossAStop) {
    ProgramFile f("routine Halve(hv)\n" /* 1 */
                  "  hr = hv / 2\n"     /* 2 */
                  "  return(hr)\n"      /* 3 */
                  "end\n"               /* 4 */
                  "hy = halve(8)\n"     /* 5 */
                  "print(hy)\n");       /* 6 */
    Recorder r(false);
    breakpoint(r, f.path(), 2, ZEL_BP_SET);
    ASSERT_TRUE(r.waitFor("showBreakpoint"));
    EXPECT_EQ(KOV_ExecuteString(r.id(), ("run('" + f.path() + "')").c_str(), 0), 0);
    EXPECT_STREQ(KOV_GetErrorText(), "");
    EXPECT_EQ(KOV_ExecuteString(r.id(), "print(hv)", 0), 0);
    EXPECT_EQ(KOV_ExecuteString(r.id(), "print(no_such_halve_var)", 0), 1);
    EXPECT_NE(std::string(KOV_GetErrorText()).find("NO_SUCH_HALVE_VAR"), std::string::npos)
        << KOV_GetErrorText();
    EXPECT_EQ(KOV_ExecuteString(r.id(), "resume", 0), 0);
    EXPECT_STREQ(KOV_GetErrorText(), "");
    EXPECT_EQ(intVar(r, "hy"), 4);
}

namespace {

const char *kClientRoutines = "routine Add(ca, cb)\n" /* 1 */
                              "  cs = ca + cb\n"      /* 2 */
                              "  return(cs)\n"        /* 3 */
                              "end\n"                 /* 4 */
                              "routine Shout(ct)\n"   /* 5 */
                              "  print(ct)\n"         /* 6 */
                              "  stop\n"              /* 7 */
                              "end\n"                 /* 8 */
                              "routine Broken(cx)\n"  /* 9 */
                              "  cy = cx / 0\n"       /* 10 */
                              "  return(cy)\n"        /* 11 */
                              "end\n";                /* 12 */

char kCa[] = "ca";
char kCb[] = "CB";
char kCc[] = "cc";

// KOV_CallRoutine of name inside a call bracket, with INT32 arguments (a
// keyword, or null, and a value) made inside it: its status, the result as
// an INT32 (or -999 when there is none) and the error text.
struct ClientCall {
    int rc;
    int32_t value;
    std::string error;
};
using IntArgs = std::vector<std::pair<char *, int>>;
ClientCall callByClient(Recorder &r, const char *name, const IntArgs &values) {
    KOV_CallBegin(r.id());
    std::vector<ZelCallArgument> args;
    for (const auto &v : values)
        args.push_back(KOV_CreateArg(v.first, ZEL_GettmpLong(v.second)));
    ZelVariable *result = nullptr;
    ClientCall out{
        KOV_CallRoutine(r.id(), name, static_cast<int>(args.size()), args.data(), &result), -999,
        KOV_GetErrorText()};
    if (result && result->type == ZEL_TYP_INT32)
        out.value = result->value.l;
    KOV_CallEnd(r.id());
    return out;
}

}  // namespace

// A client reaches the routines of a program file, by position and by
// keyword, and their errors come back as those of built-ins do.
TEST(Routines, ClientCallsReachRoutinesOfProgramFiles) {
    ProgramFile f(kClientRoutines);
    Recorder r;
    r.run("run('" + f.path() + "')");
    const std::string where = ", " + f.path() + ", line 10)";
    const struct {
        const char *name;
        IntArgs args;
        ClientCall expected;
    } cases[] = {
        {"add", {{nullptr, 1}, {nullptr, 2}}, {0, 3, ""}},
        {"ADD", {{kCb, 20}, {kCa, 10}}, {0, 30, ""}},
        {"Add", {{nullptr, 5}, {kCb, 7}}, {0, 12, ""}},
        {"add", {{nullptr, 1}, {nullptr, 2}, {nullptr, 3}}, {-1, -999, "ADD takes 2 arguments"}},
        {"add", {{kCc, 1}}, {-1, -999, "ADD has no parameter CC"}},
        {"add", {{nullptr, 1}, {kCa, 2}}, {-1, -999, "parameter CA of ADD given twice"}},
        {"add", {{nullptr, 1}}, {-1, -999, "CB has no value (ADD, " + f.path() + ", line 2)"}},
        {"broken",
         {{nullptr, 4}},
         {-1, -999, "Division by zero in integer arithmetic. (BROKEN" + where}},
    };
    for (const auto &c : cases) {
        r.take();
        const ClientCall got = callByClient(r, c.name, c.args);
        EXPECT_EQ(got.rc, c.expected.rc) << c.name << " " << c.expected.error;
        EXPECT_EQ(got.value, c.expected.value) << c.name << " " << c.expected.error;
        EXPECT_EQ(got.error, c.expected.error);
        const Events ev = r.take();
        EXPECT_EQ(Recorder::output(ev),
                  c.expected.error.empty() ? "" : "Error: " + c.expected.error);
        EXPECT_TRUE(Recorder::named(ev, "interpreterStopped").empty());
    }
    // a procedure: output, no value, and its stop statement does not stop it
    r.take();
    const ClientCall shout = callByClient(r, "shout", {{nullptr, 5}});
    EXPECT_EQ(shout.rc, 0);
    EXPECT_EQ(shout.value, -999);
    EXPECT_EQ(r.take(), (Events{"tout 4 5"}));
}

// A breakpoint inside a routine that a client calls is passed over for the
// call's duration (not counted, its condition not evaluated): the client's
// thread waits for the value, and no command would be there to resume it.
// The same breakpoint still stops a program's call afterwards, and a client
// may call routines while the engine is stopped inside one.
TEST(Routines, BreakpointsDoNotStopAClientsCall) {
    ProgramFile lib(kClientRoutines);
    ProgramFile prog("cz = add(100, 1)\n"
                     "print(cz)\n");
    Recorder r;
    r.run("run('" + lib.path() + "')");
    breakpoint(r, lib.path(), 2, ZEL_BP_SET, nullptr, 1);  // once
    ASSERT_TRUE(r.waitFor("showBreakpoint"));
    r.take();
    EXPECT_EQ(callByClient(r, "add", {{nullptr, 1}, {nullptr, 2}}).value, 3);
    EXPECT_EQ(r.take(), Events{"variablesChanged"});  // the call's locals came and went

    Events ev = r.run("run('" + prog.path() + "')");
    EXPECT_EQ(Recorder::named(ev, "interpreterStopped"), (Events{stopAt(lib.path(), "ADD", 2)}));
    EXPECT_EQ(callByClient(r, "add", {{nullptr, 10}, {nullptr, 20}}).value, 30);
    EXPECT_EQ(Recorder::output(r.run("print(ca, cb)")), "100 1");  // the stopped frame's
    ev = r.run("resume");
    EXPECT_EQ(Recorder::output(ev), "101");
}

// Client calls and a program that calls routines line after line, at once:
// a client's call keeps the data lock for all its lines, also while one of
// them waits, so neither sees the other's frames.
TEST(Routines, ClientCallsWhileAProgramCallsRoutines) {
    std::string text = "routine Slow(wa)\n"
                       "  wb = wa + 1\n"
                       "  wait(0.001)\n"
                       "  return(wb)\n"
                       "end\n"
                       "ww = 0\n";
    for (int k = 0; k < 50; ++k)
        text += "ww = slow(ww)\n";
    ProgramFile f(text);
    Recorder r;
    r.run("run('" + f.path() + "')");
    std::atomic<bool> done{false};
    std::thread program([&] {
        r.run("run('" + f.path() + "')");
        done = true;
    });
    for (int calls = 0; calls < 10000 && (calls < 50 || !done); ++calls) {
        const ClientCall c = callByClient(r, "slow", {{nullptr, 1000 + calls}});
        ASSERT_EQ(c.rc, 0) << c.error;
        ASSERT_EQ(c.value, 1001 + calls);
    }
    program.join();
    EXPECT_EQ(intVar(r, "ww"), 50);
}

// faults_test.cpp - commands that once read past a block, took memory
// without bound, overflowed a count or leaked end with a clear error, and
// the session goes on; text arrays kept in one pool behave as any other;
// sessions whose steps once crashed the engine or lost variables (stops in
// breakpoint conditions, deep frees, deep nesting in recursive calls,
// scope of run and delete, aborts between lines); commands that need more
// memory than the process may have.  The sanitizer job runs these under
// AddressSanitizer and UBSan, which turn an over-read, an overflow, a use
// after free or a leak into a failure.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "recording_client.h"

using kovtest::Recorder;
using Events = std::vector<std::string>;

namespace {

// A method call on the list fl with count positional arguments and one
// keyword.
std::string getWithPositionals(int count) {
    std::string call = "x = fl.get(";
    for (int k = 0; k < count; ++k)
        call += "0, ";
    return call + "position=0)";
}

struct FaultCase {
    const char *label;
    std::string command;
    const char *error;  // what the command's run-time error says
};

class Faults : public ::testing::TestWithParam<FaultCase> {};

void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.label;
}

}  // namespace

TEST_P(Faults, EndTheCommandWithAClearErrorAndTheSessionGoesOn) {
    const FaultCase &c = GetParam();
    Recorder r;
    r.run("fl = list(5)");
    const Events errors = Recorder::named(r.run(c.command), "runtimeError");
    ASSERT_EQ(errors.size(), 1u) << c.command.substr(0, 80);
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    EXPECT_EQ(Recorder::output(r.run("print(fl.get(position=0), count(fill('a', 3)))")), "5 3");
}

INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(
        // the keyword block counts positional arguments in one byte
        FaultCase{"method_with_256_positionals", getWithPositionals(256),
                  "method GET takes at most 255 positional arguments"},
        FaultCase{"method_with_255_positionals", getWithPositionals(255), "method GET failed"},
        // sizes are checked before anything is allocated
        FaultCase{"fill_a_billion_texts", "x = fill('a', 1000000000)",
                  "The array is too large: 1000000000 elements of 16 bytes exceed the limit"},
        FaultCase{"fill_a_quadrillion_numbers", "x = fill(1, 100000, 100000, 100000)",
                  "The array is too large"},
        FaultCase{"zeros_past_the_limit", "x = zeros(5, 2000000000)", "The array is too large"},
        FaultCase{"fill_texts_count_overflows", "x = fill('a', 4611686018427387904, 4)",
                  "whose product fits in 64 bits"},
        FaultCase{"fill_numbers_count_overflows", "x = fill(2.5, 4611686018427387904, 4)",
                  "whose product fits in 64 bits"},
        FaultCase{"fill_structures_count_overflows", "x = fill({a: 1}, 4611686018427387904, 4)",
                  "whose product fits in 64 bits"},
        // the descriptors made for earlier tags are freed on these errors
        FaultCase{"repeated_tag_after_an_array_tag", "x = {a: [1, 2], a: 1}",
                  "repeated tag name: A"},
        FaultCase{"repeated_tag_after_a_structure_tag", "x = {a: {b: [1, 2]}, c: 1, a: 2}",
                  "repeated tag name: A"},
        FaultCase{"null_tag_after_an_array_tag", "x = {a: [1, 2], b: null}",
                  "Tag value is undefined: B"},
        // structures of other tags do not make one array
        FaultCase{"array_of_structures_of_other_tag_types", "x = [{a: 1}, {a: 'x'}]",
                  "all of one other type"},
        FaultCase{"array_of_structures_of_other_tag_names", "x = [{a: 1}, {b: 1}]",
                  "all of one other type"}));

namespace {

struct TextCase {
    const char *setup;  // commands, one a line
    const char *expr;
    const char *output;
};

class TextArrays : public ::testing::TestWithParam<TextCase> {};

void PrintTo(const TextCase &c, std::ostream *os) {
    *os << c.expr;
}

}  // namespace

TEST_P(TextArrays, PrintAsTheirTexts) {
    const TextCase &c = GetParam();
    Recorder r;
    std::istringstream lines(c.setup);
    for (std::string line; std::getline(lines, line);)
        ASSERT_TRUE(Recorder::named(r.run(line), "runtimeError").empty()) << line;
    EXPECT_EQ(Recorder::output(r.run(std::string("print(") + c.expr + ")")), c.output) << c.expr;
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextArrays,
    ::testing::Values(
        TextCase{"t = fill('ab', 3)", "t", "ab ab ab"},
        TextCase{"t = fill('ab', 3)\nu = t\ndelete(t)", "u", "ab ab ab"},
        TextCase{"t = ['x', 'yy', '', 'zzz']", "t + '!'", "x! yy! ! zzz!"},
        TextCase{"t = fill('q', 2, 2)", "reshape(t, 4)", "q q q q"},
        TextCase{"t = fill('', 3)", "count(t)", "3"},
        TextCase{"s = {a: fill('z', 2), b: ['m', 'n']}", "s.a, s.b", "z z\nm n"},
        TextCase{"s = {a: fill('z', 2)}\ns.a = ['p', 'q']", "s.a", "p q"},
        TextCase{"l = list('a', 'bc', 'a')", "l.toarray()", "a bc a"},
        TextCase{"sa = [{a: 1, b: 'x'}, {a: 2, b: 'y'}]", "sa.b, count(sa)", "x y\n2"},
        TextCase{"sa = fill({a: 1, b: 'w'}, 3)", "sa.b", "w w w"},
        TextCase{"sa = [[{a: 1}, {a: 2}], [{a: 3}, {a: 4}]]", "sum(sa.a), count(sa)", "10 4"}));

namespace {

// A size of this process in kB from its status: "VmRSS" (resident) or
// "VmSize" (address space).
long statusKb(const std::string &field = "VmRSS") {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

long residentKb() {
    return statusKb();
}

}  // namespace

// Ten million short texts take their 16-byte records and one copy of the
// text, not an allocation each.
TEST(TextArrayMemory, TenMillionFilledTextsCostAboutTheirRecords) {
    Recorder r;
    const long before = residentKb();
    ASSERT_GT(before, 0);
    const Events ev = r.run("big = fill('a', 10000000)");
    ASSERT_TRUE(Recorder::named(ev, "runtimeError").empty());
    const long grown = residentKb() - before;
    EXPECT_LT(grown, 400L * 1024) << "grew by " << grown << " kB";
    EXPECT_EQ(Recorder::output(r.run("print(count(big))")), "10000000");
    r.run("delete(big)");
}

namespace {

// One step of a session: a command line ("{F}" stands for the program
// file's path) or a client action starting with '@':
//   @bp LINE [once] [CONDITION]   sets a breakpoint in the program file
//   @bp-elsewhere N               sets N breakpoints in files not on disk
//   @abort-at-output              requests an abort when the next output
//                                 line reaches the client
// The step's events, joined, must hold expect ("": no run-time error) and
// must not hold absent (when given).
struct Step {
    Step(std::string c, std::string e = "", std::string a = "")
        : command(std::move(c)), expect(std::move(e)), absent(std::move(a)) {}
    std::string command;
    std::string expect;  // a text the step's events hold; empty: no error
    std::string absent;  // a text they must not hold
};

struct SessionCase {
    const char *label;
    std::string program;
    std::vector<Step> steps;
};

class SessionFaults : public ::testing::TestWithParam<SessionCase> {};

void PrintTo(const SessionCase &c, std::ostream *os) {
    *os << c.label;
}

std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t p = 0; (p = text.find(from, p)) != std::string::npos; p += to.size())
        text.replace(p, from.size(), to);
    return text;
}

// inner nested depth times in open ... close.
std::string nestedIn(const char *open, const std::string &inner, const char *close, int depth) {
    std::string text = inner;
    for (int k = 0; k < depth; ++k)
        text = open + text + close;
    return text;
}

// line, count times.
std::string repeatedLines(const std::string &line, int count) {
    std::string text;
    for (int k = 0; k < count; ++k)
        text += line;
    return text;
}

// Carries out a client action; false when step is a command line.
bool clientAction(Recorder &r, const std::string &file, const std::string &step) {
    std::istringstream in(step);
    std::string verb;
    in >> verb;
    if (verb == "@bp") {
        int line = 0;
        in >> line;
        std::string rest;
        std::getline(in >> std::ws, rest);
        const bool once = rest.rfind("once", 0) == 0;
        const std::string condition = once ? rest.substr(std::min<size_t>(rest.size(), 5)) : rest;
        kovtest::breakpoint(r, file, line, ZEL_BP_SET,
                            condition.empty() ? nullptr : condition.c_str(), once ? 1 : 0);
        return true;
    }
    if (verb == "@bp-elsewhere") {
        int count = 0;
        in >> count;
        for (int k = 0; k < count; ++k)
            kovtest::breakpoint(r, "/nonexistent/elsewhere" + std::to_string(k) + ".zel", k + 1,
                                ZEL_BP_SET);
        return true;
    }
    if (verb == "@abort-at-output") {
        const ClientId id = r.id();
        r.answers.atFirstOutput = [id] { KOV_RequestAbort(id); };
        return true;
    }
    return false;
}

}  // namespace

TEST_P(SessionFaults, EachStepGoesAsExpected) {
    const SessionCase &c = GetParam();
    kovtest::ProgramFile f(c.program);
    Recorder r;
    for (const Step &step : c.steps) {
        const std::string command = replaceAll(step.command, "{F}", f.path());
        if (clientAction(r, f.path(), command))
            continue;
        // a generous limit: some steps are long under a sanitizer
        const Events ev = r.run(command, 0, 120000);
        std::string all;
        for (const std::string &e : ev)
            all += e + "\n";
        if (step.expect.empty()) {
            EXPECT_TRUE(Recorder::named(ev, "runtimeError").empty()) << command << "\n" << all;
        } else {
            EXPECT_NE(all.find(replaceAll(step.expect, "{F}", f.path())), std::string::npos)
                << command << "\n"
                << all;
        }
        if (!step.absent.empty()) {
            EXPECT_EQ(all.find(replaceAll(step.absent, "{F}", f.path())), std::string::npos)
                << command << "\n"
                << all;
        }
    }
    // the session goes on
    EXPECT_EQ(Recorder::output(r.run("print(count(fill('a', 3)))")), "3");
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionFaults,
    ::testing::Values(
        // stops inside a condition's evaluation are ignored: the client
        // cannot move the breakpoint list under it
        SessionCase{"condition_calls_a_routine_that_holds_a_breakpoint",
                    "routine g()\n"
                    "  gv = 1\n"
                    "  return(1)\n"
                    "end\n"
                    "ca = 1\n"
                    "cb = 2\n",
                    {{"@bp 2"},
                     {"@bp 5 once g()"},
                     {"run('{F}')", "interpreterStopped {F}, (null), 5, 0", "G, "},
                     {"@bp-elsewhere 40"},
                     {"resume"},
                     {"print(ca, cb)", "tout 4 1 2"},
                     {"g()", "interpreterStopped {F}, G, 2, 0"},
                     {"resume"}}},
        SessionCase{"condition_that_runs_a_program",
                    "routine h()\n"
                    "  run('{F}')\n"
                    "  return(1)\n"
                    "end\n"
                    "ha = 1\n",
                    {{"@bp 5 h()"},
                     {"run('{F}')", "a breakpoint condition cannot run a program (H, "},
                     {"resume"}}},
        // a file's main level runs at the main level
        SessionCase{"run_typed_while_stopped_in_a_routine",
                    "routine k()\n"
                    "  kv = 1\n"
                    "end\n"
                    "ks = 7\n",
                    {{"@bp 2"},
                     {"run('{F}')"},
                     {"delete(ks)"},
                     {"k()", "interpreterStopped {F}, K, 2, 0"},
                     {"run('{F}')"},
                     {"print(ks)", "runtimeError ", "tout 4 7"},
                     {"resume"},
                     {"print(ks)", "tout 4 7"}}},
        // delete in a routine acts on the routine's own variable
        SessionCase{"delete_in_a_routine",
                    "routine dt()\n"   /* 1 */
                    "  dl = 1\n"       /* 2 */
                    "  delete('dl')\n" /* 3 */
                    "  print(dl)\n"    /* 4 */
                    "end\n"            /* 5 */
                    "routine du()\n"   /* 6 */
                    "  dl = 2\n"       /* 7 */
                    "  delete(dl)\n"   /* 8 */
                    "  print(dl)\n"    /* 9 */
                    "end\n"            /* 10 */
                    "routine dv(dp)\n" /* 11 */
                    "  delete(dp)\n"   /* 12 */
                    "  print(dp)\n"    /* 13 */
                    "end\n"            /* 14 */
                    "dl = 5\n",        /* 15 */
                    {{"run('{F}')"},
                     {"dt()", "line 4)"},
                     {"du()", "line 9)"},
                     {"dv(3)", "line 13)"},
                     {"print(dl)", "tout 4 5"}}},
        // an abort between two program lines discards the program
        SessionCase{"abort_between_two_lines",
                    "print(1)\n"
                    "aa = 2\n",
                    {{"@abort-at-output"},
                     {"run('{F}')", "Error: aborted"},
                     {"resume", "no program is stopped"},
                     {"print(count(aa))", "runtimeError "}}},
        // freeing a list nested 50,000 deep takes no stack a level
        SessionCase{"free_a_deeply_nested_list",
                    "nl = list(1)\n" +
                        repeatedLines("nl = " + nestedIn("list(", "nl", ")", 100) + "\n", 500),
                    {{"run('{F}')"}, {"delete(nl)"}}},
        // each call's line nests deeply: the stack's guard ends the calls
        // cleanly in every build, sanitized ones included
        SessionCase{"deeply_nested_arrays_in_deep_calls",
                    "routine deep(n)\n"
                    "  dn = " +
                        nestedIn("[", "deep(n)", "]", 197) +
                        "\n"
                        "  return(dn)\n"
                        "end\n"
                        "deep(1)\n",
                    {{"run('{F}')", " nest "}, {"resume"}}},
        // nested calls take the most stack a level
        SessionCase{"deeply_nested_calls_in_deep_calls",
                    "routine deeper(n)\n"
                    "  dn = " +
                        nestedIn("count(", "deeper(n)", ")", 197) +
                        "\n"
                        "  return(dn)\n"
                        "end\n"
                        "deeper(1)\n",
                    {{"run('{F}')", " nest "}, {"resume"}}}));

namespace {

// Commands that need more memory than the process may have: each fails at
// once with the engine's error line (holding error, when not empty), and
// what it took is given back.  A case without an error must succeed within
// the limit.
struct MemoryCase {
    const char *label;
    const char *setup;
    std::string command;
    const char *error;       // null: succeeds
    bool unwrapped = false;  // lines not wrapped: one row is one line
};

class MemoryLimit : public ::testing::TestWithParam<MemoryCase> {};

void PrintTo(const MemoryCase &c, std::ostream *os) {
    *os << c.label;
}

// Set in the child process that runs one case under the limit.
const char kLimitedChild[] = "ZEL_FAULTS_LIMITED_CHILD";

// "[x, x, ...]" with count x.
std::string repeated(const char *x, int count) {
    std::string text = "[";
    for (int k = 0; k < count; ++k)
        text += std::string(k ? ", " : "") + x;
    return text + "]";
}

// Runs the current test again in a child process with kLimitedChild set;
// its exit status.
int runInChild() {
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string(kLimitedChild) + "=1");
    std::vector<char *> envp, argv;
    for (std::string &e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    argv = {&self[0], const_cast<char *>(filter.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST_P(MemoryLimit, FailsAtOnceAndGivesTheMemoryBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit an address-space limit";
#endif
    if (!std::getenv(kLimitedChild)) {
        EXPECT_EQ(runInChild(), 0);
        return;
    }
    // 1 GiB more address space than the process has now
    const rlim_t limit = static_cast<rlim_t>(statusKb("VmSize") + (1L << 20)) * 1024;
    const rlimit lim{limit, limit};
    ASSERT_EQ(setrlimit(RLIMIT_AS, &lim), 0);
    const MemoryCase &c = GetParam();
    Recorder r;
    if (c.unwrapped) {
        ASSERT_EQ(KOV_SetTTYSize(r.id(), 0, 0), 0);
    }
    ASSERT_TRUE(Recorder::named(r.run(c.setup, 0, 120000), "runtimeError").empty()) << c.setup;
    const long before = residentKb();
    const Events ev = r.run(c.command, 0, 120000);
    const Events errors = Recorder::named(ev, "runtimeError");
    if (!c.error) {
        EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
        return;
    }
    ASSERT_EQ(errors.size(), 1u) << c.command.substr(0, 80);
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    EXPECT_NE(Recorder::output(ev).find("Error: "), std::string::npos);
    const long grown = residentKb() - before;
    EXPECT_LT(grown, 16L * 1024) << "kept " << grown << " kB";
    EXPECT_EQ(Recorder::output(r.run("print(count(fill('a', 3)))")), "3");
}

INSTANTIATE_TEST_SUITE_P(
    Table, MemoryLimit,
    ::testing::Values(
        // an array of arrays is made at once from its parts
        MemoryCase{"two_parts_within_the_limit", "x = ints(10000000)", "y = [x, x]", nullptr},
        MemoryCase{"parts_past_the_size_limit", "x = fill(1u8, 30000000)", repeated("x", 300),
                   "The array is too large"},
        MemoryCase{"parts_past_the_address_space", "x = fill(1u8, 30000000)",
                   "y = " + repeated("x", 40), ""},
        // a failed concatenation keeps nothing of its partial result
        MemoryCase{
            "concatenation_past_the_address_space",
            "t = fill('abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu"
            "vwxyzabcdefghijklmnopqrstuvwx', 5000000)",
            "u = t + t", ""},
        // the line of a big array's row is made on the helper thread that
        // formats ahead; its failure ends the print, not the process
        MemoryCase{"print_formatted_ahead_past_the_address_space", "y = 1",
                   "print(fill(1.25, 30000000))", "no memory left", true}));

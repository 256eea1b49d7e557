// faults_test.cpp - commands that once read past a block, took memory
// without bound, overflowed a count or leaked end with a clear error, and
// the session goes on; text arrays kept in one pool behave as any other.
// The sanitizer job runs these under AddressSanitizer and UBSan, which turn
// an over-read, an overflow or a leak into a failure.
#include <gtest/gtest.h>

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

// The resident size of this process in kB.
long residentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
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

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "dispatch.h"
#include "validation.h"
#include "workers.h"

namespace {

struct ActionCase {
    bool set, clear, enable, disable;
    int action;
    int enabled;  // -1: left as it was
};

TEST(BreakpointAction, TableOfFlags) {
    const ActionCase cases[] = {
        {false, false, false, false, 0, -1}, {true, false, false, false, 1, -1},
        {true, false, true, false, 5, 1},    {false, false, false, true, 8, 0},
        {true, false, false, true, 9, 0},    {false, true, false, false, 2, -1},
        {false, true, true, false, 2, -1},   {false, true, false, true, 2, -1},
        {true, true, false, false, 0, -1},   {true, true, true, false, 0, -1},
        {true, true, false, true, 0, -1},    {false, false, true, true, 0, -1},
        {true, false, true, true, 1, -1},
    };
    for (const ActionCase &c : cases) {
        uint8_t enabled = 77;
        int action = breakpointAction(c.set, c.clear, c.enable, c.disable, &enabled);
        EXPECT_EQ(action, c.action) << c.set << c.clear << c.enable << c.disable;
        EXPECT_EQ(enabled, c.enabled < 0 ? 77 : c.enabled)
            << c.set << c.clear << c.enable << c.disable;
    }
}

// The history pattern, as the regular-expression engine matches it.
bool regexSplit(const std::string &line, std::string &command, std::string &date,
                std::string &time) {
    static const std::regex pattern("(.+) <!-- (.+) (.+) -->");
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) {
        command = date = time = "";
        return false;
    }
    command = m[1];
    date = m[2];
    time = m[3];
    return true;
}

void expectSplit(const std::string &line) {
    std::string c1, d1, t1, c2, d2, t2;
    bool mine = splitHistoryLine(line.c_str(), c1, d1, t1);
    bool theirs = regexSplit(line, c2, d2, t2);
    EXPECT_EQ(mine, theirs) << "[" << line << "]";
    EXPECT_EQ(c1, c2) << "[" << line << "]";
    EXPECT_EQ(d1, d2) << "[" << line << "]";
    EXPECT_EQ(t1, t2) << "[" << line << "]";
}

TEST(SplitHistoryLine, NamedCases) {
    std::string c, d, t;
    ASSERT_TRUE(splitHistoryLine("print(x) <!-- 2026-12-16 22:01:02 -->", c, d, t));
    EXPECT_EQ(c, "print(x)");
    EXPECT_EQ(d, "2026-12-16");
    EXPECT_EQ(t, "22:01:02");
    ASSERT_TRUE(splitHistoryLine("x <!-- a b c -->", c, d, t));
    EXPECT_EQ(d, "a b");
    EXPECT_EQ(t, "c");
    ASSERT_TRUE(splitHistoryLine("s = ' <!-- q' <!-- d t -->", c, d, t));
    EXPECT_EQ(c, "s = ' <!-- q'");
    EXPECT_FALSE(splitHistoryLine("x <!-- d t", c, d, t));
    EXPECT_EQ(c + d + t, "");
    EXPECT_FALSE(splitHistoryLine("x d t -->", c, d, t));
    EXPECT_FALSE(splitHistoryLine("a\nb <!-- d t -->", c, d, t));
    EXPECT_FALSE(splitHistoryLine("a <!-- d t\r -->", c, d, t));
    EXPECT_FALSE(splitHistoryLine("", c, d, t));
}

TEST(SplitHistoryLine, AgreesWithTheRegularExpressionEngine) {
    for (const char *line :
         {"a <!-- b c -->", " <!-- b c -->", "a <!--  c -->", "a <!-- b  -->", "a <!-- b c  -->",
          "a <!-- <!-- b c -->", "a <!-- b <!-- c d -->", "a <!-- b c --> -->", "a <!-- b c-->",
          "x <!-- a b c --> <!-- d e -->"})
        expectSplit(line);
    std::mt19937 random(1234);
    const std::string pieces[] = {" <!-- ", " -->", " ", "a", "b", "<", "!", "-", ">", "\n"};
    for (int n = 0; n < 20000; ++n) {
        std::string line;
        int parts = 1 + static_cast<int>(random() % 8);
        for (int i = 0; i < parts; ++i)
            line += pieces[random() % 10];
        expectSplit(line);
    }
}

TEST(SplitHistoryLine, LongLinesAreSplitWithoutRecursion) {
    std::string command(4 * 1024 * 1024, 'x');
    std::string c, d, t;
    ASSERT_TRUE(splitHistoryLine((command + " <!-- d t -->").c_str(), c, d, t));
    EXPECT_EQ(c.size(), command.size());
}

std::atomic<int> gHandlerRuns{0};
std::thread::id gHandlerThread;
int gReadParams = 0;

int recordingQuery(ClientId id, const RequestDocument &request) {
    gReadParams = memberInt(request, "params") + id;
    gHandlerThread = std::this_thread::get_id();
    monitorSignal(&gMonitor);
    ++gHandlerRuns;
    return 0;
}

pthread_t failingStarter(ThreadEntry, void *, bool *started) {
    *started = false;
    return pthread_t{};
}

TEST(HandOffToWorker, RunsTheQueryHereWhenNoThreadStarts) {
    RequestDocument doc;
    parseRequest(doc, "{\"params\": 40}");
    gHandlerRuns = 0;
    EXPECT_EQ(handOffToWorker(recordingQuery, 2, doc, failingStarter), 0);
    EXPECT_EQ(gHandlerRuns.load(), 1);
    EXPECT_EQ(gHandlerThread, std::this_thread::get_id());
    EXPECT_EQ(gReadParams, 42);
}

TEST(HandOffToWorker, ReturnsOnceTheWorkerHasReadTheRequest) {
    RequestDocument doc;
    parseRequest(doc, "{\"params\": 7}");
    gHandlerRuns = 0;
    gReadParams = 0;
    EXPECT_EQ(handOffToWorker(recordingQuery, 1, doc), 0);
    EXPECT_EQ(gReadParams, 8) << "the worker read the request before the hand-off returned";
    for (int i = 0; i < 1000 && gHandlerRuns.load() == 0; ++i)
        usleep(1000);
    EXPECT_EQ(gHandlerRuns.load(), 1);
    EXPECT_NE(gHandlerThread, std::this_thread::get_id());
}

TEST(Monitor, SignalBeforeWaitIsNotLost) {
    Monitor m;
    monitorInit(&m);
    monitorSignal(&m);
    monitorWait(&m);
    EXPECT_EQ(m.signaled, 0);
    monitorDestroy(&m);
    EXPECT_EQ(m.initialized, 0);
}

TEST(InterceptHelpSpew, KeepsTheLastPositiveCallCutTo127) {
    char first[] = "first";
    interceptHelpSpew(0, first, 5);
    EXPECT_STREQ(helpSpew, "first");
    std::string longText(300, 'L');
    interceptHelpSpew(4, &longText[0], 300);
    EXPECT_EQ(std::string(helpSpew), std::string(127, 'L'));
    interceptHelpSpew(0, nullptr, 0);
    EXPECT_STREQ(helpSpew, "");
}

}  // namespace

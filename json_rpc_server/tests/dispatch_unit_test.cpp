#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <zel/zel_kov.h>

#include "dispatch.h"
#include "failing_allocations.h"
#include "json_output.h"
#include "stdout_capture.h"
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

// What the queries of a test saw, and a gate that holds them until opened.
struct QueryLog {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int runs = 0;
    std::vector<std::string> names;
    std::vector<int32_t> ids;
    std::set<std::thread::id> threads;
};
QueryLog *gLog = nullptr;

int recordingQuery(ClientId id, const QueryTask &query) {
    std::unique_lock<std::mutex> guard(gLog->mutex);
    gLog->changed.wait(guard, [] { return gLog->open; });
    gLog->names.push_back(query.name != nullptr ? query.name : "(none)");
    gLog->ids.push_back(query.requestId + id);
    gLog->threads.insert(std::this_thread::get_id());
    ++gLog->runs;
    gLog->changed.notify_all();
    return 0;
}

void setGate(bool open) {
    std::lock_guard<std::mutex> guard(gLog->mutex);
    gLog->open = open;
    gLog->changed.notify_all();
}

// Hands off a request made of json; the document is gone when this returns.
void handOff(WorkerPool &pool, const std::string &json, ClientId id = 0,
             QueryHandler handler = recordingQuery) {
    RequestDocument doc;
    parseRequest(doc, json.c_str());
    handOffToWorker(handler, id, doc, pool);
}

pthread_t failingStarter(ThreadEntry, void *, bool *started) {
    *started = false;
    return pthread_t{};
}

// A pool with real workers for the tests below; its workers run until the
// test program ends.
WorkerPool &testPool() {
    static WorkerPool *pool = new WorkerPool();
    return *pool;
}

// Without any worker a query waits in the queue until the next message (or
// the end's wait) answers it on the calling thread.
TEST(WorkerPool, AnswersTheQueryLaterHereWhenNoThreadStarts) {
    QueryLog log;
    gLog = &log;
    WorkerPool pool(failingStarter);
    handOff(pool, "{\"params\": \"name\", \"id\": 40}", 2);
    EXPECT_EQ(log.runs, 0);
    pool.answerWaiting();
    ASSERT_EQ(log.runs, 1);
    EXPECT_EQ(*log.threads.begin(), std::this_thread::get_id());
    EXPECT_EQ(log.ids[0], 42);
    EXPECT_EQ(log.names[0], "name");
    EXPECT_EQ(pool.workers(), 0);
    EXPECT_TRUE(pool.waitUntilAnswered(0));
}

// Busy while set: a query that may not wait finds the data lock held.
bool gLockBusy = false;

int busyWhileLocked(ClientId id, const QueryTask &query) {
    if (query.noWait && gLockBusy)
        return kQueryBusy;
    return recordingQuery(id, query);
}

// Without any worker, a query that would wait for the engine keeps its
// place, and the ones behind it theirs, until the lock is free.
TEST(WorkerPool, WithoutWorkersABusyQueryKeepsItsPlace) {
    QueryLog log;
    gLog = &log;
    WorkerPool pool(failingStarter);
    gLockBusy = true;
    handOff(pool, "{\"params\": \"a\", \"id\": 1}", 0, busyWhileLocked);
    handOff(pool, "{\"params\": \"b\", \"id\": 2}", 0, busyWhileLocked);
    pool.answerWaiting();
    EXPECT_EQ(log.runs, 0);
    EXPECT_FALSE(pool.waitUntilAnswered(0));
    gLockBusy = false;
    EXPECT_TRUE(pool.waitUntilAnswered(0));
    EXPECT_EQ(log.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(log.ids, (std::vector<int32_t>{1, 2}));
}

TEST(WorkerPool, QueryKeepsItsOwnCopyOfTheRequest) {
    QueryLog log;
    gLog = &log;
    setGate(false);
    const std::string longName(3000, 'n');
    handOff(testPool(), "{\"params\": \"" + longName + "\", \"id\": 1}");
    handOff(testPool(), "{\"params\": 5, \"id\": 2}");
    handOff(testPool(), "{\"params\": \"short\", \"id\": 3}");
    EXPECT_EQ(log.runs, 0) << "the hand-off returns while the worker waits";
    setGate(true);
    ASSERT_TRUE(testPool().waitUntilAnswered(60000));
    ASSERT_EQ(log.runs, 3);
    std::multiset<std::string> names(log.names.begin(), log.names.end());
    EXPECT_EQ(names, (std::multiset<std::string>{std::string(1023, 'n'), "(none)", "short"}));
    EXPECT_EQ(log.threads.count(std::this_thread::get_id()), 0u);
}

// Many more queries than workers, all held at first: the main thread never
// waits, no more than the pool's workers start, and every query is
// answered once the gate opens.
TEST(WorkerPool, EveryQueryIsAnsweredByAFixedSetOfWorkers) {
    QueryLog log;
    gLog = &log;
    setGate(false);
    constexpr int kQueries = 2000;
    for (int i = 1; i <= kQueries; ++i)
        handOff(testPool(), "{\"id\": " + std::to_string(i) + "}");
    EXPECT_LE(testPool().workers(), WorkerPool::kSize);
    EXPECT_FALSE(testPool().waitUntilAnswered(20));
    setGate(true);
    ASSERT_TRUE(testPool().waitUntilAnswered(60000));
    ASSERT_EQ(log.runs, kQueries);
    std::vector<int32_t> ids = log.ids;
    std::sort(ids.begin(), ids.end());
    for (int i = 0; i < kQueries; ++i)
        ASSERT_EQ(ids[i], i + 1);
    EXPECT_LE(static_cast<int>(log.threads.size()), WorkerPool::kSize);
    EXPECT_LE(testPool().workers(), WorkerPool::kSize);
}

// A lock of the query's own, held when its memory runs out.
std::mutex gQueryOwnLock;

// Runs out of memory halfway through its reply.
int queryOutOfMemory(ClientId, const QueryTask &) {
    std::lock_guard<std::mutex> guard(gQueryOwnLock);
    jlock();
    jprintf(0, "{");
    jprintf(1, "\"half\": 1,");
    throw std::bad_alloc();
}

// Memory that runs out in a query, on a worker or on the main thread, drops
// its half-built reply and frees every lock it held; the workers go on.
TEST(WorkerPool, MemoryThatRunsOutDropsTheReplyAndFreesItsLocks) {
    StdoutCapture capture;
    for (int i = 0; i < 3 * WorkerPool::kSize; ++i)
        handOff(testPool(), "{\"id\": 1}", 0, queryOutOfMemory);
    ASSERT_TRUE(testPool().waitUntilAnswered(60000));
    WorkerPool noThreads(failingStarter);
    handOff(noThreads, "{\"id\": 2}", 0, queryOutOfMemory);
    EXPECT_TRUE(noThreads.waitUntilAnswered(0));
    EXPECT_TRUE(gQueryOwnLock.try_lock());
    gQueryOwnLock.unlock();
    jlock();
    jprintf(0, "{}");
    EXPECT_TRUE(junlock());
    EXPECT_EQ(capture.finish(), "{}\n");
    QueryLog log;
    gLog = &log;
    handOff(testPool(), "{\"id\": 3}");
    ASSERT_TRUE(testPool().waitUntilAnswered(60000));
    EXPECT_EQ(log.runs, 1);
}

// A session of our engine in this process with a history, preferences and
// names long enough, and escaped enough, that their replies need the heap.
ClientId startQuerySession() {
    char program[] = "queries";
    char *argv[] = {program};
    const ClientId id = KOV_Create(nullptr, 1, argv);
    if (id < 0 || KOV_StartThreaded(id) != 0)
        return -1;
    KOV_ExecuteString(id, "x = 1", 0);
    KOV_ExecuteString(id, ("s = '" + std::string(3000, '"') + "'").c_str(), 0);
    std::string longEntry = std::string(2000, '"') + " value";
    std::string shortEntry = "COLOUR blue";
    char *entries[] = {&longEntry[0], &shortEntry[0]};
    KOV_SetZELPreferences(id, 2, entries);
    return id;
}

std::string repeat(const std::string &piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i)
        text += piece;
    return text;
}

// What one query writes on a worker while only the first `allowed` heap
// blocks of the message paths can be had (negative: all).
std::string replyOnWorker(QueryHandler handler, ClientId id, const std::string &json,
                          long allowed) {
    RequestDocument doc;
    parseRequest(doc, json.c_str());
    StdoutCapture capture;
    {
        FailingAllocations failing(allowed);
        handOffToWorker(handler, id, doc, testPool());
        EXPECT_TRUE(testPool().waitUntilAnswered(60000));
    }
    return capture.finish();
}

// Each reply leaves whole or not at all, however few heap blocks can be
// had; the query's locks are free again afterwards (the next one answers).
// getVar's reply, escaped into the message block, needs no heap block.
TEST(QueryReplies, WholeOrNothingWhenMemoryRunsOut) {
    const ClientId id = startQuerySession();
    ASSERT_GE(id, 0);
    struct Case {
        const char *name;
        QueryHandler handler;
        std::string request;
        std::string shows;  // a part of the whole reply
        bool needsHeap;
    } cases[] = {
        {"history", getRecallHistory, "{\"id\": 7}", "\"s = '" + repeat("\\\"", 3000) + "'\"",
         true},
        {"getPrefs", getPrefs, "{\"id\": 8}", "\"name\": \"" + repeat("\\\"", 2000) + "\"", true},
        {"getVar", getVariable, "{\"params\": \"" + std::string(1200, '/') + "\", \"id\": 9}",
         "\"name\": \"" + repeat("\\/", 1023) + "\"", false},
    };
    for (const Case &c : cases) {
        const std::string whole = replyOnWorker(c.handler, id, c.request, -1);
        ASSERT_NE(whole.find(c.shows), std::string::npos) << c.name << whole;
        long allowed = 0;
        for (; allowed < 64; ++allowed) {
            const std::string out = replyOnWorker(c.handler, id, c.request, allowed);
            if (!out.empty()) {
                EXPECT_EQ(out, whole) << c.name << " " << allowed;
                break;
            }
        }
        EXPECT_EQ(allowed > 0, c.needsHeap) << c.name << ": heap blocks of the reply " << allowed;
        EXPECT_LT(allowed, 64) << c.name;
        EXPECT_EQ(replyOnWorker(c.handler, id, c.request, -1), whole) << c.name;
    }
    KOV_Stop(id);
}

// Waits until the session's variable holds a text (the command that sets
// it has run); false when it never does.  The limit only catches a hang.
bool awaitText(ClientId id, const char *name) {
    for (int i = 0; i < 6000; ++i) {
        bool set = false;
        if (KOV_AtomicLock(id, 1) == 0) {
            const ZelVariable *var = KOV_GetVar(id, name);
            set = var != nullptr && var->type == ZEL_TYP_STRING;
            KOV_AtomicUnlock(id);
        }
        if (set)
            return true;
        usleep(10000);
    }
    return false;
}

// What a getVar writes before answerHereOrHandOff returns.
std::string answeredAtOnce(WorkerPool &pool, ClientId id, const std::string &name, int requestId) {
    RequestDocument doc;
    parseRequest(
        doc, ("{\"params\": \"" + name + "\", \"id\": " + std::to_string(requestId) + "}").c_str());
    StdoutCapture capture;
    answerHereOrHandOff(getVariable, id, doc, pool);
    return capture.finish();
}

// What the queued queries write once answered.
std::string answeredLater(WorkerPool &pool) {
    StdoutCapture capture;
    EXPECT_TRUE(pool.waitUntilAnswered(0));
    return capture.finish();
}

// The engine's data lock held by a thread of its own (the lock is the
// holder's: the calling thread would get it again) until release().
class LockHolder {
public:
    explicit LockHolder(ClientId id)
        : thread_([this, id] {
              KOV_AtomicLock(id, 1);
              std::unique_lock<std::mutex> guard(mutex_);
              held_ = true;
              changed_.notify_all();
              changed_.wait(guard, [this] { return !held_; });
              KOV_AtomicUnlock(id);
          }) {
        std::unique_lock<std::mutex> guard(mutex_);
        changed_.wait(guard, [this] { return held_; });
    }
    ~LockHolder() { release(); }
    void release() {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            held_ = false;
            changed_.notify_all();
        }
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::thread thread_;
};

// A getVar is answered on the thread that read it when nothing is queued,
// the data lock is free and the description is quick to make; otherwise it
// goes to the queue (here a pool without workers) and is answered from
// there in its turn, with the same reply.
TEST(WorkerPool, GetVarIsAnsweredAtOnceOnlyWhenQuick) {
    const ClientId id = startQuerySession();
    ASSERT_GE(id, 0);
    const std::string longText(kBriefTextLength + 1, 'a');
    KOV_ExecuteString(id, ("long = '" + longText + "'").c_str(), 0);
    ASSERT_TRUE(awaitText(id, "long"));
    WorkerPool pool(failingStarter);

    const std::string reply = answeredAtOnce(pool, id, "x", 1);
    EXPECT_NE(reply.find("\"name\": \"x\""), std::string::npos) << reply;
    EXPECT_EQ(answeredLater(pool), "");

    EXPECT_EQ(answeredAtOnce(pool, id, "long", 2), "") << "a long text goes to a worker";
    const std::string longReply = answeredLater(pool);
    EXPECT_NE(longReply.find("\"id\": 2"), std::string::npos) << longReply;

    LockHolder holder(id);
    EXPECT_EQ(answeredAtOnce(pool, id, "x", 3), "") << "the data lock is held";
    EXPECT_EQ(answeredAtOnce(pool, id, "x", 4), "");
    holder.release();
    EXPECT_EQ(answeredAtOnce(pool, id, "x", 5), "") << "queries wait ahead of it";
    std::string later = answeredLater(pool);
    for (int requestId = 3; requestId <= 5; ++requestId) {
        std::string again = reply;
        again.replace(again.rfind("\"id\": 1"), 7, "\"id\": " + std::to_string(requestId));
        ASSERT_EQ(later.compare(0, again.size(), again), 0) << later;
        later.erase(0, again.size());
    }
    EXPECT_EQ(answeredAtOnce(pool, id, "x", 1), reply);
    KOV_Stop(id);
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

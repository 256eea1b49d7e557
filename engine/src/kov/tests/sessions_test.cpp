// sessions_test.cpp - sessions, the two ways KOV_ExecuteString returns,
// abort, the data lock, stop, exit and crash, and several sessions in one
// process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <zel/zel_core.h>

#include "recording_client.h"

using kovtest::Recorder;
using Events = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

namespace {

// Holds the id that the registration callback received. A test resets it to -1 before KOV_Create,
// so a value that is still -1 afterwards means the callback never ran.
ClientId gRegistered = -1;
void rememberId(ClientId id) {
    gRegistered = id;
}

// Whole milliseconds elapsed since t, truncated. It uses the steady clock, so wall-clock changes
// cannot skew the timing checks.
int msSince(Clock::time_point t) {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

}  // namespace

// KOV_Create must report its id through the callback before it returns, and ids start at 1. After
// the first KOV_Stop the id is forgotten, so stopping it again gives -1.
TEST(Sessions, CreateCallsTheRegistrationWithTheNewIdBeforeReturning) {
    gRegistered = -1;
    char arg0[] = "prog";
    char *argv[] = {arg0};
    const ClientId id = KOV_Create(rememberId, 1, argv);
    EXPECT_GE(id, 1);
    EXPECT_EQ(gRegistered, id);
    EXPECT_EQ(KOV_Stop(id), 0);
    EXPECT_EQ(KOV_Stop(id), -1);
}

// Starting from argc 0 and a null argv, each KOV_AddArg grows the array by one printf-formatted
// entry, so "-n=%d" with 12 becomes "-n=12". KOV_FreeArgs releases the entries and the array.
TEST(Sessions, AddArgFormatsAndFreeArgsFrees) {
    int argc = 0;
    char **argv = nullptr;
    ASSERT_EQ(KOV_AddArg(&argc, &argv, "%s", "-compile"), 0);
    ASSERT_EQ(KOV_AddArg(&argc, &argv, "-n=%d", 12), 0);
    ASSERT_EQ(argc, 2);
    EXPECT_STREQ(argv[0], "-compile");
    EXPECT_STREQ(argv[1], "-n=12");
    KOV_FreeArgs(argc, argv);
}

TEST(Sessions, NotAnEngineProcessWithoutTheHost) {
    EXPECT_LT(KOV_GetClientID(), 0);
}

// Every per-session call refuses an id that no session has with -1. KOV_GetVar instead returns a
// non-null variable of undefined type.
TEST(Sessions, UnknownIdIsRefused) {
    EXPECT_EQ(KOV_ExecuteString(9999, "x = 1", 0), -1);
    EXPECT_EQ(KOV_StartThreaded(9999), -1);
    EXPECT_EQ(KOV_RequestAbort(9999), -1);
    EXPECT_EQ(KOV_RegServerReady(9999, nullptr), -1);
    EXPECT_EQ(KOV_AtomicLock(9999, 1), -1);
    ZelVariable *v = KOV_GetVar(9999, "x");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, ZEL_TYP_UNDEFINED);
}

// With this Recorder, KOV_ExecuteString queues the command and returns well before wait(0.5) ends
// (400 < 500 ms). Polling 100 ms after the start shows the command still running, and
// commandFinished comes later.
TEST(Sessions, WithFinishedCallbackExecuteReturnsAtOnce) {
    Recorder r(true);
    const auto t0 = Clock::now();
    ASSERT_EQ(KOV_ExecuteString(r.id(), "wait(0.5)", 0), 0);
    EXPECT_LT(msSince(t0), 400);
    EXPECT_TRUE(r.waitFor("commandStarted", 2000));
    EXPECT_FALSE(r.waitFor("commandFinished", 100));
    EXPECT_TRUE(r.waitFor("commandFinished", 3000));
}

// Here KOV_ExecuteString blocks until the command has run: wait(0.3) takes at least 290 ms,
// allowing 10 ms for timer rounding. The value of x can be read right after the call returns. Only
// the assignment raises variablesChanged, so two commands give two starts but one change.
TEST(Sessions, WithoutFinishedCallbackExecuteReturnsOnceTheCommandHasRun) {
    Recorder r(false);
    const auto t0 = Clock::now();
    ASSERT_EQ(KOV_ExecuteString(r.id(), "wait(0.3)", 0), 0);
    EXPECT_GE(msSince(t0), 290);
    ASSERT_EQ(KOV_ExecuteString(r.id(), "x = 17", 0), 0);
    EXPECT_EQ(KOV_GetVar(r.id(), "x")->value.l, 17);
    const Events ev = r.take();
    EXPECT_EQ(Recorder::named(ev, "commandStarted").size(), 2u);
    EXPECT_EQ(Recorder::named(ev, "variablesChanged").size(), 1u);
}

// While wait(0.3) runs, a second command sits in the queue, so IsQueueEmpty gives 0. Once that
// command's variablesChanged arrives, nothing waits and the result is nonzero again.
TEST(Sessions, QueueIsEmptyOnlyWhenNoCommandWaits) {
    Recorder r(true);
    EXPECT_NE(KOV_IsQueueEmpty(r.id()), 0);
    KOV_ExecuteString(r.id(), "wait(0.3)", 0);
    ASSERT_TRUE(r.waitFor("commandStarted"));
    KOV_ExecuteString(r.id(), "x = 1", 0);
    EXPECT_EQ(KOV_IsQueueEmpty(r.id()), 0);
    ASSERT_TRUE(r.waitFor("variablesChanged", 3000));
    EXPECT_NE(KOV_IsQueueEmpty(r.id()), 0);
}

// The abort ends wait(10) within 3 s, and the only output is the abort message. The request is
// used up, so the next command runs normally.
TEST(Sessions, AbortEndsAWaitWithAnAbortedMessage) {
    Recorder r(true);
    const auto t0 = Clock::now();
    KOV_ExecuteString(r.id(), "wait(10)", 0);
    ASSERT_TRUE(r.waitFor("commandStarted"));
    EXPECT_EQ(KOV_RequestAbort(r.id()), 0);
    ASSERT_TRUE(r.waitFor("commandFinished", 3000));
    EXPECT_LT(msSince(t0), 3000);
    EXPECT_EQ(Recorder::output(r.take()), "Error: aborted");
    // the next command is not aborted by the old request
    EXPECT_EQ(Recorder::output(r.run("print(1)")), "1");
}

// A long print reaches the front end batch by batch while it is made: an
// abort asked for at its first line ends it after that batch.
TEST(Sessions, LongPrintStreamsAndAnAbortEndsIt) {
    // An 80-column terminal fits six 12-wide cells per line (72 characters), so ints(1000000)
    // would take 166,667 lines. The abort is requested from the first-output hook, so it lands
    // while printing is under way. More than 2 but fewer than 20000 lines show the print streamed
    // and then stopped.
    Recorder r(true);
    KOV_SetTTYSize(r.id(), 24, 80);
    const ClientId id = r.id();
    r.answers.atFirstOutput = [id] { KOV_RequestAbort(id); };
    const Events ev = r.run("print(ints(1000000))");  // 166,667 lines when complete
    const std::vector<std::string> lines = Recorder::named(ev, "tout");
    ASSERT_GT(lines.size(), 2u);
    EXPECT_LT(lines.size(), 20000u);
    EXPECT_NE(lines.back().find("aborted"), std::string::npos) << lines.back();
    EXPECT_EQ(lines[0],
              "tout 4            0           1           2           3           4           5");
    EXPECT_EQ(Recorder::output(r.run("print(1)")), "1");
}

// The whole of a long print arrives in order, and a variable printed
// stays whole when another thread replaces it between batches.
TEST(Sessions, PrintOfAVariableReplacedMeanwhileIsWhole) {
    // After the first batch of print(x), the hook takes the data lock and replaces x with the
    // scalar 7. The printed text must still be the whole array. The second print(x) giving 7
    // proves the replacement happened.
    Recorder r(true);
    KOV_SetTTYSize(r.id(), 24, 80);
    r.run("x = ints(100000)");
    const ClientId id = r.id();
    r.answers.atFirstOutput = [id] {
        // With 1 the lock is awaited; with 0, as the retry loop further down shows, the call may
        // return nonzero while the lock is busy.
        ASSERT_EQ(KOV_AtomicLock(id, 1), 0);
        ZelVariable *x = ZEL_FindNamedVariableLevel("x", 0, 0);
        ASSERT_NE(x, nullptr);
        ZEL_VarCopy(ZEL_GettmpLong(7), x);  // frees the array being printed
        KOV_AtomicUnlock(id);
    };
    const std::string out = Recorder::output(r.run("print(x)"));
    std::string expected;
    // 100000 values make 16666 full rows of six plus a last row of 4 (k = 99996..99999). The k ==
    // 99999 test ends that short row, and pop_back drops the final newline, which output() does
    // not include.
    for (int k = 0; k < 100000; ++k) {
        char cell[16];
        snprintf(cell, sizeof cell, "%12d", k);
        expected += cell;
        if (k % 6 == 5 || k == 99999)
            expected += '\n';
    }
    expected.pop_back();
    EXPECT_TRUE(out == expected) << "printed " << out.size() << " bytes, expected "
                                 << expected.size();
    EXPECT_EQ(Recorder::output(r.run("print(x)")), "7");
}

// The reply to input() is held back 300 ms, so the abort arrives while the command is blocked in
// the request. The abort acts once the answer returns: the assignment never happens, so there is
// no variablesChanged and the variable stays undefined.
TEST(Sessions, AbortWhileWaitingForAnAnswerTakesEffectOnceItReturns) {
    Recorder r(true);
    r.answers.delayMs = 300;
    KOV_ExecuteString(r.id(), "abortedanswer = input('p')", 0);
    ASSERT_TRUE(r.waitFor("readIOLine"));
    KOV_RequestAbort(r.id());
    ASSERT_TRUE(r.waitFor("commandFinished", 3000));
    const Events ev = r.take();
    EXPECT_EQ(Recorder::output(ev), "Error: aborted");
    EXPECT_TRUE(Recorder::named(ev, "variablesChanged").empty());
    EXPECT_EQ(KOV_GetVar(r.id(), "abortedanswer")->type, ZEL_TYP_UNDEFINED);
}

// The data lock counts recursive holds: two locks need two unlocks. The command starts but cannot
// assign until the count reaches zero, so it stays held after the first unlock.
TEST(Sessions, DataLockHeldByAClientHoldsTheNextCommandBack) {
    Recorder r(true);
    ASSERT_EQ(KOV_AtomicLock(r.id(), 1), 0);
    ASSERT_EQ(KOV_AtomicLock(r.id(), 1), 0); /* recursive */
    KOV_ExecuteString(r.id(), "x = 3", 0);
    ASSERT_TRUE(r.waitFor("commandStarted"));
    EXPECT_FALSE(r.waitFor("variablesChanged", 200));
    KOV_AtomicUnlock(r.id());
    EXPECT_FALSE(r.waitFor("variablesChanged", 100));
    KOV_AtomicUnlock(r.id());
    EXPECT_TRUE(r.waitFor("commandFinished", 3000));
}

// A blocking execute from the thread that holds the data lock would wait for a command that needs
// that lock. It is refused with -1 instead, and after the unlock the same command runs.
TEST(Sessions, WaitingExecuteUnderTheDataLockIsRefusedNotDeadlocked) {
    Recorder r(false);
    ASSERT_EQ(KOV_AtomicLock(r.id(), 1), 0);
    EXPECT_EQ(KOV_ExecuteString(r.id(), "dlx = 1", 0), -1);
    KOV_AtomicUnlock(r.id());
    EXPECT_EQ(KOV_ExecuteString(r.id(), "dlx = 1", 0), 0);
    EXPECT_EQ(KOV_GetVar(r.id(), "dlx")->value.l, 1);
}

TEST(Sessions, StopByTheHolderOfTheDataLockDoesNotHang) {
    Recorder r(true);
    ASSERT_EQ(KOV_AtomicLock(r.id(), 1), 0);
    KOV_ExecuteString(r.id(), "shx = 1", 0);
    ASSERT_TRUE(r.waitFor("commandStarted"));
    // The stop comes from the holder itself (this thread); a watchdog ends
    // the process with a failure if it hangs, instead of a test that never
    // ends.
    std::promise<void> returned;
    // If KOV_Stop hangs, a join would never return. The watchdog's _Exit ends the process at once
    // with status 1 and runs no exit handlers.
    std::thread watchdog([done = returned.get_future()] {
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::fprintf(stderr,
                         "KOV_Stop by the holder of the data lock did not return within 30 s\n");
            std::_Exit(1);
        }
    });
    r.stop();
    returned.set_value();
    watchdog.join();
    EXPECT_EQ(KOV_ExecuteString(r.id(), "shy = 1", 0), -1)
        << "the stopped session still runs commands";
}

// The loop polls for up to about 500 ms for a moment when the lock is free, which is only possible
// if wait() releases it. While this client holds the lock, the command cannot finish even 600 ms
// after a 0.2 s wait. After it finishes, the lock is free again.
TEST(Sessions, WaitGivesTheDataLockUpAndTheCommandGoesOnOnlyOnceItIsBack) {
    Recorder r(true);
    KOV_ExecuteString(r.id(), "wait(0.2)", 0);
    ASSERT_TRUE(r.waitFor("commandStarted"));
    int attempts = 0;
    while (KOV_AtomicLock(r.id(), 0) != 0 && ++attempts < 500)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_LT(attempts, 500) << "the data lock was never free during wait()";
    // Held by this client, the lock keeps the command from finishing.
    EXPECT_FALSE(r.waitFor("commandFinished", 600));
    KOV_AtomicUnlock(r.id());
    ASSERT_TRUE(r.waitFor("commandFinished", 3000));
    EXPECT_EQ(KOV_AtomicLock(r.id(), 0), 0);
    KOV_AtomicUnlock(r.id());
}

namespace {

// A command that ends the session, and the events that it raises.
struct EndCase {
    // Events are expected in exactly this order; an event with an argument is written as its name,
    // a space and the argument, as in "exitDone 3".
    const char *label;
    const char *command;
    int flags;
    Events events;
};

class SessionEnds : public ::testing::TestWithParam<EndCase> {};

// Found by gtest through argument-dependent lookup, so failures and test names show the label
// rather than a byte dump.
void PrintTo(const EndCase &c, std::ostream *os) {
    *os << c.label;
}

}  // namespace

// exit ends with its code, then the server's exit; the exit request flag
// runs exit whatever the line says; a crash gives the death hint and -1.
// Nothing follows, and the session takes no more commands.
TEST_P(SessionEnds, RaiseTheirEventsThenTakeNoMoreCommands) {
    const EndCase &c = GetParam();
    Recorder r(true);
    KOV_ExecuteString(r.id(), c.command, c.flags);
    const std::string last = c.events.back();
    // The wait is on the last event's name alone: "exitDone -1" gives "exitDone", and a name with
    // no space is kept whole because find returns npos. The 50 ms pause then lets any stray later
    // event arrive, so the equality check catches it.
    ASSERT_TRUE(r.waitFor(last.substr(0, last.find(' '))));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(r.take(), c.events);
    EXPECT_EQ(KOV_ExecuteString(r.id(), "print(1)", 0), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(r.take().empty());
}

// The crash case differs from both exits: the death hint and an exit code of -1 take the place of
// serverExit.
INSTANTIATE_TEST_SUITE_P(
    Table, SessionEnds,
    ::testing::Values(EndCase{"exit_with_a_code",
                              "exit(3)",
                              0,
                              {"commandStarted", "commandFinished", "exitDone 3", "serverExit"}},
                      EndCase{"exit_request_flag",
                              "anything at all",
                              KOV_EXEC_EXIT_REQUEST,
                              {"commandStarted", "commandFinished", "exitDone 0", "serverExit"}},
                      EndCase{"crash",
                              "crash",
                              0,
                              {"commandStarted", "commandFinished", "deathHint", "exitDone -1"}}));

// This Recorder is not started, so "exit" is queued before serverReady. It must still run after
// the start, in the usual order.
TEST(Sessions, ExitQueuedBeforeReadyIsHandledAfterReady) {
    Recorder r(true, false);
    KOV_ExecuteString(r.id(), "exit", 0);
    KOV_StartThreaded(r.id());
    ASSERT_TRUE(r.waitFor("serverExit", 3000));
    const Events ev = r.take();
    EXPECT_EQ(ev, (Events{"serverReady", "commandStarted", "commandFinished", "exitDone 0",
                          "serverExit"}));
}

// Stopping a session in the middle of wait(5) returns within 2 s and raises no exit events.
// Afterwards the id is unknown, so even IsQueueEmpty gives -1.
TEST(Sessions, StopIsSilentAndForgetsTheId) {
    Recorder r(true);
    KOV_ExecuteString(r.id(), "wait(5)", 0);
    ASSERT_TRUE(r.waitFor("commandStarted"));
    const auto t0 = Clock::now();
    EXPECT_EQ(KOV_Stop(r.id()), 0);
    EXPECT_LT(msSince(t0), 2000);
    const Events ev = r.take();
    EXPECT_TRUE(Recorder::named(ev, "exitDone").empty());
    EXPECT_TRUE(Recorder::named(ev, "serverExit").empty());
    EXPECT_EQ(KOV_ExecuteString(r.id(), "x = 1", 0), -1);
    EXPECT_EQ(KOV_IsQueueEmpty(r.id()), -1);
}

TEST(Sessions, StopWakesAClientWaitingForItsCommand) {
    // The caller blocks because the command can never run. It is atomic because the caller thread
    // writes it and this thread reads it. The stop must release the blocked KOV_ExecuteString.
    Recorder r(false, false); /* never started: the command cannot run */
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        KOV_ExecuteString(r.id(), "x = 1", 0);
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(returned.load());
    r.stop();
    caller.join();
    EXPECT_TRUE(returned.load());
}

// Output from session a must not reach b's recorder.
TEST(Sessions, EventsGoOnlyToTheirOwnClient) {
    Recorder a(true), b(true);
    a.run("print('for a')");
    const Events bs = b.take();
    EXPECT_TRUE(bs.empty());
    EXPECT_EQ(Recorder::output(b.run("print('for b')")), "for b");
}

TEST(Sessions, CallbacksComeOnTheEngineThread) {
    Recorder r(true);
    const std::thread::id me = std::this_thread::get_id();
    // Static so that the capture-less lambda, which must convert to a plain function pointer, can
    // still store the thread it ran on.
    static std::thread::id seen;
    KOV_RegHelpTopic(r.id(), [](ClientId, const char *) { seen = std::this_thread::get_id(); });
    r.run("helptopic('x')");
    EXPECT_NE(seen, me);
    EXPECT_NE(seen, std::thread::id());
}

// Lookup of "X" finds the x that was assigned, so names match whatever their case. An unknown name
// and a null name both give an undefined variable, never null.
TEST(Sessions, GetVarNeverGivesNull) {
    Recorder r(true);
    r.run("x = 2.5");
    EXPECT_EQ(KOV_GetVar(r.id(), "X")->type, ZEL_TYP_FLOAT64);
    EXPECT_EQ(KOV_GetVar(r.id(), "nothing")->type, ZEL_TYP_UNDEFINED);
    EXPECT_EQ(KOV_GetVar(r.id(), "@pi")->type, ZEL_TYP_FLOAT64);
    EXPECT_EQ(KOV_GetVar(r.id(), nullptr)->type, ZEL_TYP_UNDEFINED);
}

// calls_test.cpp - routine and method calls by name with positional and
// keyword arguments, the call bracket and what it releases.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "recording_client.h"
#include "zel_core_internal.h"

using kovtest::Recorder;
using Events = std::vector<std::string>;

namespace {

char kTitle[] = "TITLE";
char kInfo[] = "INFO";
char kPosition[] = "POSITION";

}  // namespace

// Fill gets 2.5 and the dimensions 2 and 3, so its result is a FLOAT64 array of 2 × 3 = 6
// elements; the result stays usable until KOV_CallEnd closes the bracket.
TEST(Calls, RoutineWithPositionalArgumentsReturnsItsResultUntilCallEnd) {
    Recorder r;
    KOV_CallBegin(r.id());
    ZelCallArgument args[3] = {KOV_CreateArg(nullptr, ZEL_GettmpDouble(2.5)),
                               KOV_CreateArg(nullptr, ZEL_GettmpLong(2)),
                               KOV_CreateArg(nullptr, ZEL_GettmpLong(3))};
    ZelVariable *result = nullptr;
    ASSERT_EQ(KOV_CallRoutine(r.id(), "Fill", 3, args, &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->type, ZEL_TYP_FLOAT64);
    EXPECT_EQ(zelx_Count(result), 6);
    KOV_CallEnd(r.id());
}

// The heap count is taken before the bracket opens. The pointer argument and the list that the
// call returns raise it, and KOV_CallEnd must bring it back to exactly that number, so the bracket
// releases both.
TEST(Calls, CallEndReleasesArgumentsAndResult) {
    Recorder r;
    const int64_t before = zelx_HeapCount();
    KOV_CallBegin(r.id());
    ZelCallArgument arg = KOV_CreateArg(nullptr, zelx_PointerNew(ZEL_GettmpLong(1)));
    ZelVariable *result = nullptr;
    ASSERT_EQ(KOV_CallRoutine(r.id(), "list", 1, &arg, &result), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->type, ZEL_TYP_OBJECT_REFERENCE);
    EXPECT_GT(zelx_HeapCount(), before);
    KOV_CallEnd(r.id());
    EXPECT_EQ(zelx_HeapCount(), before);
}

// TITLE and INFO are passed in upper case here, and the recorder shows them arriving as the modal
// message's title Note and info 1 after the text hello. The print of 9 then reaches the client as
// the output event "tout 4 9".
TEST(Calls, KeywordsArriveUpperCaseAndOutputReachesTheClient) {
    Recorder r;
    KOV_CallBegin(r.id());
    ZelCallArgument args[3] = {KOV_CreateArg(nullptr, ZEL_StrToSTRING("hello")),
                               KOV_CreateArg(kTitle, ZEL_StrToSTRING("Note")),
                               KOV_CreateArg(kInfo, ZEL_GettmpByte(1))};
    ASSERT_EQ(KOV_CallRoutine(r.id(), "MODAL", 3, args, nullptr), 0);
    ZelCallArgument value = KOV_CreateArg(nullptr, ZEL_GettmpLong(9));
    ASSERT_EQ(KOV_CallRoutine(r.id(), "print", 1, &value, nullptr), 0);
    KOV_CallEnd(r.id());
    EXPECT_EQ(r.take(), (Events{"modalMsg Note, hello, 1, 0", "tout 4 9"}));
}

// An unknown routine and an unknown keyword each give -1 and leave result null, and their messages
// reach the client's output. The last call uses a client id that no session has, after the bracket
// has closed.
TEST(Calls, FailingRoutineReturnsMinusOneWithItsMessage) {
    Recorder r;
    KOV_CallBegin(r.id());
    ZelVariable *result = nullptr;
    EXPECT_EQ(KOV_CallRoutine(r.id(), "no_such_routine", 0, nullptr, &result), -1);
    EXPECT_EQ(result, nullptr);
    ZelCallArgument bad = KOV_CreateArg(kPosition, ZEL_GettmpLong(1));
    EXPECT_EQ(KOV_CallRoutine(r.id(), "count", 1, &bad, &result), -1);
    KOV_CallEnd(r.id());
    EXPECT_EQ(Recorder::output(r.take()),
              "Error: unknown function NO_SUCH_ROUTINE\nError: COUNT: unknown keyword POSITION");
    // Client id 9999 names no session, so the call fails before any routine runs.
    EXPECT_EQ(KOV_CallRoutine(9999, "count", 0, nullptr, &result), -1);
}

// A method is called by the heap id of the list that the command made. After Add(30) the list
// holds 10, 'two' and 30, so count gives 3, and GET with POSITION=1 gives 'two', the second item.
TEST(Calls, MethodCallsWithAKeyword) {
    Recorder r;
    r.run("cml = list(10, 'two')");
    const HVID id = KOV_GetVar(r.id(), "cml")->value.hvid;
    KOV_CallBegin(r.id());
    ZelCallArgument add = KOV_CreateArg(nullptr, ZEL_GettmpLong(30));
    ASSERT_EQ(KOV_CallMethod(r.id(), id, "Add", 1, &add, nullptr), 0);
    ZelVariable *count = nullptr;
    ASSERT_EQ(KOV_CallMethod(r.id(), id, "count", 0, nullptr, &count), 0);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(ZEL_LongScalar(count), 3);
    ZelCallArgument pos = KOV_CreateArg(kPosition, ZEL_GettmpLong(1));
    ZelVariable *item = nullptr;
    ASSERT_EQ(KOV_CallMethod(r.id(), id, "GET", 1, &pos, &item), 0);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(item->type, ZEL_TYP_STRING);
    EXPECT_EQ(std::string(item->value.str.text, static_cast<size_t>(item->value.str.length)),
              "two");
    // An unknown method name fails with -1, like an unknown routine.
    EXPECT_EQ(KOV_CallMethod(r.id(), id, "nosuch", 0, nullptr, &item), -1);
    KOV_CallEnd(r.id());
}

// A command queued while the bracket is open does not run: no variablesChanged arrives within 200
// ms. It runs once KOV_CallEnd closes the bracket, and its commandFinished then arrives.
TEST(Calls, TheBracketHoldsCommandsBack) {
    Recorder r;
    KOV_CallBegin(r.id());
    KOV_ExecuteString(r.id(), "cbx = 1", 0);
    EXPECT_FALSE(r.waitFor("variablesChanged", 200));
    KOV_CallEnd(r.id());
    EXPECT_TRUE(r.waitFor("commandFinished"));
}

// The failed delete's events are cleared by r.take() after the next command. Only the successful
// delete is checked: it raises delvar with the name in upper case, then variablesChanged.
TEST(Calls, ACallThatChangesVariablesSaysSo) {
    Recorder r;
    KOV_CallBegin(r.id());
    ZelCallArgument name = KOV_CreateArg(nullptr, ZEL_StrToSTRING("nothing_here"));
    EXPECT_EQ(KOV_CallRoutine(r.id(), "delete", 1, &name, nullptr), -1);
    KOV_CallEnd(r.id());
    r.run("cvx = 1");
    r.take();
    KOV_CallBegin(r.id());
    ZelCallArgument cvx = KOV_CreateArg(nullptr, ZEL_StrToSTRING("cvx"));
    EXPECT_EQ(KOV_CallRoutine(r.id(), "delete", 1, &cvx, nullptr), 0);
    KOV_CallEnd(r.id());
    EXPECT_EQ(r.take(), (Events{"delvar CVX", "variablesChanged"}));
}

// The keyword block of a method call counts positional arguments in one
// byte: a call with more is refused, not passed on with a wrapped count.
// A routine's arguments have no such count.
TEST(Calls, MorePositionalArgumentsThanAMethodCallCountsAreRefused) {
    // 256 positional arguments plus the POSITION keyword make 257 arguments, so the method call is
    // refused with nothing returned. Without the keyword, 300 positional arguments pass to the
    // routine list, and its count is 300.
    Recorder r;
    r.run("cpl = list(5)");
    const HVID id = KOV_GetVar(r.id(), "cpl")->value.hvid;
    KOV_CallBegin(r.id());
    std::vector<ZelCallArgument> args;
    for (int k = 0; k < 256; ++k)
        args.push_back(KOV_CreateArg(nullptr, ZEL_GettmpLong(0)));
    args.push_back(KOV_CreateArg(kPosition, ZEL_GettmpLong(0)));
    ZelVariable *item = nullptr;
    EXPECT_EQ(KOV_CallMethod(r.id(), id, "GET", static_cast<int>(args.size()), args.data(), &item),
              -1);
    EXPECT_EQ(item, nullptr);
    EXPECT_NE(std::string(KOV_GetErrorText()).find("at most 255"), std::string::npos)
        << KOV_GetErrorText();
    args.pop_back();
    while (args.size() < 300)
        args.push_back(KOV_CreateArg(nullptr, ZEL_GettmpLong(1)));
    ZelVariable *list = nullptr;
    ASSERT_EQ(KOV_CallRoutine(r.id(), "list", static_cast<int>(args.size()), args.data(), &list),
              0);
    ASSERT_NE(list, nullptr);
    ZelVariable *count = nullptr;
    ASSERT_EQ(KOV_CallMethod(r.id(), list->value.hvid, "COUNT", 0, nullptr, &count), 0);
    EXPECT_EQ(ZEL_LongScalar(count), 300);
    KOV_CallEnd(r.id());
    EXPECT_EQ(Recorder::output(r.take()),
              "Error: method GET takes at most 255 positional arguments");
}

// The failure's message stays with the thread that made the call, and a call
// that succeeds clears it.
TEST(Calls, AFailedCallLeavesItsMessageForTheCallingThread) {
    // The message belongs to the thread that failed. A new thread reads "", and the successful
    // count call clears it for this thread too.
    Recorder r;
    KOV_CallBegin(r.id());
    ZelVariable *result = nullptr;
    EXPECT_EQ(KOV_CallRoutine(r.id(), "no_such_routine", 0, nullptr, &result), -1);
    const std::string text = KOV_GetErrorText();
    EXPECT_NE(text.find("NO_SUCH_ROUTINE"), std::string::npos) << text;
    EXPECT_EQ(text.find(ZEL_ERROR_PREFIX), std::string::npos)
        << "the text has no line prefix: " << text;
    std::string other = "unset";
    // This thread made no call, so its error text is empty.
    std::thread([&other] { other = KOV_GetErrorText(); }).join();
    EXPECT_EQ(other, "");
    ZelCallArgument n = KOV_CreateArg(nullptr, ZEL_GettmpLong(3));
    EXPECT_EQ(KOV_CallRoutine(r.id(), "count", 1, &n, &result), 0);
    EXPECT_STREQ(KOV_GetErrorText(), "");
    // The core's own reason names the heap id the method was called on.
    EXPECT_EQ(KOV_CallMethod(r.id(), 987654, "Add", 0, nullptr, &result), -1);
    EXPECT_NE(std::string(KOV_GetErrorText()).find("987654"), std::string::npos)
        << KOV_GetErrorText();
    KOV_CallEnd(r.id());
}

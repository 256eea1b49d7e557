// Server-to-client requests: the pending-request slot, the reply routing and
// the waiting callbacks, with a thread in the engine's place.
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "failing_allocations.h"
#include "server_requests.h"
#include "stdout_capture.h"

namespace {

// Routes the reply text as the main thread would; returns the status and
// what was written meanwhile.
int route(const std::string &json, std::string *written = nullptr) {
    // Parsed as a RequestDocument, the type routeClientResponse takes; a parse error only fails
    // the test, and routing still runs on whatever was parsed.
    RequestDocument doc;
    doc.Parse(json.c_str());
    EXPECT_FALSE(doc.HasParseError()) << json;
    // The capture starts before routing, so any refusal routeClientResponse prints (see kNoMatch)
    // ends up in text and not in the test log.
    StdoutCapture capture;
    const int status = routeClientResponse(doc);
    const std::string text = capture.finish();
    if (written != nullptr)
        *written = text;
    return status;
}

// The result is spliced in as raw JSON text, so reply(3, "true") sends a boolean and reply(3,
// "\"true\"") sends a string.
std::string reply(int id, const std::string &result) {
    return "{\"jsonrpc\": \"2.0\", \"result\": " + result + ", \"id\": " + std::to_string(id) + "}";
}

// This is the exact refusal expected on standard output; idText is spliced raw, so a numeric id is
// passed as "1" and a missing id as "null".
std::string kNoMatch(const std::string &idText) {
    return "{\n  \"jsonrpc\": \"2.0\",\n  \"error\": {\n    \"code\": -32601,\n"
           "    \"message\": \"Response does not match any requests.\",\n    \"data\": \"\"\n  },\n"
           "  \"id\": " +
           idText + "\n}\n";
}

// Empties the slot and the answer stored in it.
void resetSlots() {
    // The tests rely on the slot being emptied whatever id is passed, as
    // SlotFindsOnlyTheOutstandingId checks with 99, so 0 serves as a reset.
    removePendingRequestById(0);
}

TEST(ReplyRouting, SlotFindsOnlyTheOutstandingId) {
    resetSlots();
    EXPECT_EQ(getMethodById(0), nullptr);
    EXPECT_EQ(getMethodById(1), nullptr);
    // Only the id that was added matches: with 5 outstanding, its neighbour 4 and the id 0 still
    // find nothing.
    addPendingRequest(5, "zelNotify");
    EXPECT_STREQ(getMethodById(5), "zelNotify");
    EXPECT_EQ(getMethodById(4), nullptr);
    EXPECT_EQ(getMethodById(0), nullptr);
    removePendingRequestById(99);  // empties whatever the id
    EXPECT_EQ(getMethodById(5), nullptr);
}

// Only a JSON boolean true stores 1; the number 1, the string "true", null and an object all store
// 0, yet each still marks the answer as given.
TEST(ReplyRouting, ConfirmationsTakeOnlyLiteralTrue) {
    struct Case {
        const char *method;
        const char *result;
        int32_t stored;
    } cases[] = {
        {"setForegroundWindowConfirm", "true", 1}, {"setForegroundWindowConfirm", "false", 0},
        {"setForegroundWindowConfirm", "1", 0},    {"setForegroundWindowConfirm", "\"true\"", 0},
        {"resetSessionConfirm", "true", 1},        {"resetSessionConfirm", "null", 0},
        {"resetSessionConfirm", "{}", 0},
    };
    for (const Case &c : cases) {
        resetSlots();
        addPendingRequest(3, c.method);
        // Status 0 means the reply matched the slot. given must be set even when the stored number
        // is 0, so that a 0 answer still ends the wait.
        EXPECT_EQ(route(reply(3, c.result)), 0);
        EXPECT_TRUE(storedAnswer().given) << c.method << " " << c.result;
        EXPECT_EQ(storedAnswer().number, c.stored) << c.method << " " << c.result;
    }
}

TEST(ReplyRouting, NotifyResultIsAnIntegerOrZero) {
    struct Case {
        const char *result;
        // 2147483647 is the largest int32 value and is stored as is; 2147483648 overflows int32
        // and stores 0, like a fraction, a string, a boolean or null.
        int64_t stored;
    } cases[] = {
        {"7", 7},          {"-5", -5}, {"-9876", -9876}, {"2147483647", 2147483647},
        {"2147483648", 0}, {"7.5", 0}, {"\"7\"", 0},     {"true", 0},
        {"null", 0},
    };
    for (const Case &c : cases) {
        resetSlots();
        addPendingRequest(8, "zelNotify");
        EXPECT_EQ(route(reply(8, c.result)), 0);
        EXPECT_TRUE(storedAnswer().given) << c.result;  // every reply ends the wait
        EXPECT_EQ(storedAnswer().number, c.stored) << c.result;
    }
}

// 200 'k' bytes come back as the first 127, which fits with a terminator in the 128-byte buffer
// KeyboardAnswers uses; a number or an array stores the empty text.
TEST(ReplyRouting, KeyboardTextIsCutTo127Bytes) {
    struct Case {
        std::string result;
        std::string stored;
    } cases[] = {
        {"\"a\"", "a"},
        {"\"\"", ""},
        {"\"" + std::string(200, 'k') + "\"", std::string(127, 'k')},
        {"42", ""},
        {"[\"a\"]", ""},
    };
    for (const Case &c : cases) {
        resetSlots();
        addPendingRequest(2, "getKeyboard");
        EXPECT_EQ(route(reply(2, c.result)), 0);
        EXPECT_TRUE(storedAnswer().given) << c.result;
        EXPECT_EQ(storedAnswer().text, c.stored) << c.result;
    }
}

// At routing the line methods keep even 5000 bytes whole; the cut to the engine's buffer size
// happens later, in the callback (see LinesAreCutToTheEngineBuffer).
TEST(ReplyRouting, LinesAreCopiedWhole) {
    for (const char *method : {"readProgramLine", "readIOLine"}) {
        struct Case {
            std::string result;
            std::string stored;
        } cases[] = {
            {"\"x = 1\"", "x = 1"},
            {"\"\"", ""},
            {"\"" + std::string(5000, 'L') + "\"", std::string(5000, 'L')},
            {"false", ""},
        };
        for (const Case &c : cases) {
            resetSlots();
            addPendingRequest(4, method);
            EXPECT_EQ(route(reply(4, c.result)), 0);
            EXPECT_TRUE(storedAnswer().given) << method;
            EXPECT_EQ(storedAnswer().text, c.stored) << method;
        }
    }
    // Clears the last stored 5000-byte line so that it does not carry into the next test.
    resetSlots();
}

TEST(ReplyRouting, ErrorBesideResultIsIgnored) {
    resetSlots();
    addPendingRequest(6, "zelNotify");
    // With both result and error present, the reply is routed as a result: status 0 and 3 stored.
    EXPECT_EQ(route("{\"jsonrpc\": \"2.0\", \"result\": 3, \"error\": {\"code\": 1}, \"id\": 6}"),
              0);
    EXPECT_EQ(storedAnswer().number, 3);
}

TEST(ReplyRouting, UnmatchedRepliesAreRefusedAndStoreNothing) {
    resetSlots();
    std::string out;
    EXPECT_EQ(route(reply(1, "true"), &out), -1);  // nothing outstanding
    EXPECT_EQ(out, kNoMatch("1"));
    EXPECT_EQ(route("{\"jsonrpc\": \"2.0\", \"result\": true}", &out),
              -1);  // no id: none matches, "id" null
    EXPECT_EQ(out, kNoMatch("null"));

    addPendingRequest(9, "resetSessionConfirm");
    EXPECT_EQ(route(reply(8, "true"), &out), -1);  // wrong id
    EXPECT_EQ(out, kNoMatch("8"));
    // Id 0 is refused as well, and given stays false after the wrong ids, so none of them stored
    // anything.
    EXPECT_EQ(route(reply(0, "true"), &out), -1);
    EXPECT_FALSE(storedAnswer().given);

    EXPECT_EQ(route(reply(9, "false"), &out), 0);  // the right id after wrong ones
    EXPECT_EQ(out, "");
    EXPECT_TRUE(storedAnswer().given);
    EXPECT_EQ(storedAnswer().number, 0);
    EXPECT_EQ(route(reply(9, "true"), &out), -1);  // a second reply, before the slot is emptied
    EXPECT_EQ(out, kNoMatch("9"));
    // The 0 stored from the first matching reply survives the refused second one.
    EXPECT_EQ(storedAnswer().number, 0);
}

TEST(ReplyRouting, SecondLineReplyLeavesTheFirstCopy) {
    resetSlots();
    addPendingRequest(2, "readIOLine");
    EXPECT_EQ(route(reply(2, "\"first\"")), 0);
    // Once the first reply is taken, id 2 no longer matches, so the second is refused and "first"
    // stays.
    EXPECT_EQ(route(reply(2, "\"second\"")), -1);
    EXPECT_EQ(storedAnswer().text, "first");
    resetSlots();
}

// Runs call on a thread of its own (the engine's place), answers the request
// it sends with result, and returns everything written.
template <typename Call>
std::string answerFromMainThread(Call call, const std::string &result, int32_t *idSeen = nullptr) {
    // The capture starts before the engine thread, so the request text the callback writes is
    // caught.
    StdoutCapture capture;
    std::thread engine(call);
    // A nonzero outstanding id is the sign that the callback has put its request in the slot.
    while (outstandingRequestId() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int32_t id = outstandingRequestId();
    if (idSeen != nullptr)
        *idSeen = id;
    RequestDocument doc;
    // The reply carries the id the callback sent, so routeClientResponse matches it to the slot.
    doc.Parse(reply(id, result).c_str());
    routeClientResponse(doc);
    // The join comes before the checks: the callback empties the slot only after it takes the
    // answer, so checking earlier would race with it.
    engine.join();
    EXPECT_EQ(getMethodById(id), nullptr);  // the callback emptied the slot
    EXPECT_FALSE(storedAnswer().given);     // and took the answer
    return capture.finish();
}

TEST(RequestCallbacks, IdsGrowByOneAcrossMethods) {
    resetSlots();
    int32_t ids[3];
    answerFromMainThread([] { handleSetForegroundWindow(1); }, "true", &ids[0]);
    answerFromMainThread([] { handleGetKbrd(1, 1, 0, nullptr); }, "\"k\"", &ids[1]);
    answerFromMainThread([] { handleResetSessionConfirm(1); }, "false", &ids[2]);
    // Each request takes the next id whichever method sends it; three calls give n, n+1 and n+2.
    EXPECT_EQ(ids[1], ids[0] + 1);
    EXPECT_EQ(ids[2], ids[1] + 1);
}

TEST(RequestCallbacks, ConfirmationsReturnTheAnswer) {
    resetSlots();
    int got = -1;
    int32_t seen = 0;
    const std::string text =
        answerFromMainThread([&got] { got = handleSetForegroundWindow(1); }, "true", &seen);
    EXPECT_EQ(got, 1);
    const std::string id = std::to_string(seen);
    EXPECT_EQ(
        text,
        "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"setForegroundWindowConfirm\",\n  \"id\": " +
            id + "\n}\n");
    // The string "yes" is not a literal true, so the callback returns 0.
    answerFromMainThread([&got] { got = handleResetSessionConfirm(1); }, "\"yes\"");
    EXPECT_EQ(got, 0);
    answerFromMainThread([&got] { got = handleResetSessionConfirm(1); }, "true");
    EXPECT_EQ(got, 1);
}

TEST(RequestCallbacks, NotifySendsRenderedValuesAndReturnsTheAnswer) {
    resetSlots();
    ZelVariable a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    // The int32 12 is sent as the string "12".
    a.type = ZEL_TYP_INT32;
    a.value.l = 12;
    // The quote checks escaping: q"t goes out as q\"t, and the slash in "my/id" as \/.
    char text[] = "q\"t";
    b.type = ZEL_TYP_STRING;
    b.value.str.length = 3;
    b.value.str.text = text;
    int64_t got = 0;
    int32_t seen = 0;
    const std::string out =
        answerFromMainThread([&] { got = handleZELNotify(1, "my/id", &a, &b); }, "-9876", &seen);
    EXPECT_EQ(got, -9876);  // told apart from no reply
    const std::string id = std::to_string(seen);
    EXPECT_EQ(
        out, "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"zelNotify\",\n  \"params\": {\n"
             "    \"id\": \"my\\/id\",\n    \"param1\": \"12\",\n    \"param2\": \"q\\\"t\"\n  },\n"
             "  \"id\": " +
                 id + "\n}\n");
    // With null for the id and both values, a request still goes out and the answer 7 comes back.
    answerFromMainThread([&] { got = handleZELNotify(1, nullptr, nullptr, nullptr); }, "7");
    EXPECT_EQ(got, 7);
}

TEST(RequestCallbacks, KeyboardAnswers) {
    resetSlots();
    char buffer[128];
    // The buffer is filled with 'x' first, so a buffer the callback never wrote cannot pass as
    // empty.
    memset(buffer, 'x', sizeof buffer);
    // The arguments 0 and 3 show up in params as "wait": false and "type": 3.
    const std::string out = answerFromMainThread([&] { handleGetKbrd(1, 0, 3, buffer); }, "\"\"");
    EXPECT_STREQ(buffer, "");  // an empty answer ends the wait too
    EXPECT_NE(out.find("    \"wait\": false,\n    \"type\": 3\n  },\n"), std::string::npos) << out;
    answerFromMainThread([&] { handleGetKbrd(1, 1, 0, buffer); },
                         "\"" + std::string(200, 'z') + "\"");
    EXPECT_EQ(std::string(buffer), std::string(127, 'z'));
}

TEST(RequestCallbacks, LinesAreCutToTheEngineBuffer) {
    struct Case {
        // This is the engine's buffer size, terminator included: with 2, "abc" becomes "a"; with
        // 8, 100 bytes become 7; with 1, only the terminator fits.
        int size;
        std::string answer;
        std::string seen;
    } cases[] = {
        {2, "abc", "a"},
        {256, "x = 1", "x = 1"},
        {8, std::string(100, 'w'), std::string(7, 'w')},
        {1, "abc", ""},
    };
    for (const bool program : {true, false}) {
        for (const Case &c : cases) {
            resetSlots();
            char buffer[256];
            memset(buffer, 'x', sizeof buffer);
            int rc = -1;
            const std::string out = answerFromMainThread(
                [&] {
                    rc = program ? handleReadProgramLine(1, "in? ", buffer, c.size)
                                 : handleReadIOLine(1, "in? ", buffer, c.size);
                },
                "\"" + c.answer + "\"");
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(std::string(buffer), c.seen);
            const std::string method = program ? "readProgramLine" : "readIOLine";
            // The request carries the prompt and the size the engine gave, not the length of the
            // answer.
            EXPECT_NE(out.find("\"method\": \"" + method +
                               "\",\n  \"params\": {\n    \"prompt\": \"in? \",\n"
                               "    \"size\": " +
                               std::to_string(c.size) + "\n  },\n"),
                      std::string::npos)
                << out;
        }
    }
}

// A request whose message is dropped (memory ran out) never reaches the
// client, so no answer can come: the callback returns at once with the
// empty answer, leaves the slot empty, and the next request goes out and
// waits as usual.  The long texts need heap blocks, which cannot be had.
TEST(RequestCallbacks, DroppedRequestEndsAtOnceAsAnEmptyAnswer) {
    resetSlots();
    const std::string longText(5000, 'p');
    ZelVariable value;
    memset(&value, 0, sizeof value);
    value.type = ZEL_TYP_STRING;
    value.value.str.length = static_cast<int>(longText.size());
    value.value.str.text = const_cast<char *>(longText.c_str());
    char buffer[64];
    StdoutCapture capture;
    {
        // The failing allocations are scoped to this block, so they end before the final request,
        // which must go out normally.
        FailingAllocations failing(0);
        for (const bool program : {true, false}) {
            memset(buffer, 'x', sizeof buffer);
            const int rc = program ? handleReadProgramLine(1, longText.c_str(), buffer, 64)
                                   : handleReadIOLine(1, longText.c_str(), buffer, 64);
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(buffer, "") << program;
            // After each dropped line request, no id is left outstanding.
            EXPECT_EQ(outstandingRequestId(), 0) << program;
        }
        // Here it is the long id text that needs a heap block; in the next call it is the long
        // string value.
        EXPECT_EQ(handleZELNotify(1, longText.c_str(), nullptr, nullptr), 0);
        EXPECT_EQ(handleZELNotify(1, "id", &value, nullptr), 0);
        EXPECT_EQ(outstandingRequestId(), 0);
        EXPECT_FALSE(storedAnswer().given);
    }
    // Nothing at all reached standard output, so a dropped request leaves no partial message
    // behind.
    EXPECT_EQ(capture.finish(), "");
    int got = -1;
    const std::string next =
        answerFromMainThread([&got] { got = handleSetForegroundWindow(1); }, "true");
    EXPECT_EQ(got, 1);
    EXPECT_NE(next.find("setForegroundWindowConfirm"), std::string::npos) << next;
}

}  // namespace

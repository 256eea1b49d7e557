// zel_machine over pipes: error replies byte for byte, exit statuses, and
// bad input that must never stop the server.
#include <gtest/gtest.h>

#include <string>

#include "process_helpers.h"

namespace {

// The violation texts carry their quotes already escaped, because envelopeReplyText pastes each
// one unchanged between a pair of quotes in the expected reply.
const char kMissing[] = "The \\\"jsonrpc\\\" key is missing.";
const char kWrong[] = "The \\\"jsonrpc\\\" key must equal the string \\\"2.0\\\".";
const char kMethod[] = "The \\\"method\\\" key must be a string.";
const char kNeither[] = "The JSON needs either the \\\"method\\\" or \\\"result\\\" key.";
const char kId[] = "The \\\"id\\\" is not an integer.";

// The server answers isQueueEmpty with this id: it is still serving.
void expectAlive(ServerProcess &server, int id) {
    rapidjson::Document doc;
    // A failed ASSERT here returns only from this helper, not from the test. The calling test goes
    // on, but it still fails.
    ASSERT_TRUE(server.send(request("isQueueEmpty", "", id)));
    ASSERT_TRUE(server.readReply(id, doc, nullptr, 20000)) << "no reply to isQueueEmpty " << id;
    // Only the type of the result is checked. The queue may be empty or not, depending on what the
    // test sent before.
    EXPECT_TRUE(doc["result"].IsBool());
}

// The engine ends through this command a little after the message that
// queues it has been handled, so the server reads one more message.
void endEngineSoon(ServerProcess &server, const std::string &command) {
    // The half-second wait runs first. The command queued by the next line therefore runs only
    // after the server has handled that message and gone back to reading input.
    server.send(request("exec", "\"wait(0.5)\""));
    server.send(request("exec", "\"" + command + "\""));
}

using ProcessErrors = ServerTest;

TEST_F(ProcessErrors, ErrorRepliesByteForByte) {
    struct Case {
        std::string bytes;
        int id;  // negative: the reply's id is null
        std::string reply;
    };
    // "{}" yields two violations, in that order. The id 1.5 is not an integer, so the reply's id
    // is null. "Exec" shows that method names match case by case. The odd method name comes back
    // re-escaped, with its solidus written as \/.
    const Case cases[] = {
        {"{\"a\":}", -1, errorReplyText(-32700, "Invalid value.", "5", "null")},
        // The line end after the previous brace is the first byte of this message.
        {"\n{\"a\":}", -1, errorReplyText(-32700, "Invalid value.", "6", "null")},
        {"{\"a\":\"\\u00zz\"}", -1,
         errorReplyText(-32700, "Incorrect hex digit after \\\\u escape in string.", "6", "null")},
        {"{}", -1, envelopeReplyText({kMissing, kNeither}, "null")},
        {"{\"jsonrpc\": 2, \"method\": [], \"id\": 1.5}", -1,
         envelopeReplyText({kWrong, kMethod, kId}, "null")},
        {request("foo", "", 3), 3, errorReplyText(-32601, "Unknown method.", "\"foo\"", "3")},
        {request("Exec"), -1, errorReplyText(-32601, "Unknown method.", "\"Exec\"", "null")},
        {request("a\\\"b\\\\c/"), -1,
         errorReplyText(-32601, "Unknown method.", "\"a\\\"b\\\\c\\/\"", "null")},
        {request("getVar", "5", 12), 12,
         errorReplyText(-32602, "Invalid params.",
                        "\"The \\\"params\\\" of getVar must be a string.\"", "12")},
    };
    // On a failure the message shows the bytes that were sent.
    for (const Case &c : cases)
        EXPECT_EQ(replyTo(c.bytes, c.id), c.reply) << c.bytes;
}

// -2147483648 still fits in an int, so it is echoed even though "1.0" is refused. 2147483648 is
// one past the int range, so it is refused as "not an integer" and the reply's id is null.
TEST_F(ProcessErrors, NegativeLimitIdIsEchoed) {
    rapidjson::Document doc;
    std::string reply;
    server.send("{\"jsonrpc\": \"1.0\", \"method\": \"x\", \"id\": -2147483648}");
    // The text of the first message with an "error" member lands in reply, whatever its id.
    ASSERT_TRUE(server.readUntil([](const rapidjson::Document &d) { return d.HasMember("error"); },
                                 doc, &reply));
    EXPECT_EQ(reply, envelopeReplyText({kWrong}, "-2147483648"));
    EXPECT_EQ(replyTo("{\"jsonrpc\": \"2.0\", \"method\": \"x\", \"id\": 2147483648}"),
              envelopeReplyText({kId}, "null"));
}

TEST_F(ProcessErrors, RootCutShortByAZeroByteIsRefused) {
    // The string is built with explicit lengths and a pushed '\0'. A literal would end at the zero
    // byte if it went through a const char* constructor.
    std::string bytes("5", 1);
    bytes += '\0';
    bytes += "{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": \"x = 1\"}";
    // The root that is read ends at the zero byte, so it is the number 5. It is refused as not an
    // object.
    EXPECT_EQ(replyTo(bytes), envelopeReplyText({"The JSON must be an object."}, "null"));
    std::string array("[1]", 3);
    array += '\0';
    array += "{}";
    EXPECT_EQ(replyTo(array), envelopeReplyText({"The JSON must be an object."}, "null"));
    // Both refusals leave the server answering.
    expectAlive(server, 1);
}

TEST_F(ProcessErrors, EngineDeathEndsTheServerAfterTheNextMessage) {
    rapidjson::Document doc;
    endEngineSoon(server, "crash");
    // After the crash the server sends deathHint and then exitDone. Only after these does it
    // handle the next message.
    ASSERT_TRUE(server.readMethod("deathHint", doc));
    ASSERT_TRUE(server.readMethod("exitDone", doc));
    // Gives the server's state time to follow the engine's end before the last message is sent.
    usleep(100000);
    server.send(request("isQueueEmpty", "", 4));
    ASSERT_TRUE(server.readReply(4, doc));
    // That message is a valid request, so the server ends with 0 instead of the end-of-input
    // status.
    EXPECT_EQ(server.waitExit(), 0) << "the status of the last message";
}

TEST_F(ProcessErrors, CloseAfterExitRequestEndsWithEndOfInput) {
    server.send(request("exec", "\"wait(0.5)\""));
    server.send(request("exit"));
    // The input closes while the wait still runs, so the end of input decides the status: 252.
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252);
}

TEST_F(ProcessErrors, GarbageAndInvalidTextNeverStopTheServer) {
    // The cases cover bytes that are not JSON, invalid UTF-8 in a method and in params, a lone
    // surrogate escape, a message with both result and error, and a number beyond the double
    // range.
    const std::string garbage[] = {
        "\x01\x02\xff garbage {]]]}",
        "{\"jsonrpc\": \"2.0\", \"method\": \"\xff\xfe\xc3\", \"id\": 4}",
        "{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": \"\xc3\x28 \xed\xa0\x80\"}",
        "{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": \"\\ud800\"}",
        "{{{{{{{{{{}}}}}}}}}}",
        "{\"jsonrpc\": \"2.0\", \"result\": 1, \"error\": 2}",
        "{\"jsonrpc\": \"2.0\", \"method\": \"history\", \"params\": 1e400, \"id\": 5}",
    };
    // Each garbage message is followed by its own liveness check, with ids 101, 102 and onwards.
    int id = 100;
    for (const std::string &g : garbage) {
        server.send(g);
        expectAlive(server, ++id);
    }
}

// The 3 MiB value makes every message here several megabytes long. Each one must still get a
// single whole reply.
TEST_F(ProcessErrors, HugeMessagesAreHandledWhole) {
    std::string big(3 * 1024 * 1024, 'a');
    EXPECT_EQ(
        replyTo("{\"jsonrpc\": \"2.0\", \"method\": \"setPrefs\", \"params\": [{\"name\": \"BIG\", "
                "\"value\": \"" +
                    big + "\"}], \"id\": 1}",
                1, 30000),
        resultReplyText("1", 1));
    // The unknown member "data" carries the big string. The reply still names only the unknown
    // method.
    EXPECT_EQ(
        replyTo("{\"jsonrpc\": \"2.0\", \"method\": \"x\", \"data\": \"" + big + "\", \"id\": 2}",
                2, 30000),
        errorReplyText(-32601, "Unknown method.", "\"x\"", "2"));
    rapidjson::Document doc;
    // A comma is missing before "x". The prefix {"broken": " is 12 bytes, then come big and its
    // closing quote, then a blank. So "x" starts at big.size() + 14, which is 3145742.
    server.send("{\"broken\": \"" + big + "\" \"x\"}");
    ASSERT_TRUE(server.readReply(-1, doc, nullptr, 30000));
    EXPECT_EQ(doc["error"]["code"].GetInt(), -32700);
    EXPECT_EQ(doc["error"]["data"].GetInt(), static_cast<int>(big.size()) + 14);
    expectAlive(server, 3);
}

TEST_F(ProcessErrors, DeepNestingIsParsedWithoutRecursion) {
    // 100000 levels would overflow a recursive parser's stack, so a reply at all shows the parse
    // is not recursive.
    const size_t depth = 100000;
    rapidjson::Document doc;
    server.send("{\"jsonrpc\": \"2.0\", \"method\": \"isQueueEmpty\", \"params\": " +
                std::string(depth, '[') + std::string(depth, ']') + ", \"id\": 1}");
    ASSERT_TRUE(server.readReply(1, doc, nullptr, 30000));
    std::string objects;
    for (size_t i = 0; i < depth; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    EXPECT_EQ(replyTo("{\"jsonrpc\": \"2.0\", \"method\": \"breakpoint\", \"params\": " + objects +
                          ", \"id\": 2}",
                      2, 30000),
              resultReplyText("true", 2));
    // Unclosed arrays inside a closed object: a parse error, not a crash.
    server.send("{\"a\": " + std::string(depth, '[') + "}");
    // The error reply has id null, which readReply reads as -1.
    ASSERT_TRUE(server.readReply(-1, doc, nullptr, 30000));
    EXPECT_EQ(doc["error"]["code"].GetInt(), -32700);
    expectAlive(server, 3);
}

// Each member of every request with each JSON type: the server answers or
// stays silent, and goes on serving.
TEST_F(ProcessErrors, AnyJsonTypeInAnyMember) {
    // Every value is sent to every method in four shapes. These are as a whole params value, as
    // one member, inside a setPrefs-like array, and as every member at once.
    const std::string values[] = {"null", "true",     "false", "0",          "-7", "2.5",
                                  "1e3",  "\"text\"", "[]",    "[1, \"a\"]", "{}", "{\"x\": 1}"};
    const std::string methods[] = {"exec",     "setTTYSize", "history", "getVar",      "setPrefs",
                                   "getPrefs", "breakpoint", "abort",   "isQueueEmpty"};
    const std::string members[] = {"string", "flags", "lines", "columns",   "name",
                                   "value",  "file",  "line",  "condition", "once",
                                   "after",  "set",   "clear", "enable",    "disable"};
    // Each value uses four ids.
    int id = 1000;
    for (const std::string &method : methods) {
        for (const std::string &v : values) {
            server.send(request(method, v, ++id));
            // The member changes from request to request. On the first pass id is 1001, so 1001 %
            // 15 = 11 gives "set". On the next pass id is 1005, which gives "string".
            const std::string &member = members[id % 15];
            server.send(request(method, "{\"" + member + "\": " + v + "}", ++id));
            server.send(
                request(method, "[{\"name\": " + v + ", \"value\": " + v + "}, " + v + "]", ++id));
            std::string params = "{";
            for (const std::string &m : members)
                params += "\"" + m + "\": " + v + ", ";
            // "set" is written a second time as the last member, so the object needs no trailing
            // comma.
            params += "\"set\": false}";
            server.send(request(method, params, ++id));
        }
        // One check for each method, after its 48 requests, shows the server still serves.
        expectAlive(server, ++id);
    }
    // The four elements are a name that is not a string, a missing value, a number, and one valid
    // entry. So the count is 1.
    EXPECT_EQ(
        replyTo(
            "{\"jsonrpc\": \"2.0\", \"method\": \"setPrefs\", \"params\": [{\"name\": 1, "
            "\"value\": \"v\"}, {\"name\": \"N\"}, 7, {\"name\": \"OK_PREF\", \"value\": \"\"}], "
            "\"id\": 5}",
            5),
        resultReplyText("1", 5))
        << "only the element with string name and value counts";
}

// Each case is a server's whole life, so each starts one of its own.
TEST(ProcessEndings, EndOfInputBetweenAndWithinMessages) {
    // The four tails are no bytes, a message cut in the middle, text with no brace, and a lone
    // closing brace. Every one of them must end with the end-of-input status.
    for (const std::string &tail : {std::string(""), std::string("{\"jsonrpc\": \"2.0\", \"meth"),
                                    std::string("no brace at all"), std::string("}")}) {
        ServerProcess server;
        ASSERT_TRUE(server.start());
        // Shows the server is serving before the tail is sent, so the exit status comes from the
        // tail and the close.
        expectAlive(server, 1);
        server.send(tail);
        server.closeInput();
        EXPECT_EQ(server.waitExit(), 252) << tail;
    }
}

TEST(ProcessEndings, StatusOfTheLastMessageOnceTheEngineHasEnded) {
    struct Case {
        std::string last;
        int status;
    };
    const Case cases[] = {
        {"{\"jsonrpc\": \"2.0\", \"method\": \"abort\"}", 0},
        {"{\"x\"}", 255},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"nope\"}", 255},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"exec\"}", 255},
    };
    for (const Case &c : cases) {
        ServerProcess server;
        ASSERT_TRUE(server.start());
        rapidjson::Document doc;
        endEngineSoon(server, "exit");
        ASSERT_TRUE(server.readMethod("serverExit", doc)) << "the engine reports its end";
        usleep(100000);  // the state follows the notification
        server.send(c.last);
        EXPECT_EQ(server.waitExit(), c.status) << c.last;
    }
}

}  // namespace

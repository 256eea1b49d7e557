// zel_machine over pipes: error replies byte for byte, exit statuses, and
// bad input that must never stop the server.
#include <gtest/gtest.h>

#include <string>

#include "process_helpers.h"

namespace {

const char kMissing[] = "The \\\"jsonrpc\\\" key is missing.";
const char kWrong[] = "The \\\"jsonrpc\\\" key must equal the string \\\"2.0\\\".";
const char kMethod[] = "The \\\"method\\\" key must be a string.";
const char kNeither[] = "The JSON needs either the \\\"method\\\" or \\\"result\\\" key.";
const char kId[] = "The \\\"id\\\" is not an integer.";

// The server answers isQueueEmpty with this id: it is still serving.
void expectAlive(ServerProcess &server, int id) {
    rapidjson::Document doc;
    ASSERT_TRUE(server.send(request("isQueueEmpty", "", id)));
    ASSERT_TRUE(server.readReply(id, doc, nullptr, 20000)) << "no reply to isQueueEmpty " << id;
    EXPECT_TRUE(doc["result"].IsBool());
}

// The engine ends through this command a little after the message that
// queues it has been handled, so the server reads one more message.
void endEngineSoon(ServerProcess &server, const std::string &command) {
    server.send(request("exec", "\"wait(0.5)\""));
    server.send(request("exec", "\"" + command + "\""));
}

// Sends bytes and expects the next reply with id null to be exactly text.
void expectNullIdReply(ServerProcess &server, const std::string &bytes, const std::string &text) {
    rapidjson::Document doc;
    std::string reply;
    ASSERT_TRUE(server.send(bytes));
    ASSERT_TRUE(server.readReply(-1, doc, &reply)) << bytes;
    EXPECT_EQ(reply, text) << bytes;
}

TEST(ProcessErrors, ErrorRepliesByteForByte) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    expectNullIdReply(server, "{\"a\":}", errorReplyText(-32700, "Invalid value.", "5", "null"));
    // The line end after the previous brace is the first byte of this message.
    expectNullIdReply(server, "\n{\"a\":}", errorReplyText(-32700, "Invalid value.", "6", "null"));
    expectNullIdReply(server, "xy{}", errorReplyText(-32700, "Invalid value.", "0", "null"));
    expectNullIdReply(
        server, "{\"a\":\"\\u00zz\"}",
        errorReplyText(-32700, "Incorrect hex digit after \\\\u escape in string.", "6", "null"));
    expectNullIdReply(server, "{}", envelopeReplyText({kMissing, kNeither}, "null"));
    expectNullIdReply(server, "{\"jsonrpc\": 2, \"method\": [], \"id\": 1.5}",
                      envelopeReplyText({kWrong, kMethod, kId}, "null"));
    std::string reply;
    rapidjson::Document doc;
    server.send(request("foo", "", 3));
    ASSERT_TRUE(server.readReply(3, doc, &reply));
    EXPECT_EQ(reply, errorReplyText(-32601, "Unknown method.", "\"foo\"", "3"));
    expectNullIdReply(server, request("Exec"),
                      errorReplyText(-32601, "Unknown method.", "\"Exec\"", "null"));
    expectNullIdReply(server, request("a\\\"b\\\\c/"),
                      errorReplyText(-32601, "Unknown method.", "\"a\\\"b\\\\c\\/\"", "null"));
    server.send(request("getVar", "5", 12));
    ASSERT_TRUE(server.readReply(12, doc, &reply));
    EXPECT_EQ(reply, errorReplyText(-32602, "Invalid params.",
                                    "\"The \\\"params\\\" of getVar must be a string.\"", "12"));
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252);
}

TEST(ProcessErrors, NegativeLimitIdIsEchoed) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    rapidjson::Document doc;
    std::string reply;
    server.send("{\"jsonrpc\": \"1.0\", \"method\": \"x\", \"id\": -2147483648}");
    ASSERT_TRUE(server.readUntil([](const rapidjson::Document &d) { return d.HasMember("error"); },
                                 doc, &reply));
    EXPECT_EQ(reply, envelopeReplyText({kWrong}, "-2147483648"));
    server.send("{\"jsonrpc\": \"2.0\", \"method\": \"x\", \"id\": 2147483648}");
    ASSERT_TRUE(server.readReply(-1, doc, &reply));
    EXPECT_EQ(reply, envelopeReplyText({kId}, "null"));
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252);
}

TEST(ProcessErrors, RootCutShortByAZeroByteIsRefused) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    std::string bytes("5", 1);
    bytes += '\0';
    bytes += "{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": \"x = 1\"}";
    expectNullIdReply(server, bytes, envelopeReplyText({"The JSON must be an object."}, "null"));
    std::string array("[1]", 3);
    array += '\0';
    array += "{}";
    expectNullIdReply(server, array, envelopeReplyText({"The JSON must be an object."}, "null"));
    expectAlive(server, 1);
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252);
}

TEST(ProcessErrors, EndOfInputBetweenAndWithinMessages) {
    for (const std::string &tail : {std::string(""), std::string("{\"jsonrpc\": \"2.0\", \"meth"),
                                    std::string("no brace at all"), std::string("}")}) {
        ServerProcess server;
        ASSERT_TRUE(server.start());
        expectAlive(server, 1);
        server.send(tail);
        server.closeInput();
        EXPECT_EQ(server.waitExit(), 252) << tail;
    }
}

TEST(ProcessErrors, StatusOfTheLastMessageOnceTheEngineHasEnded) {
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

TEST(ProcessErrors, EngineDeathEndsTheServerAfterTheNextMessage) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    rapidjson::Document doc;
    endEngineSoon(server, "crash");
    ASSERT_TRUE(server.readMethod("deathHint", doc));
    ASSERT_TRUE(server.readMethod("exitDone", doc));
    usleep(100000);
    server.send(request("isQueueEmpty", "", 4));
    ASSERT_TRUE(server.readReply(4, doc));
    EXPECT_EQ(server.waitExit(), 0) << "the status of the last message";
}

TEST(ProcessErrors, CloseAfterExitRequestEndsWithEndOfInput) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    server.send(request("exec", "\"wait(0.5)\""));
    server.send(request("exit"));
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252);
}

TEST(ProcessErrors, GarbageAndInvalidTextNeverStopTheServer) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    rapidjson::Document doc;
    const std::string garbage[] = {
        "\x01\x02\xff garbage {]]]}",
        "{\"jsonrpc\": \"2.0\", \"method\": \"\xff\xfe\xc3\", \"id\": 4}",
        "{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": \"\xc3\x28 \xed\xa0\x80\"}",
        "{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": \"\\ud800\"}",
        "{{{{{{{{{{}}}}}}}}}}",
        "{\"jsonrpc\": \"2.0\", \"result\": 1, \"error\": 2}",
        "{\"jsonrpc\": \"2.0\", \"method\": \"history\", \"params\": 1e400, \"id\": 5}",
    };
    int id = 100;
    for (const std::string &g : garbage) {
        server.send(g);
        expectAlive(server, ++id);
    }
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252);
}

TEST(ProcessErrors, HugeMessagesAreHandledWhole) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    std::string big(3 * 1024 * 1024, 'a');
    server.send(
        "{\"jsonrpc\": \"2.0\", \"method\": \"setPrefs\", \"params\": [{\"name\": \"BIG\", \"value\": \"" +
        big + "\"}], \"id\": 1}");
    rapidjson::Document doc;
    std::string reply;
    ASSERT_TRUE(server.readReply(1, doc, &reply, 30000));
    EXPECT_EQ(reply, resultReplyText("1", 1));
    server.send("{\"jsonrpc\": \"2.0\", \"method\": \"x\", \"data\": \"" + big + "\", \"id\": 2}");
    ASSERT_TRUE(server.readReply(2, doc, &reply, 30000));
    EXPECT_EQ(reply, errorReplyText(-32601, "Unknown method.", "\"x\"", "2"));
    server.send("{\"broken\": \"" + big + "\" \"x\"}");
    ASSERT_TRUE(server.readReply(-1, doc, &reply, 30000));
    EXPECT_EQ(doc["error"]["code"].GetInt(), -32700);
    EXPECT_EQ(doc["error"]["data"].GetInt(), static_cast<int>(big.size()) + 14);
    expectAlive(server, 3);
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252);
}

TEST(ProcessErrors, DeepNestingIsParsedWithoutRecursion) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    const size_t depth = 100000;
    rapidjson::Document doc;
    std::string reply;
    server.send("{\"jsonrpc\": \"2.0\", \"method\": \"isQueueEmpty\", \"params\": " +
                std::string(depth, '[') + std::string(depth, ']') + ", \"id\": 1}");
    ASSERT_TRUE(server.readReply(1, doc, &reply, 30000));
    std::string objects;
    for (size_t i = 0; i < depth; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    server.send("{\"jsonrpc\": \"2.0\", \"method\": \"breakpoint\", \"params\": " + objects +
                ", \"id\": 2}");
    ASSERT_TRUE(server.readReply(2, doc, &reply, 30000));
    EXPECT_EQ(reply, resultReplyText("true", 2));
    // Unclosed arrays inside a closed object: a parse error, not a crash.
    server.send("{\"a\": " + std::string(depth, '[') + "}");
    ASSERT_TRUE(server.readReply(-1, doc, &reply, 30000));
    EXPECT_EQ(doc["error"]["code"].GetInt(), -32700);
    expectAlive(server, 3);
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252);
}

// Each member of every request with each JSON type: the server answers or
// stays silent, and goes on serving.
TEST(ProcessErrors, AnyJsonTypeInAnyMember) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    const std::string values[] = {"null", "true",     "false", "0",          "-7", "2.5",
                                  "1e3",  "\"text\"", "[]",    "[1, \"a\"]", "{}", "{\"x\": 1}"};
    const std::string methods[] = {"exec",     "setTTYSize", "history", "getVar",      "setPrefs",
                                   "getPrefs", "breakpoint", "abort",   "isQueueEmpty"};
    const std::string members[] = {"string", "flags", "lines", "columns",   "name",
                                   "value",  "file",  "line",  "condition", "once",
                                   "after",  "set",   "clear", "enable",    "disable"};
    int id = 1000;
    for (const std::string &method : methods) {
        for (const std::string &v : values) {
            server.send(request(method, v, ++id));
            const std::string &member = members[id % 15];
            server.send(request(method, "{\"" + member + "\": " + v + "}", ++id));
            server.send(
                request(method, "[{\"name\": " + v + ", \"value\": " + v + "}, " + v + "]", ++id));
            std::string params = "{";
            for (const std::string &m : members)
                params += "\"" + m + "\": " + v + ", ";
            params += "\"set\": false}";
            server.send(request(method, params, ++id));
        }
        expectAlive(server, ++id);
    }
    server.send(
        "{\"jsonrpc\": \"2.0\", \"method\": \"setPrefs\", \"params\": [{\"name\": 1, \"value\": \"v\"}, "
        "{\"name\": \"N\"}, 7, {\"name\": \"OK_PREF\", \"value\": \"\"}], \"id\": 5}");
    rapidjson::Document doc;
    std::string reply;
    ASSERT_TRUE(server.readReply(5, doc, &reply));
    EXPECT_EQ(reply, resultReplyText("1", 5))
        << "only the element with string name and value counts";
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252);
}

}  // namespace

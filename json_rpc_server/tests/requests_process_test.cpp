// The engine's requests for input and confirmation reach the client of
// zel_machine, wait for its replies, and hand the answers to the engine.
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "process_helpers.h"

namespace {

class RequestProcess : public ClientTest {
protected:
    // Sends the line and waits for the server request of that method; its
    // id is returned (-1 when it did not come) and the request is in doc.
    int raise(const std::string &line, const std::string &method, rapidjson::Document &doc) {
        client.clearLog();
        client.exec(line);
        if (!client.collectUntil(method, doc))
            return -1;
        return doc["id"].IsInt() ? doc["id"].GetInt() : -1;
    }
    // Answers request id and waits for the command to finish.
    void answerAndFinish(int id, const std::string &resultJson) {
        client.answer(id, resultJson);
        rapidjson::Document doc;
        ASSERT_TRUE(client.collectUntil("commandFinished", doc));
    }
};

// The -32601 reply for a response that matches no request, with this id.
void expectNoMatch(EngineClient &client, int id) {
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectReply(id, doc));
    EXPECT_EQ(doc["error"]["code"].GetInt(), -32601);
    EXPECT_STREQ(doc["error"]["message"].GetString(), "Response does not match any requests.");
    EXPECT_STREQ(doc["error"]["data"].GetString(), "");
}

TEST_F(RequestProcess, LinesReachTheVariable) {
    struct Case {
        const char *line;
        const char *method;
        const char *prompt;
        std::string answer;
        std::string seen;
    } cases[] = {
        {"x = input('name? ')", "readIOLine", "name? ", "\"Bob \\\"the\\\" builder\"",
         "Bob \"the\" builder"},
        {"x = input_program('more> ')", "readProgramLine", "more> ", "\"y = 2\"", "y = 2"},
        {"x = input('')", "readIOLine", "", "\"\"", ""},
    };
    int expectedId = 1;  // ids count from the first request of the run
    for (const Case &c : cases) {
        rapidjson::Document req;
        const int id = raise(c.line, c.method, req);
        ASSERT_EQ(id, expectedId++) << c.line;
        EXPECT_STREQ(req["params"]["prompt"].GetString(), c.prompt);
        EXPECT_GT(req["params"]["size"].GetInt(), 1);
        answerAndFinish(id, c.answer);
        EXPECT_EQ(client.printed("x"), c.seen) << c.line;
    }
}

TEST_F(RequestProcess, LongLinesAreCutToTheEngineBuffer) {
    rapidjson::Document req;
    const int id = raise("x = input('long? ')", "readIOLine", req);
    ASSERT_GT(id, 0);
    const int size = req["params"]["size"].GetInt();
    answerAndFinish(id, "\"" + std::string(static_cast<size_t>(size) + 50, 'w') + "\"");
    EXPECT_EQ(client.printed("x"), std::string(static_cast<size_t>(size) - 1, 'w'));
}

TEST_F(RequestProcess, KeyboardAnswers) {
    struct Case {
        std::string line;
        bool wait;
        std::string answer;
        std::string seen;
    } cases[] = {
        {"x = key(1)", true, "\"k\"", "k"},
        {"x = key(0)", false, "\"\"", ""},  // an empty answer ends the wait
        {"x = key(1)", true, "17", ""},     // not a text: no key
        {"x = key(1)", true, "\"" + std::string(200, 'z') + "\"", std::string(127, 'z')},
    };
    for (const Case &c : cases) {
        rapidjson::Document req;
        const int id = raise(c.line, "getKeyboard", req);
        ASSERT_GT(id, 0) << c.line;
        EXPECT_EQ(req["params"]["wait"].GetBool(), c.wait);
        EXPECT_TRUE(req["params"]["type"].IsInt());
        answerAndFinish(id, c.answer);
        EXPECT_EQ(client.printed("x"), c.seen) << c.answer;
    }
}

TEST_F(RequestProcess, NotifyAnswersReachTheEngine) {
    struct Case {
        std::string answer;
        std::string seen;
    } cases[] = {
        {"42", "42"},       {"-5", "-5"},
        {"-9876", "-9876"},  // the same number as "no reply yet", still an answer
        {"\"7\"", "0"},      // not an integer: 0
        {"7.5", "0"},
    };
    for (const Case &c : cases) {
        rapidjson::Document req;
        const int id = raise("x = ask('my id', 1.5, 'two')", "zelNotify", req);
        ASSERT_GT(id, 0);
        EXPECT_STREQ(req["params"]["id"].GetString(), "my id");
        EXPECT_STREQ(req["params"]["param1"].GetString(), "1.5");
        EXPECT_STREQ(req["params"]["param2"].GetString(), "two");
        answerAndFinish(id, c.answer);
        EXPECT_EQ(client.printed("x"), c.seen) << c.answer;
    }
}

TEST_F(RequestProcess, ResetNeedsConfirmation) {
    ASSERT_TRUE(client.run("kept = 1"));
    rapidjson::Document req;
    int id = raise("reset", "resetSessionConfirm", req);
    ASSERT_GT(id, 0);
    EXPECT_FALSE(req.HasMember("params"));
    answerAndFinish(id, "false");
    EXPECT_EQ(client.countLogged("resetSessionDone"), 0);
    EXPECT_EQ(client.printed("kept"), "1");

    id = raise("reset", "resetSessionConfirm", req);
    ASSERT_GT(id, 0);
    answerAndFinish(id, "true");
    EXPECT_EQ(client.countLogged("resetSessionDone"), 1);
    client.clearLog();
    ASSERT_TRUE(client.run("print(kept)"));
    EXPECT_EQ(client.countLogged("runtimeError"), 1);  // the variable is gone
}

TEST_F(RequestProcess, RaiseWindowIsConfirmed) {
    for (const char *answer : {"true", "false", "\"true\""}) {
        rapidjson::Document req;
        const int id = raise("raise_window", "setForegroundWindowConfirm", req);
        ASSERT_GT(id, 0);
        EXPECT_FALSE(req.HasMember("params"));
        answerAndFinish(id, answer);
    }
}

TEST_F(RequestProcess, IdsCountAcrossMethods) {
    rapidjson::Document req;
    const char *lines[][2] = {
        {"raise_window", "setForegroundWindowConfirm"},
        {"x = key(1)", "getKeyboard"},
        {"x = ask('n', 1, 2)", "zelNotify"},
        {"x = input('?')", "readIOLine"},
    };
    int expected = 1;
    for (const auto &l : lines) {
        const int id = raise(l[0], l[1], req);
        EXPECT_EQ(id, expected++) << l[1];
        answerAndFinish(id, std::string(l[1]) == "setForegroundWindowConfirm" ? "true" : "\"1\"");
    }
}

TEST_F(RequestProcess, UnmatchedRepliesAreRefused) {
    client.answer(1, "\"early\"");  // nothing outstanding
    expectNoMatch(client, 1);

    rapidjson::Document req;
    const int id = raise("x = input('?')", "readIOLine", req);
    ASSERT_GT(id, 0);
    client.answer(id + 1, "\"wrong\"");
    expectNoMatch(client, id + 1);
    client.answer(id, "\"right\"");  // the right id after a wrong one still ends the wait
    client.answer(id, "\"again\"");  // a second reply
    expectNoMatch(client, id);
    // The engine may finish before the refusal of the second reply is out.
    rapidjson::Document doc;
    ASSERT_TRUE(client.logged("commandFinished", doc) ||
                client.collectUntil("commandFinished", doc));
    EXPECT_EQ(client.printed("x"), "right");
}

TEST_F(RequestProcess, AbortWhileWaitingEndsTheCommandOnceAnswered) {
    rapidjson::Document req;
    const int id = raise("x = input('?')", "readIOLine", req);
    ASSERT_GT(id, 0);
    server.send(request("abort"));
    client.answer(id, "\"late\"");
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectUntil("commandFinished", doc));
    bool aborted = false;
    for (const std::string &text : client.log())
        aborted = aborted || text.find("aborted") != std::string::npos;
    EXPECT_TRUE(aborted);
    // The session goes on.
    EXPECT_EQ(client.printed("'next'"), "next");
}

TEST_F(RequestProcess, RepliesInterleaveWithOtherRequests) {
    rapidjson::Document req;
    const int id = raise("x = input('?')", "readIOLine", req);
    ASSERT_GT(id, 0);
    // The main thread goes on serving while the engine waits.
    server.send(request("isQueueEmpty", "", 900));
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectReply(900, doc));
    EXPECT_TRUE(doc["result"].IsBool());
    answerAndFinish(id, "\"done\"");
    EXPECT_EQ(client.printed("x"), "done");
}

// A request the client never answers does not hold the process: the end
// of input ends it with its status while the engine still waits.
TEST_F(RequestProcess, EndOfInputEndsAnUnansweredRequest) {
    rapidjson::Document req;
    ASSERT_GT(raise("x = input('?')", "readIOLine", req), 0);
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252);
}

// So does a reader that has gone: the next reply cannot be written.
TEST_F(RequestProcess, GoneReaderEndsAnUnansweredRequest) {
    rapidjson::Document req;
    ASSERT_GT(raise("x = key(1)", "getKeyboard", req), 0);
    server.closeOutput();
    server.send(request("isQueueEmpty", "", 5));
    EXPECT_EQ(server.waitExit(), 253);
}

}  // namespace

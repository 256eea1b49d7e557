// zel_machine over pipes with what real editor clients do: queries while
// the engine changes the variable, error answers to the server's requests,
// text that is not plain ASCII, stray bytes, streams handed down
// non-blocking, and a reader that goes away.  Every message the server
// writes must be strict JSON in valid UTF-8, on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>

#include "process_helpers.h"
#include "temp_dir.h"

namespace {

// Parses text as strict JSON that must also be valid UTF-8.
bool parseStrict(const std::string &text, rapidjson::Document &doc) {
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    return !doc.HasParseError() && doc.IsObject();
}

// Every message logged so far is strict JSON in valid UTF-8.
void expectAllStrict(const std::vector<std::string> &messages) {
    for (const std::string &m : messages) {
        rapidjson::Document doc;
        EXPECT_TRUE(parseStrict(m, doc)) << "not strict UTF-8 JSON:\n" << m;
    }
}

// The "s" texts of every logged "tout", joined.
std::string toutText(const std::vector<std::string> &messages) {
    std::string text;
    for (const std::string &m : messages) {
        rapidjson::Document doc;
        if (parseStrict(m, doc) && methodOf(doc) == "tout")
            text += doc["params"]["s"].GetString();
    }
    return text;
}

// Sends the exit request behind a short wait, so that the engine ends
// after the server has handled the request and gone back to reading: the
// next message is then the one read after the end.  (Had the engine ended
// while the request was handled, the server would end without reading on.)
void endEngineAfterThisMessage(EngineClient &client) {
    client.exec("wait(0.5)");
    client.server().send(request("exit"));
}

const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

class ProcessClients : public ClientTest {
protected:
    void TearDown() override {
        ClientTest::TearDown();
        expectAllStrict(client.log());
    }
};

// getVar every half millisecond while a program deletes and replaces the
// variable: each reply describes one value (its type and its description
// agree), and no reply is lost.  Run under the sanitizers, this is where a
// query reading a freed variable shows.
TEST_F(ProcessClients, GetVarDuringChurnDescribesOneValue) {
    TempDir dir;
    std::string program;
    for (int i = 0; i < 400; ++i)
        program += "x = ints(50)\nx = 'churnvalue'\ndelete(x)\nx = {a: 1}\nx = list(1, 2)\n";
    const std::string file = dir.write("churn.zel", program);
    // The program runs again and again for about two seconds (longer under
    // a sanitizer, where each run is slower), two runs queued at a time.
    const std::string run = "run('" + file + "')";
    int queued = 2;
    client.exec(run);
    client.exec(run);
    int sent = 0;
    int finished = 0;
    std::vector<std::string> replies;
    const auto start = std::chrono::steady_clock::now();
    while (finished < queued) {
        server.send(request("getVar", "\"x\"", ++sent));
        std::string text;
        while (server.readMessage(text, 1)) {
            rapidjson::Document doc;
            ASSERT_TRUE(parseStrict(text, doc)) << text;
            ASSERT_NE(methodOf(doc), "runtimeError") << text;
            if (methodOf(doc) == "commandFinished")
                ++finished;
            else if (doc.HasMember("result"))
                replies.push_back(text);
        }
        if (queued - finished < 2 &&
            std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
            client.exec(run);
            ++queued;
        }
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::string text;
    while (static_cast<int>(replies.size()) < sent && server.readMessage(text, 10000)) {
        rapidjson::Document doc;
        if (parseStrict(text, doc) && doc.HasMember("result"))
            replies.push_back(text);
    }
    ASSERT_EQ(static_cast<int>(replies.size()), sent);
    int strings = 0;
    for (const std::string &reply : replies) {
        rapidjson::Document doc;
        ASSERT_TRUE(parseStrict(reply, doc));
        const int type = doc["result"]["type"].GetInt();
        const std::string value = doc["result"]["value"].GetString();
        const bool describesString = value.find("churnvalue") != std::string::npos;
        EXPECT_EQ(type == 7, describesString) << reply;
        strings += type == 7 ? 1 : 0;
    }
    EXPECT_GT(sent, 100);
    EXPECT_GT(strings, 0);
}

// A client library that has no handler for a server request answers it
// with an error.  The request ends as an empty answer would end it, nothing
// is written back, and the session goes on.
TEST_F(ProcessClients, ErrorAnswerEndsTheOutstandingRequest) {
    struct Case {
        const char *line;
        const char *method;
        const char *seen;  // print(x) afterwards; nullptr: not looked at
    } cases[] = {
        {"x = input('p? ')", "readIOLine", ""},
        {"x = input_program('more> ')", "readProgramLine", ""},
        {"x = key(1)", "getKeyboard", ""},
        {"x = ask('id', 1, 2)", "zelNotify", "0"},
        {"raise_window", "setForegroundWindowConfirm", nullptr},
        {"reset", "resetSessionConfirm", nullptr},
    };
    int probe = 100;
    for (const Case &c : cases) {
        client.clearLog();
        client.exec(c.line);
        rapidjson::Document req;
        ASSERT_TRUE(client.collectUntil(c.method, req)) << c.line;
        const int id = req["id"].GetInt();
        server.send("{\"jsonrpc\": \"2.0\", \"id\": " + std::to_string(id) +
                    ", \"error\": {\"code\": -32601, \"message\": \"Method not found\"}}");
        rapidjson::Document doc;
        ASSERT_TRUE(client.collectUntil("commandFinished", doc)) << c.line;
        server.send(request("isQueueEmpty", "", ++probe));
        ASSERT_TRUE(client.collectReply(probe, doc)) << c.line;
        for (const std::string &m : client.log()) {
            ASSERT_TRUE(parseStrict(m, doc));
            EXPECT_FALSE(doc.HasMember("error")) << c.line << " was answered:\n" << m;
        }
        if (c.seen != nullptr) {
            EXPECT_EQ(client.printed("x"), c.seen) << c.line;
        }
    }
    EXPECT_EQ(client.printed("'still here'"), "still here");
}

TEST_F(ProcessClients, ErrorAnswerToNoRequestIsStillRefused) {
    server.send("{\"jsonrpc\": \"2.0\", \"id\": 77, \"error\": {\"code\": 1}}");
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectReply(77, doc));
    EXPECT_EQ(doc["error"]["code"].GetInt(), -32600);
}

// Engine text reaches the client byte for byte: a backslash that starts
// \uXXXX is text like any other.
TEST_F(ProcessClients, BackslashesOfEngineTextSurviveDecoding) {
    EXPECT_EQ(client.printed("'C:\\users\\u0041dmin'"), "C:\\users\\u0041dmin");
    EXPECT_EQ(client.printed("'\\ud800 \\\\'"), "\\ud800 \\\\");
}

// Text that is not UTF-8, from the engine or from the client, leaves as
// U+FFFD; a lone surrogate escape of the client as well.
TEST_F(ProcessClients, TextThatIsNotUtf8LeavesAsReplacementCharacters) {
    TempDir dir;
    const std::string file = dir.write("latin1.zel", "print('caf\xe9')\n");
    client.clearLog();
    ASSERT_TRUE(client.run("run('" + file + "')"));
    EXPECT_EQ(toutText(client.log()), "caf" + kReplacement);

    struct Case {
        std::string method;  // as sent inside the quotes
        std::string data;    // decoded "data" of the -32601 reply
    } cases[] = {
        {"a\xff"
         "b",
         "a" + kReplacement + "b"},
        {"a\\udc00b", "a" + kReplacement + "b"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
    };
    int id = 0;
    for (const Case &c : cases) {
        server.send("{\"jsonrpc\": \"2.0\", \"method\": \"" + c.method +
                    "\", \"id\": " + std::to_string(++id) + "}");
        rapidjson::Document doc;
        ASSERT_TRUE(client.collectReply(id, doc)) << c.method;
        EXPECT_EQ(doc["error"]["code"].GetInt(), -32601);
        EXPECT_EQ(std::string(doc["error"]["data"].GetString()), c.data);
    }
}

// Cuts at byte limits fall between characters: a variable's name and
// description, a key and a line handed to the engine.
TEST_F(ProcessClients, CutsNeverSplitACharacter) {
    const std::string e = "\xc3\xa9";  // two bytes
    std::string longValue;
    for (int i = 0; i < 200; ++i)
        longValue += e;
    ASSERT_TRUE(client.run("v = '" + longValue + "'"));
    std::string longName;
    for (int i = 0; i < 600; ++i)
        longName += e;
    for (const std::string &name : {std::string("v"), "a" + longName}) {
        server.send(request("getVar", jsonString(name), 1));
        rapidjson::Document doc;
        ASSERT_TRUE(client.collectReply(1, doc));
        const std::string shown = doc["result"]["name"].GetString();
        EXPECT_LE(shown.size(), 1023u);
        EXPECT_EQ(shown, name.substr(0, shown.size()));
        EXPECT_GE(shown.size(), std::min<size_t>(name.size(), 1022u));
        const std::string value = doc["result"]["value"].GetString();
        EXPECT_LE(value.size(), 127u);
        EXPECT_EQ(value.find(kReplacement), std::string::npos) << value;
    }

    rapidjson::Document req;
    client.exec("k = key(1)");
    ASSERT_TRUE(client.collectUntil("getKeyboard", req));
    std::string key = "a";
    for (int i = 0; i < 100; ++i)
        key += e;
    client.answer(req["id"].GetInt(), jsonString(key));
    ASSERT_TRUE(client.collectUntil("commandFinished", req));
    EXPECT_EQ(client.printed("k"), key.substr(0, 127));  // 127 splits an é: 126 kept
}

// Input lines cut to the engine's buffer keep whole characters.
TEST_F(ProcessClients, LongInputLineIsCutBetweenCharacters) {
    rapidjson::Document req;
    client.exec("x = input('')");
    ASSERT_TRUE(client.collectUntil("readIOLine", req));
    const int size = req["params"]["size"].GetInt();
    std::string line = "a";
    while (static_cast<int>(line.size()) < size + 10)
        line += "\xe2\x82\xac";
    client.answer(req["id"].GetInt(), jsonString(line));
    ASSERT_TRUE(client.collectUntil("commandFinished", req));
    const std::string seen = client.printed("x");
    EXPECT_EQ(seen, line.substr(0, seen.size()));
    EXPECT_GE(static_cast<int>(seen.size()), size - 3);
    EXPECT_LE(static_cast<int>(seen.size()), size - 1);
}

// A "}" with no "{" open costs one parse error; the next message is
// answered as usual.
TEST_F(ProcessClients, StrayClosingBraceCostsOneErrorReply) {
    server.send("}" + request("isQueueEmpty", "", 1) + "\n}\n" + request("isQueueEmpty", "", 2));
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectReply(2, doc));
    int parseErrors = 0;
    int answered = 0;
    for (const std::string &m : client.log()) {
        ASSERT_TRUE(parseStrict(m, doc));
        if (doc.HasMember("error"))
            parseErrors += doc["error"]["code"].GetInt() == -32700 ? 1 : 100;
        if (doc.HasMember("result"))
            ++answered;
    }
    EXPECT_EQ(parseErrors, 2);
    EXPECT_EQ(answered, 2);
}

// The server reads one more message after the engine has ended; a query
// sent then is still answered before the process ends.
TEST_F(ProcessClients, QueryAfterTheEngineEndedIsAnswered) {
    endEngineAfterThisMessage(client);
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectUntil("serverExit", doc));
    server.send(request("getVar", "\"x\"", 5));
    ASSERT_TRUE(client.collectReply(5, doc));
    EXPECT_EQ(server.waitExit(), 0);
}

// Input that ends while a long "tout" is being written: the message leaves
// whole before the process ends.
TEST_F(ProcessClients, LongOutputLeavesWholeWhenInputEnds) {
    TempDir dir;
    const std::string big(1 << 20, 'a');
    const std::string file = dir.write("big.zel", "print('" + big + "')\n");
    client.exec("run('" + file + "')");
    // Nothing is read until the server's output pipe is full: the long
    // message is then being written and held up by its reader.
    const std::string pipePath = "/proc/" + std::to_string(server.pid()) + "/fd/1";
    const int pipeFd = open(pipePath.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pipeFd, 0);
    int queued = 0;
    for (int i = 0; i < 2000 && queued < 60000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(ioctl(pipeFd, FIONREAD, &queued), 0);
    }
    close(pipeFd);
    ASSERT_GE(queued, 60000);
    server.closeInput();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> rest;
    std::string text;
    while (server.readMessage(text, 10000))
        rest.push_back(text);
    EXPECT_EQ(server.unframed().find_first_not_of(" \n"), std::string::npos)
        << "output ends inside a message";
    expectAllStrict(rest);
    EXPECT_EQ(toutText(rest).substr(0, big.size()), big);
    EXPECT_EQ(server.waitExit(), 252);
}

// The server reads its messages ahead from a pipe, but consumes nothing
// after the closing brace of the last message it handles: the bytes after
// it stay in the pipe for whoever reads it next.
TEST_F(ProcessClients, NothingAfterTheLastMessageIsConsumed) {
    const std::string pipePath = "/proc/" + std::to_string(server.pid()) + "/fd/0";
    const int pipeFd = open(pipePath.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(pipeFd, 0);
    endEngineAfterThisMessage(client);
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectUntil("serverExit", doc));
    const std::string rest = "{\"jsonrpc\": \"2.0\", \"method\": \"abort\"}";
    server.send(request("isQueueEmpty", "", 3) + rest);
    ASSERT_TRUE(client.collectReply(3, doc));
    EXPECT_EQ(server.waitExit(), 0);
    int left = -1;
    EXPECT_EQ(ioctl(pipeFd, FIONREAD, &left), 0);
    EXPECT_EQ(left, static_cast<int>(rest.size()));
    close(pipeFd);
}

// The client closes its end of the server's stdout: the next write fails,
// and the server sends "exit" and ends with the read-error status instead
// of dying of SIGPIPE.
TEST_F(ProcessClients, VanishedReaderEndsTheServerWithAStatus) {
    server.closeOutput();
    client.exec("print('nobody reads this')");
    EXPECT_EQ(server.waitExit(), 253);
}

// The reader goes while the server waits for the next message: the
// engine's next write finds it gone, and that ends the wait although no
// input comes.
TEST_F(ProcessClients, ReaderGoneWhileWaitingForInputEndsTheWait) {
    client.exec("wait(0.4)");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.closeOutput();
    EXPECT_EQ(server.waitExit(), 253);
}

// An editor that hands its stdin down non-blocking: the first read finds
// no input yet and waits for it.
TEST(ProcessStreams, NonBlockingInputWaitsForInput) {
    EngineClient client;
    client.server().setChildSetup([] { fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK); });
    ASSERT_TRUE(client.startReady());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    client.server().send(request("isQueueEmpty", "", 1));
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectReply(1, doc));
    EXPECT_EQ(client.printed("1 + 1"), "2");
    client.server().closeInput();
    EXPECT_EQ(client.server().waitExit(), 252);
}

// A stdin that is not a pipe (here a file) is read one byte at a time,
// with the same messages and statuses.
TEST(ProcessStreams, FileInputIsServed) {
    TempDir dir;
    const std::string file = dir.write("input.json", " \n" + request("isQueueEmpty", "", 1) +
                                                         "}\n" + request("isQueueEmpty", "", 2));
    EngineClient client;
    client.server().setChildSetup([file] {
        const int fd = open(file.c_str(), O_RDONLY);
        dup2(fd, 0);
    });
    ASSERT_TRUE(client.startReady());
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectReply(1, doc));
    ASSERT_TRUE(client.server().readReply(-1, doc));
    EXPECT_EQ(doc["error"]["code"].GetInt(), -32700);
    ASSERT_TRUE(client.collectReply(2, doc));
    EXPECT_EQ(client.server().waitExit(), 252);
}

}  // namespace

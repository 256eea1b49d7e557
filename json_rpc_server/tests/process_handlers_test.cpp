// zel_machine over pipes: the handlers of the main thread, their engine
// calls and their replies.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "process_helpers.h"

namespace {

// A linear search. It is enough for the few history entries these tests read.
bool contains(const std::vector<std::string> &list, const std::string &item) {
    for (const std::string &s : list)
        if (s == item)
            return true;
    return false;
}

using ProcessHandlers = ServerTest;

TEST_F(ProcessHandlers, IsQueueEmptyReplies) {
    EXPECT_EQ(replyTo(request("isQueueEmpty", "", 7), 7), resultReplyText("true", 7));
    EXPECT_EQ(replyTo(request("isQueueEmpty"), 0), resultReplyText("true", 0))
        << "a request without id is answered with id 0";
    // A command waits behind a running one.
    server.send(request("exec", "\"wait(5)\""));
    // Queued behind the five-second wait, this command keeps the queue from being empty.
    server.send(request("exec", "\"q = 1\""));
    EXPECT_EQ(replyTo(request("isQueueEmpty", "", 8), 8), resultReplyText("false", 8));
    // Ends the running wait before the fixture closes the input in TearDown.
    server.send(request("abort"));
}

TEST_F(ProcessHandlers, ExecStringAndObjectForms) {
    server.send(request("exec", "\"a1 = 1\""));
    server.send(request("exec", "{\"string\": \"a2 = 2\"}"));
    server.send(
        request("exec", "{\"string\": \"a3 = 3\", \"flags\": 2}"));  // silent: not in the history
    server.send(
        request("exec", "{\"string\": \"a4 = 4\", \"flags\": \"2\"}"));  // flags of another type: 0
    // Waits for three entries, not four, because the silent command never enters the history.
    std::vector<std::string> history = waitForHistory(server, 3);
    rapidjson::Document doc;
    server.send(request("getVar", "\"a3\"", 1));
    ASSERT_TRUE(server.readReply(1, doc));
    EXPECT_EQ(doc["result"]["type"].GetInt(), 3) << "the silent command ran";
    history = waitForHistory(server, 3);
    EXPECT_TRUE(contains(history, "a1 = 1"));
    EXPECT_TRUE(contains(history, "a2 = 2"));
    EXPECT_FALSE(contains(history, "a3 = 3"));
    EXPECT_TRUE(contains(history, "a4 = 4"));
}

TEST_F(ProcessHandlers, ExecWithoutUsableParamsDoesNothing) {
    // Each case is a params value that is missing, of the wrong type, or an object without a
    // string "string" member.
    for (const std::string params :
         {"", "5", "null", "true", "[\"b = 1\"]", "{\"string\": 5}", "{}"})
        server.send(request("exec", params));
    // Once this marker is in the history, the earlier messages have been handled. The history then
    // holds only the marker.
    server.send(request("exec", "\"marker = 1\""));
    std::vector<std::string> history = waitForHistory(server, 1);
    EXPECT_EQ(history, std::vector<std::string>{"marker = 1"});
    // Nothing but the history replies was written for them.
    for (const std::string &m : server.skipped()) {
        rapidjson::Document doc;
        ASSERT_TRUE(parseMessage(m, doc));
        EXPECT_FALSE(doc.HasMember("error")) << m;
    }
}

TEST_F(ProcessHandlers, SetPrefsRepliesWithTheCountAndStoresEntries) {
    // setPrefs without params counts no entries, so it replies 0.
    EXPECT_EQ(replyTo(request("setPrefs", "", 1), 1), resultReplyText("0", 1));
    std::string many = "[";
    for (int i = 0; i < 1500; ++i)
        many += std::string(i ? ", " : "") + "{\"name\": \"P" + std::to_string(i) +
                "\", \"value\": \"v\"}";
    // Of the 1500 entries only the first 1024 count, P0 through P1023.
    EXPECT_EQ(replyTo(request("setPrefs", many + "]", 2), 2), resultReplyText("1024", 2));
    EXPECT_EQ(replyTo(request("setPrefs", "[{\"name\": \"EMPTY_PREF\", \"value\": \"\"}]"), 0),
              resultReplyText("1", 0));
    rapidjson::Document doc;
    server.send(request("getPrefs", "", 3));
    ASSERT_TRUE(server.readReply(3, doc));
    int p1023 = 0, p1024 = 0, empty = 0;
    for (const rapidjson::Value &e : doc["result"].GetArray()) {
        std::string name = e["name"].GetString();
        p1023 += name == "P1023";
        p1024 += name == "P1024";
        if (name == "EMPTY_PREF")
            empty += std::string(e["value"].GetString()).empty() ? 1 : 100;
    }
    EXPECT_EQ(p1023, 1);
    EXPECT_EQ(p1024, 0) << "elements after the 1024th are ignored";
    EXPECT_EQ(empty, 1);
}

TEST_F(ProcessHandlers, BreakpointReachesTheEngineAndReplies) {
    char dir[] = "/tmp/zel_machine_bpXXXXXX";
    // mkdtemp fills in the XXXXXX in dir itself, so dir names the directory that was made.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/prog.zel";
    std::ofstream(file) << "a = 1\nb = 2\nc = 3\n";
    rapidjson::Document doc;
    server.send(request(
        "breakpoint", "{\"file\": \"" + file + "\", \"line\": 2, \"set\": true, \"after\": 3}", 4));
    // The engine's showBreakpoint notification comes before the reply. reply(4) then reads the
    // reply.
    ASSERT_TRUE(server.readMethod("showBreakpoint", doc));
    EXPECT_EQ(std::string(doc["params"]["file"].GetString()), file);
    EXPECT_EQ(doc["params"]["line"].GetInt(), 2);
    EXPECT_EQ(doc["params"]["after"].GetInt(), 3);
    EXPECT_EQ(reply(4), resultReplyText("true", 4));
    // A breakpoint without params, or with a number as params, is still answered with true.
    EXPECT_EQ(replyTo(request("breakpoint", "", 5), 5), resultReplyText("true", 5));
    EXPECT_EQ(replyTo(request("breakpoint", "7"), 0), resultReplyText("true", 0));
    remove(file.c_str());
    rmdir(dir);
}

TEST_F(ProcessHandlers, AbortEndsAWaitEarly) {
    rapidjson::Document doc;
    server.send(request("exec", "\"wait(10)\""));
    // Waiting for commandStarted makes sure the abort arrives while the wait runs, not before it.
    ASSERT_TRUE(server.readMethod("commandStarted", doc));
    auto start = std::chrono::steady_clock::now();
    server.send(request("abort"));
    // The limit of 8 seconds is below the 10-second wait, so a finish in time means the abort
    // ended the wait.
    ASSERT_TRUE(server.readMethod("commandFinished", doc, nullptr, 8000))
        << "the wait was not ended";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

TEST_F(ProcessHandlers, SetTTYSizeWrapsOutput) {
    rapidjson::Document doc;
    // The terminal is 20 columns wide, so the printed list must be split over more than one tout
    // line.
    server.send(request("setTTYSize", "{\"lines\": 24, \"columns\": 20}"));
    server.send(request("exec", "\"print(ints(40))\""));
    ASSERT_TRUE(server.readMethod("commandFinished", doc));
    int lines = 0;
    for (const std::string &m : server.skipped()) {
        rapidjson::Document d;
        if (parseMessage(m, d) && d.HasMember("method") &&
            std::string(d["method"].GetString()) == "tout") {
            ++lines;
            EXPECT_LE(strlen(d["params"]["s"].GetString()), 20u) << m;
        }
    }
    EXPECT_GT(lines, 1);
}

TEST_F(ProcessHandlers, ExitRequestEndsTheEngineAndTheNextMessageEndsTheServer) {
    rapidjson::Document doc;
    server.send(request("exec", "\"wait(0.5)\""));  // the exit request waits behind it
    server.send(request("exit"));
    // The exit request waits behind the wait, then the engine reports exitDone and serverExit in
    // turn.
    ASSERT_TRUE(server.readMethod("exitDone", doc));
    ASSERT_TRUE(server.readMethod("serverExit", doc));
    usleep(100000);  // the state follows the notification
    server.send(request("isQueueEmpty", "", 2));
    ASSERT_TRUE(server.readReply(2, doc));
    // The request after the engine's end ends the server. A valid request gives status 0.
    EXPECT_EQ(server.waitExit(), 0);
}

}  // namespace

// Shared pieces of the process tests: fixtures that start a server for each
// test, expected reply texts and waits that poll the server itself.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_client.h"
#include "server_process.h"
#include "validation.h"

// Ends a server that the test left running (and did not fail fatally) by
// closing its input; it must then end with the status of an ended input,
// 252.
inline void expectEndAtEndOfInput(ServerProcess &server) {
    if (server.pid() <= 0 || ::testing::Test::HasFatalFailure())
        return;
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252) << "the status at the end of input";
}

// Closes the input of a server whose engine has ended on the client's exit
// request.  The engine ends on its own thread: the main thread has either
// seen the end right after the request (status 0) or gone back to wait for
// the next message, which the closed input ends (252).  Either way it ends
// with one of these and within the limit.
inline void expectEndAfterExitRequest(ServerProcess &server) {
    server.closeInput();
    const int status = server.waitExit(5000);
    EXPECT_TRUE(status == 252 || status == 0)
        << "status " << status << ": neither the end of input (252) nor 0";
}

// A zel_machine started for each test; it ends as expectEndAtEndOfInput says.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()); }
    void TearDown() override { expectEndAtEndOfInput(server); }

    // The whole text of the reply with this id (negative: the reply with id
    // null), or a note that none came.
    std::string reply(int id = -1, int timeoutMs = 10000) {
        rapidjson::Document doc;
        std::string text;
        if (!server.readReply(id, doc, &text, timeoutMs))
            return "<no reply with id " + (id < 0 ? std::string("null") : std::to_string(id)) + ">";
        return text;
    }
    // Sends bytes; then as reply().
    std::string replyTo(const std::string &bytes, int id = -1, int timeoutMs = 10000) {
        if (!server.send(bytes))
            return "<the request could not be sent>";
        return reply(id, timeoutMs);
    }

    ServerProcess server;
};

// A zel_machine started for each test and ready (its "serverReady" read),
// with a client that logs its messages; it ends as a ServerTest does.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(client.startReady()); }
    void TearDown() override { expectEndAtEndOfInput(server); }

    EngineClient client;
    ServerProcess &server = client.server();
};

// An error reply as the server lays it out; data is the JSON text of the
// data member (a string with its quotes, a number, or "[...]" lines given
// already indented), id the id text.
inline std::string errorReplyText(int code, const std::string &message, const std::string &data,
                                  const std::string &id) {
    return "{\n  \"jsonrpc\": \"2.0\",\n  \"error\": {\n    \"code\": " + std::to_string(code) +
           ",\n    \"message\": \"" + message + "\",\n    \"data\": " + data +
           "\n  },\n  \"id\": " + id + "\n}";
}

// The -32600 reply for these escaped violation texts.
inline std::string envelopeReplyText(const std::vector<std::string> &texts, const std::string &id) {
    std::string data = "[\n";
    for (size_t i = 0; i < texts.size(); ++i)
        data += "      \"" + texts[i] + "\"" + (i + 1 < texts.size() ? ",\n" : "\n");
    data += "    ]";
    return errorReplyText(-32600, kEnvelopeErrorMessage, data, id);
}

// A three-member reply: "jsonrpc", "result" (JSON text), "id".
inline std::string resultReplyText(const std::string &result, int id) {
    return "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": " + result +
           ",\n  \"id\": " + std::to_string(id) + "\n}";
}

// The history entries that the server reports now (every entry).
inline std::vector<std::string> historyCommands(ServerProcess &server, int id) {
    std::vector<std::string> commands;
    rapidjson::Document doc;
    server.send(request("history", "", id));
    if (!server.readReply(id, doc))
        return commands;
    const rapidjson::Value &result = doc["result"];
    for (rapidjson::SizeType i = 0; i < result.Size(); ++i)
        commands.push_back(result[i]["command"].GetString());
    return commands;
}

// Waits until the history holds at least count entries (so that many
// commands have run); the last history seen.
inline std::vector<std::string> waitForHistory(ServerProcess &server, size_t count,
                                               int firstId = 9000) {
    std::vector<std::string> commands;
    for (int i = 0; i < 200; ++i) {
        commands = historyCommands(server, firstId + i);
        if (commands.size() >= count)
            break;
        usleep(20000);
    }
    return commands;
}

// Runs the command lines and waits until the last of them has run.
inline void runCommands(ServerProcess &server, const std::vector<std::string> &lines) {
    size_t before = waitForHistory(server, 0, 8000).size();
    for (const std::string &line : lines) {
        std::string escaped;
        for (char c : line) {
            if (c == '"' || c == '\\')
                escaped += '\\';
            escaped += c;
        }
        server.send(request("exec", "\"" + escaped + "\""));
    }
    waitForHistory(server, before + lines.size());
}

// The variable of that name in a frame's "variables" (of a "debugSend"
// stack), or nullptr.
inline const rapidjson::Value *findVariable(const rapidjson::Value &frame, const char *name) {
    for (const rapidjson::Value &v : frame["variables"].GetArray()) {
        if (std::string(v["name"].GetString()) == name)
            return &v;
    }
    return nullptr;
}

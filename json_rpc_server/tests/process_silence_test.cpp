// zel_machine over pipes: a begun message followed by 60 s of silence ends
// the server with "exit"; silence between messages does not, even after a
// line end or other white space.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "process_helpers.h"

namespace {

using ProcessSilence = ServerTest;

TEST_F(ProcessSilence, SilentClientWithinAMessageEndsTheServer) {
    rapidjson::Document doc;
    server.send(request("isQueueEmpty", "", 1) + "\n  {\"jsonrpc\": ");
    ASSERT_TRUE(server.readReply(1, doc));
    auto start = std::chrono::steady_clock::now();
    int status = server.waitExit(75000);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 254);
    EXPECT_GE(waited, std::chrono::seconds(59));
    EXPECT_TRUE(server.readMethod("serverExit", doc, nullptr, 1000))
        << "exit was sent to the engine";
}

// A client that ends each message with a line end and then stays idle
// keeps its session and its variables.
TEST_F(ProcessSilence, IdleClientAfterALineEndKeepsItsSession) {
    rapidjson::Document doc;
    server.send(request("exec", "\"kept = 5\"") + "\n");
    server.send(request("getVar", "\"kept\"", 1) + "\r\n\t \n");
    ASSERT_TRUE(server.readReply(1, doc));
    std::this_thread::sleep_for(std::chrono::seconds(62));
    server.send(request("getVar", "\"kept\"", 2) + "\n");
    ASSERT_TRUE(server.readReply(2, doc));
    EXPECT_NE(doc["result"]["type"].GetInt(), 0) << "the variable is still there";
}

}  // namespace

// zel_machine over pipes: a begun message followed by 60 s of silence ends
// the server with "exit"; silence between messages does not.
#include <gtest/gtest.h>

#include <chrono>

#include "process_helpers.h"

namespace {

TEST(ProcessSilence, SilentClientWithinAMessageEndsTheServer) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    rapidjson::Document doc;
    // The line end after the brace begins the next message.
    server.send(request("isQueueEmpty", "", 1) + "\n");
    ASSERT_TRUE(server.readReply(1, doc));
    auto start = std::chrono::steady_clock::now();
    int status = server.waitExit(75000);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, 254);
    EXPECT_GE(waited, std::chrono::seconds(59));
    EXPECT_TRUE(server.readMethod("serverExit", doc, nullptr, 1000))
        << "exit was sent to the engine";
}

}  // namespace

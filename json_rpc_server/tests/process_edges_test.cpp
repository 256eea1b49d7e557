// zel_machine over pipes at the edges of its streams: standard descriptors
// that the caller left closed, and a reader of the replies that pauses
// before the end.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <rapidjson/document.h>

#include "process_helpers.h"

namespace {

// A standard descriptor closed before the program starts: a closed input
// reads as the end of input ("exit" sent to the engine first, 252), a
// closed output as a reader that has gone (253), a closed standard error
// changes nothing.
TEST(ProcessStandardStreams, ClosedDescriptorsEndTheServerByThemselves) {
    struct Case {
        int closed;
        int status;
    };
    for (const Case c : {Case{0, 252}, Case{1, 253}, Case{2, 252}}) {
        SCOPED_TRACE("descriptor " + std::to_string(c.closed) + " closed");
        ServerProcess server;
        const int fd = c.closed;
        server.setChildSetup([fd] { close(fd); });
        ASSERT_TRUE(server.start());
        rapidjson::Document doc;
        if (c.closed != 1) {
            ASSERT_TRUE(server.readMethod("serverReady", doc));
        }
        if (c.closed == 0) {
            // The engine was told to end, and reported it.
            EXPECT_TRUE(server.readMethod("serverExit", doc));
        }
        if (c.closed == 2) {
            server.send(request("isQueueEmpty", "", 1));
            EXPECT_TRUE(server.readReply(1, doc));
            server.closeInput();
        }
        EXPECT_EQ(server.waitExit(), c.status);
    }
}

// A client that sends its requests, closes its input and reads the replies
// only some seconds later: every request read gets its reply before the
// process ends.  A long print holds the output up, so the replies wait
// for the reader behind it.
TEST(ProcessLateReader, EveryReplyLeavesForAReaderThatPauses) {
    constexpr int kQueries = 20;
    constexpr int kPauseMs = 7000;
    ServerProcess server;
    ASSERT_TRUE(server.start());
    std::string input = request("exec", "\"x = fill(1.25, 300000)\"") +
                        request("exec", "\"print(x)\"");
    for (int id = 1; id <= kQueries; ++id)
        input += request("getVar", "\"x\"", id);
    ASSERT_TRUE(server.send(input));
    server.closeInput();
    usleep(kPauseMs * 1000);
    int replies = 0;
    std::string text;
    while (server.readMessage(text, 30000)) {
        rapidjson::Document doc;
        ASSERT_TRUE(parseMessage(text, doc)) << text.substr(0, 200);
        if (doc.HasMember("result") && doc["result"].IsObject() &&
            doc["result"].HasMember("name"))
            ++replies;
    }
    EXPECT_EQ(replies, kQueries);
    EXPECT_EQ(server.unframed().find_first_not_of(" \n"), std::string::npos)
        << "output ends inside a message";
    EXPECT_EQ(server.waitExit(), 252);
}

}  // namespace

// zel_machine over pipes at the edges of its streams: standard descriptors
// that the caller left closed, a reader of the replies that pauses before
// the end, and stray bytes between messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <rapidjson/document.h>

#include "process_helpers.h"
#include "temp_dir.h"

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
    std::string input =
        request("exec", "\"x = fill(1.25, 300000)\"") + request("exec", "\"print(x)\"");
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
        if (doc.HasMember("result") && doc["result"].IsObject() && doc["result"].HasMember("name"))
            ++replies;
    }
    EXPECT_EQ(replies, kQueries);
    EXPECT_EQ(server.unframed().find_first_not_of(" \n"), std::string::npos)
        << "output ends inside a message";
    EXPECT_EQ(server.waitExit(), 252);
}

// What the server writes in answer to a run of bytes: a reply to one of
// the requests, or an error reply with "id" null.
struct Answer {
    int id;             // the request's id; 0 for an error reply
    std::string error;  // the error reply's whole text
};

Answer replyTo(int id) {
    return {id, ""};
}
Answer parseError(const std::string &message, int offset) {
    return {0, errorReplyText(-32700, message, std::to_string(offset), "null")};
}

struct StrayCase {
    const char *name;
    std::string bytes;
    std::vector<Answer> answers;
};

std::string query(int id) {
    return request("isQueueEmpty", "", id);
}

// Bytes between messages that are not white space are a message of their
// own, which ends before the next "{" and costs one error reply; the
// object after them runs as usual.
std::vector<StrayCase> strayCases() {
    const Answer invalid = parseError("Invalid value.", 0);
    const std::string nul(1, '\0');
    return {
        {"a bracket after a message", query(1) + "]" + query(2), {replyTo(1), invalid, replyTo(2)}},
        {"a bracket and a line end",
         query(3) + "]\n" + query(4),
         {replyTo(3), invalid, replyTo(4)}},
        {"a comma", query(5) + "," + query(6), {replyTo(5), invalid, replyTo(6)}},
        {"a zero byte",
         query(7) + nul + query(8),
         {replyTo(7), parseError("The document is empty.", 0), replyTo(8)}},
        {"a line end before the stray bytes",
         query(9) + "\n\x01\x02 xy\n" + query(10),
         {replyTo(9), parseError("Invalid value.", 1), replyTo(10)}},
        {"a batch of two",
         "[" + query(11) + ",\n" + query(12) + "]\n" + query(13),
         {parseError("Invalid value.", 1), replyTo(11), invalid, replyTo(12), invalid,
          replyTo(13)}},
        {"a value that is not an object",
         "5" + query(14),
         {{0, envelopeReplyText({"The JSON must be an object."}, "null")}, replyTo(14)}},
        {"a quote",
         "\"" + query(15) + query(16),
         {parseError("Missing a closing quotation mark in string.", 1), replyTo(15), replyTo(16)}},
        {"a backslash", "\\" + query(17) + query(18), {invalid, replyTo(17), replyTo(18)}},
    };
}

// Reads the server's messages in order up to the reply to lastId and
// checks the replies and error replies among them against answers.
void expectAnswers(ServerProcess &server, const StrayCase &c, int lastId) {
    std::vector<Answer> got;
    std::string text;
    while (server.readMessage(text)) {
        rapidjson::Document doc;
        ASSERT_TRUE(parseMessage(text, doc)) << text;
        if (doc.HasMember("method"))
            continue;
        const bool isError = doc.HasMember("error");
        got.push_back(isError ? Answer{0, text} : replyTo(doc["id"].GetInt()));
        if (!isError && doc["id"].GetInt() == lastId)
            break;
    }
    ASSERT_EQ(got.size(), c.answers.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, c.answers[i].id) << c.name << ", answer " << i;
        EXPECT_EQ(got[i].error, c.answers[i].error) << c.name << ", answer " << i;
    }
}

int lastIdOf(const StrayCase &c) {
    return c.answers.back().id;
}

TEST(ProcessStrayBytes, EachCostsOneErrorReplyOnAPipe) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    for (const StrayCase &c : strayCases()) {
        ASSERT_TRUE(server.send(c.bytes));
        expectAnswers(server, c, lastIdOf(c));
    }
    // Stray bytes wait for the next "{" without a time limit, like white
    // space; at the end of input they are dropped.
    server.send("]");
    server.closeInput();
    EXPECT_EQ(server.waitExit(), 252);
}

// A stdin that is not a pipe is read a byte at a time: the "{" that ends
// stray bytes, read already, begins the next message.
TEST(ProcessStrayBytes, EachCostsOneErrorReplyOnAFile) {
    std::string bytes;
    for (const StrayCase &c : strayCases())
        bytes += c.bytes;
    TempDir dir;
    const std::string file = dir.write("input.json", bytes);
    ServerProcess server;
    server.setChildSetup([file] {
        const int fd = open(file.c_str(), O_RDONLY);
        dup2(fd, 0);
    });
    ASSERT_TRUE(server.start());
    for (const StrayCase &c : strayCases())
        expectAnswers(server, c, lastIdOf(c));
    EXPECT_EQ(server.waitExit(), 252);
}

}  // namespace

// zel_machine under a limit of its address space (RLIMIT_AS set in the
// child before it starts), swept across the sizes where its memory runs out
// while it parses and answers messages of a few megabytes: it never ends by
// a signal, and every message it writes is whole JSON.
//
// Sanitizer builds reserve far more address space than any of these limits
// before main, so the sweep runs only in plain builds.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include "pipe_child.h"
#include "server_process.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZEL_ADDRESS_SPACE_RESERVED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZEL_ADDRESS_SPACE_RESERVED 1
#endif
#endif

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;

// What the server wrote and how it ended.
struct LimitedRun {
    int status = -1;  // exit code; -1 no end in time, -2 a signal
    std::string output;
};

// Runs the server with its address space limited to limitBytes (0: no
// limit): the input is written from another thread while this one reads,
// then closed.
LimitedRun runLimited(size_t limitBytes, const std::string &input) {
    PipeChild child;
    if (limitBytes > 0) {
        child.setChildSetup([limitBytes] {
            struct rlimit limit = {limitBytes, limitBytes};
            setrlimit(RLIMIT_AS, &limit);
        });
    }
    LimitedRun run;
    if (!child.start({ZEL_MACHINE_PATH}))
        return run;
    std::thread writer([&child, &input] {
        child.send(input);  // fails once a server that took a way out has gone
        child.closeInput();
    });
    run.status = child.waitExit(60000);
    writer.join();
    while (child.output().fill(10000)) {
    }
    run.output = child.output().unframed();  // nothing was taken: all of it
    return run;
}

// The smallest limit, to 256 KB, under which the server starts and answers
// a request: where it lives on this machine.  0 when not below 256 MB.
size_t smallestWorkingLimit() {
    const std::string input = request("isQueueEmpty", "", 1);
    size_t fails = 0;
    size_t works = 256 * kMiB;
    const LimitedRun unlimited = runLimited(works, input);
    if (unlimited.status != 252 || unlimited.output.find("\"id\": 1") == std::string::npos)
        return 0;
    while (works - fails > 256 * kKiB) {
        const size_t middle = (fails + works) / 2 / (256 * kKiB) * (256 * kKiB);
        const LimitedRun run = runLimited(middle, input);
        if (run.status == 252 && run.output.find("\"id\": 1") != std::string::npos)
            works = middle;
        else
            fails = middle;
    }
    return works;
}

// Splits the output into its JSON values, each parsed on its own; false
// when anything but white space stands between them or one fails to parse.
bool splitMessages(const std::string &output, std::vector<std::string> &messages,
                   std::string &fault) {
    size_t at = 0;
    for (;;) {
        at = output.find_first_not_of(" \t\r\n", at);
        if (at == std::string::npos)
            return true;
        rapidjson::StringStream stream(output.c_str() + at);
        rapidjson::BaseReaderHandler<> ignore;
        rapidjson::Reader reader;
        constexpr unsigned kOneValue =
            rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
        if (output[at] != '{' || reader.Parse<kOneValue>(stream, ignore).IsError()) {
            fault = output.substr(at, 300);
            return false;
        }
        messages.push_back(output.substr(at, stream.Tell()));
        at += stream.Tell();
    }
}

const char kNoMemoryReply[] =
    "{\n  \"jsonrpc\": \"2.0\",\n  \"error\": {\n    \"code\": -32603,\n"
    "    \"message\": \"Internal error.\",\n"
    "    \"data\": \"Error reading client command: memory allocation\"\n  },\n  \"id\": null\n}";

TEST(ProcessMemory, AddressSpaceSweepNeverASignalNorABrokenMessage) {
#ifdef ZEL_ADDRESS_SPACE_RESERVED
    GTEST_SKIP() << "a sanitizer build reserves more address space than the limits swept";
#endif
    // Two messages of 3 MB: one parsed and answered briefly, one whose
    // reply is as long again (the unknown method, every reverse solidus
    // doubled).  None reaches the engine, whose own memory is not at stake.
    const std::string input =
        request("isQueueEmpty", "", 1) + request("noSuchMethod", "", 2) +
        request("isQueueEmpty", "[\"" + std::string(3 * kMiB, 'x') + "\"]", 3) +
        request("noSuchMethod" + std::string(3 * kMiB, '\\'), "", 4) +
        request("isQueueEmpty", "", 5);
    const size_t lowest = smallestWorkingLimit();
    ASSERT_GT(lowest, 0u);
    // From 1 MB above the smallest limit that the server lives with (closer
    // to it the engine's own start and "exit" find no memory, which is not
    // what this sweep is about) to where every message is answered, every
    // 512 KB.  On the way the first query worker starts, whose stack takes
    // 8 MB of address space (the smallest limit is one where it cannot).
    bool tookTheWayOut = false;
    bool answeredAll = false;
    for (size_t limit = lowest + kMiB; limit <= lowest + 30 * kMiB; limit += 512 * kKiB) {
        const LimitedRun run = runLimited(limit, input);
        const std::string where = "limit " + std::to_string(limit / kKiB) + " KB";
        ASSERT_GE(run.status, 0) << where << ": a signal or no end (" << run.status << ")";
        std::vector<std::string> messages;
        std::string fault;
        ASSERT_TRUE(splitMessages(run.output, messages, fault)) << where << ": " << fault;
        std::map<int, int> replies;  // id -> how many
        for (const std::string &text : messages) {
            rapidjson::Document doc;
            ASSERT_TRUE(parseMessage(text, doc)) << where;
            if (doc.HasMember("id") && doc["id"].IsInt())
                ++replies[doc["id"].GetInt()];
        }
        for (const auto &reply : replies)
            EXPECT_EQ(reply.second, 1) << where << ": id " << reply.first;
        if (run.status == 255) {
            ASSERT_FALSE(messages.empty()) << where;
            EXPECT_EQ(messages.back(), kNoMemoryReply) << where;
            tookTheWayOut = true;
        }
        answeredAll = answeredAll || (run.status == 252 && replies.size() == 5);
    }
    // The sweep reached both ends: memory that ran out for a message, and
    // enough of it for all.
    EXPECT_TRUE(tookTheWayOut);
    EXPECT_TRUE(answeredAll);
}

}  // namespace

// zel_machine over pipes: history, getVar and getPrefs answered by worker
// threads, also while the client answers one of the server's requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

#include "process_helpers.h"
#include "temp_dir.h"
#include "workers.h"

namespace {

struct HistoryEntry {
    std::string command, date, time;
};

std::vector<HistoryEntry> historyEntries(const rapidjson::Document &doc) {
    std::vector<HistoryEntry> entries;
    for (const rapidjson::Value &e : doc["result"].GetArray())
        entries.push_back({e["command"].GetString(), e["date"].GetString(), e["time"].GetString()});
    return entries;
}

// The history reply as the server lays it out (commands without characters
// that need escaping).
std::string historyReplyText(const std::vector<HistoryEntry> &entries, int id) {
    std::string text = "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": [\n";
    for (size_t i = 0; i < entries.size(); ++i)
        text += "    {\n      \"command\": \"" + entries[i].command + "\",\n      \"date\": \"" +
                entries[i].date + "\",\n      \"time\": \"" + entries[i].time + "\"\n    }" +
                (i + 1 < entries.size() ? ",\n" : "\n");
    return text + "  ],\n  \"id\": " + std::to_string(id) + "\n}";
}

std::vector<std::string> tenCommands() {
    std::vector<std::string> lines;
    for (int i = 1; i <= 10; ++i)
        lines.push_back("h" + std::to_string(i) + " = " + std::to_string(i));
    return lines;
}

using ProcessQueries = ServerTest;

TEST_F(ProcessQueries, HistoryLastNEntries) {
    EXPECT_EQ(replyTo(request("history", "", 1), 1),
              "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": [\n  ],\n  \"id\": 1\n}")
        << "empty history";
    runCommands(server, tenCommands());
    rapidjson::Document doc;
    std::string reply;
    server.send(request("history", "3", 2));
    ASSERT_TRUE(server.readReply(2, doc, &reply));
    std::vector<HistoryEntry> entries = historyEntries(doc);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].command, "h8 = 8");
    EXPECT_EQ(entries[1].command, "h9 = 9");
    EXPECT_EQ(entries[2].command, "h10 = 10");
    EXPECT_EQ(entries[2].date.size(), 10u);
    EXPECT_EQ(entries[2].time.size(), 8u);
    EXPECT_EQ(reply, historyReplyText(entries, 2));
    int id = 10;
    for (const std::string params :
         {"", "0", "-5", "\"3\"", "11", "2.5", "1e2", "4294967299", "[3]"}) {
        server.send(request("history", params, ++id));
        ASSERT_TRUE(server.readReply(id, doc));
        EXPECT_EQ(historyEntries(doc).size(), 10u) << "params " << params;
    }
    server.send(request("history", "1"));
    ASSERT_TRUE(server.readReply(0, doc));
    ASSERT_EQ(historyEntries(doc).size(), 1u);
    EXPECT_EQ(historyEntries(doc)[0].command, "h10 = 10");
}

TEST_F(ProcessQueries, HistoryCommandsAreEscapedAndSplitAtTheLastMarker) {
    runCommands(server, {"s = 'a \"q\" \\\\ b'", "t = ' <!-- x y -->'"});
    rapidjson::Document doc;
    std::string reply;
    server.send(request("history", "2", 1));
    ASSERT_TRUE(server.readReply(1, doc, &reply));
    std::vector<HistoryEntry> entries = historyEntries(doc);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].command, "s = 'a \"q\" \\\\ b'");
    EXPECT_NE(reply.find("\"command\": \"s = 'a \\\"q\\\" \\\\\\\\ b'\","), std::string::npos)
        << reply;
    EXPECT_EQ(entries[1].command, "t = ' <!-- x y -->'");
    EXPECT_EQ(entries[1].date.size(), 10u);
}

// The description that describe(name) prints.
std::string describedAs(ServerProcess &server, const std::string &name) {
    rapidjson::Document doc;
    server.send(request("exec", "\"describe(" + name + ")\""));
    if (!server.readMethod("tout", doc))
        return "<no output>";
    return doc["params"]["s"].GetString();
}

TEST_F(ProcessQueries, GetVarTypesAndDescriptions) {
    runCommands(server, {"i = 5", "s = 'text'", "d = 1.5", "a = [1, 2, 3]", "l = 5i64",
                         "st = {a: 1}", "p = ptr(3)"});
    struct Case {
        std::string name;
        int type;
    };
    const Case cases[] = {{"i", 3}, {"s", 7}, {"d", 5}, {"a", 3}, {"l", 14}, {"st", 8}, {"p", 10}};
    int id = 0;
    for (const Case &c : cases) {
        std::string described = describedAs(server, c.name);
        ++id;
        EXPECT_EQ(replyTo(request("getVar", "\"" + c.name + "\"", id), id),
                  "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": {\n    \"name\": \"" + c.name +
                      "\",\n    \"type\": " + std::to_string(c.type) + ",\n    \"value\": \"" +
                      described.substr(0, 127) + "\"\n  },\n  \"id\": " + std::to_string(id) +
                      "\n}");
    }
    rapidjson::Document doc;
    server.send(request("getVar", "\"never_set\"", 50));
    ASSERT_TRUE(server.readReply(50, doc));
    EXPECT_EQ(doc["result"]["type"].GetInt(), 0);
}

TEST_F(ProcessQueries, GetVarOddNamesAndParams) {
    rapidjson::Document doc;
    std::string reply;
    std::string longName(1100, 'n');
    server.send(request("getVar", "\"" + longName + "\"", 1));
    ASSERT_TRUE(server.readReply(1, doc, &reply, 20000));
    EXPECT_EQ(std::string(doc["result"]["name"].GetString()), std::string(1023, 'n'));
    server.send(request("getVar", "\"a\\\"b\"", 2));
    ASSERT_TRUE(server.readReply(2, doc, &reply));
    EXPECT_EQ(std::string(doc["result"]["name"].GetString()), "a\"b");
    EXPECT_NE(reply.find("\"name\": \"a\\\"b\","), std::string::npos);
    auto invalid = [](const std::string &id) {
        return errorReplyText(-32602, "Invalid params.",
                              "\"The \\\"params\\\" of getVar must be a string.\"", id);
    };
    int id = 10;
    for (const std::string params : {"", "5", "null", "[\"x\"]", "{\"name\": \"x\"}"}) {
        ++id;
        EXPECT_EQ(replyTo(request("getVar", params, id), id), invalid(std::to_string(id)))
            << params;
    }
    EXPECT_EQ(replyTo(request("getVar")), invalid("null"));
}

TEST_F(ProcessQueries, ManyGetVarsAtOnceKeepTheirOwnLines) {
    runCommands(server, {"v1 = 111", "v2 = 'second'", "v3 = 3.25"});
    const std::string names[] = {"v1", "v2", "v3"};
    std::string expected[3];
    for (int i = 0; i < 3; ++i)
        expected[i] = describedAs(server, names[i]).substr(0, 127);
    for (int id = 1; id <= 60; ++id)
        server.send(request("getVar", "\"" + names[id % 3] + "\"", id));
    for (int id = 1; id <= 60; ++id) {
        rapidjson::Document doc;
        ASSERT_TRUE(server.readReply(id, doc)) << id;
        EXPECT_EQ(std::string(doc["result"]["value"].GetString()), expected[id % 3]) << id;
    }
}

TEST_F(ProcessQueries, GetPrefsSplitsAtTheFirstBlank) {
    rapidjson::Document doc;
    server.send(request(
        "setPrefs",
        "[{\"name\": \"BLANKS\", \"value\": \"a  b c \"}, {\"name\": \"EMPTY\", \"value\": \"\"}, "
        "{\"name\": \"QUOTE\", \"value\": \"say \\\"x\\\"\"}]",
        1));
    ASSERT_TRUE(server.readReply(1, doc));
    std::string reply;
    for (int id = 2; id <= 20; ++id)
        server.send(request("getPrefs", "", id));
    for (int id = 2; id <= 20; ++id)
        ASSERT_TRUE(server.readReply(id, doc, &reply)) << id;
    std::map<std::string, std::string> prefs;
    for (const rapidjson::Value &e : doc["result"].GetArray())
        prefs[e["name"].GetString()] = e["value"].GetString();
    EXPECT_EQ(prefs["BLANKS"], "a  b c ");
    EXPECT_EQ(prefs.count("EMPTY"), 1u);
    EXPECT_EQ(prefs["EMPTY"], "");
    EXPECT_EQ(prefs["QUOTE"], "say \"x\"");
    EXPECT_NE(reply.find("\"value\": \"say \\\"x\\\"\""), std::string::npos);
    const std::string tail = "\"\n    }\n  ],\n  \"id\": 20\n}";
    ASSERT_GT(reply.size(), tail.size());
    EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail) << "no comma after the last";
}

// Threads of the process pid, from /proc/<pid>/task.
int threadsOf(pid_t pid) {
    DIR *dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(dir))
        count += entry->d_name[0] != '.' ? 1 : 0;
    closedir(dir);
    return count;
}

// Starts a statement that holds the engine's data lock until the returned
// descriptor is closed: a compile of fifo (made here), a FIFO that nobody
// writes.  -1 when the compile never opened it.
int startLongStatement(ServerProcess &server, const std::string &fifo) {
    if (mkfifo(fifo.c_str(), 0600) != 0 || chmod(fifo.c_str(), 0666) != 0 ||
        !server.send(request("exec", "\"compile('" + fifo + "')\"")))
        return -1;
    // Once the FIFO has a writer the compile has opened it and waits to read
    // it, holding the lock.  The limit only catches a compile that never
    // opens it.
    int writer = -1;
    for (int i = 0; i < 6000 && writer < 0; ++i) {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0)
            usleep(10000);
    }
    return writer;
}

// Ten thousand getVars sent while one statement holds the engine's data
// lock (a compile whose file is a FIFO that nobody writes yet): they wait in
// the queue, not in threads of their own, and each is answered once the
// statement ends.
TEST_F(ProcessQueries, GetVarsDuringALongStatementKeepToThePool) {
    ASSERT_EQ(replyTo(request("isQueueEmpty", "", 1), 1), resultReplyText("true", 1));
    const int fixedThreads = threadsOf(server.pid());  // before any query
    ASSERT_GT(fixedThreads, 0);
    runCommands(server, {"x = 111", "y = 'other'"});
    const std::string expected[] = {describedAs(server, "x"), describedAs(server, "y")};
    TempDir dir;
    const std::string fifo = dir.path() + "/program.fifo";
    const int writer = startLongStatement(server, fifo);
    ASSERT_GE(writer, 0) << "the compile did not open its file";
    constexpr int kQueries = 10000;
    std::string queries;
    for (int id = 1; id <= kQueries; ++id)
        queries += request("getVar", id % 2 != 0 ? "\"x\"" : "\"y\"", id);
    ASSERT_TRUE(server.send(queries));
    // The main thread answers this only after it has handed every getVar on.
    rapidjson::Document doc;
    std::string text;
    const size_t seenBefore = server.skipped().size();
    server.send(request("isQueueEmpty", "", kQueries + 1));
    ASSERT_TRUE(server.readReply(kQueries + 1, doc, &text)) << "the main thread waits on a query";
    EXPECT_LE(threadsOf(server.pid()), fixedThreads + WorkerPool::kSize);
    for (size_t i = seenBefore; i < server.skipped().size(); ++i)
        EXPECT_EQ(server.skipped()[i].find("\"name\": "), std::string::npos) << "under the lock";

    close(writer);  // the compile reads an empty file and ends
    std::vector<bool> answered(kQueries + 1, false);
    int answers = 0;
    while (answers < kQueries && server.readMessage(text)) {
        ASSERT_TRUE(parseMessage(text, doc)) << text;
        if (doc.HasMember("method"))
            continue;
        const int id = doc["id"].GetInt();
        ASSERT_TRUE(id >= 1 && id <= kQueries && !answered[id]) << text;
        answered[id] = true;
        ++answers;
        EXPECT_EQ(std::string(doc["result"]["value"].GetString()), expected[1 - id % 2]) << id;
    }
    EXPECT_EQ(answers, kQueries);
    EXPECT_LE(threadsOf(server.pid()), fixedThreads + WorkerPool::kSize);
    unlink(fifo.c_str());
}

// Under a limit on the threads of the user (ulimit -u) the pool gets the
// workers the limit leaves, none at all included: every query is still
// answered, on the main thread when no worker could start.  During a long
// statement the main thread still answers other messages while a getVar
// waits, and the getVar is answered once the statement ends.  The limit
// does not bind root, so the server runs under a user id of its own.
TEST(ProcessQueryLimits, QueriesAreAnsweredUnderAThreadLimit) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the server runs under a user id of its own only when started by root";
    int fixedThreads = 0;
    {
        ServerProcess server;
        ASSERT_TRUE(server.start());
        rapidjson::Document doc;
        server.send(request("isQueueEmpty", "", 1));
        ASSERT_TRUE(server.readReply(1, doc));
        fixedThreads = threadsOf(server.pid());
        expectEndAtEndOfInput(server);
    }
    ASSERT_GT(fixedThreads, 1);
    const uid_t user = 40000 + getpid() % 20000;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // for the server's user
    for (int spare = 0; spare <= 2; ++spare) {
        // the threads counted include the first worker, started at set-up
        const rlim_t limit = static_cast<rlim_t>(fixedThreads - 1 + spare);
        ServerProcess server;
        server.setChildSetup([limit, user] {
            const struct rlimit threads = {limit, limit};
            if (setgid(user) != 0 || setuid(user) != 0 || setrlimit(RLIMIT_NPROC, &threads) != 0)
                _exit(99);
        });
        ASSERT_TRUE(server.start());
        std::string queries = request("exec", "\"x = 7\"");
        for (int id = 1; id <= 100; ++id)
            queries += request(id % 10 == 0 ? "history" : "getVar", "\"x\"", id);
        queries += request("getPrefs", "", 101);
        ASSERT_TRUE(server.send(queries));
        for (int id = 1; id <= 101; ++id) {
            rapidjson::Document doc;
            ASSERT_TRUE(server.readReply(id, doc)) << "spare threads " << spare << ", id " << id;
        }
        rapidjson::Document doc;
        ASSERT_TRUE(server.readMethod("commandFinished", doc));  // of x = 7
        const std::string fifo = dir.path() + "/program" + std::to_string(spare) + ".fifo";
        const int writer = startLongStatement(server, fifo);
        ASSERT_GE(writer, 0) << "the compile did not open its file";
        server.send(request("getVar", "\"x\"", 200) + request("isQueueEmpty", "", 201));
        ASSERT_TRUE(server.readReply(201, doc))
            << "the main thread waits on a query, spare threads " << spare;
        for (const std::string &message : server.skipped())
            EXPECT_EQ(message.find("\"id\": 200"), std::string::npos) << "under the lock";
        close(writer);  // the compile reads an empty file and ends
        ASSERT_TRUE(server.readMethod("commandFinished", doc));
        server.send(request("isQueueEmpty", "", 202));
        EXPECT_TRUE(server.readReply(200, doc)) << "spare threads " << spare;
        unlink(fifo.c_str());
        server.closeInput();
        EXPECT_EQ(server.waitExit(), 252) << "spare threads " << spare;
    }
}

// A query while the engine's thread waits for the client's answer to a
// line-input request: the query is answered first, then the answer ends
// the command.
TEST_F(ProcessQueries, QueriesWhileTheClientAnswersAServerRequest) {
    rapidjson::Document doc;
    server.send(request("exec", "\"name = input('name? ')\""));
    ASSERT_TRUE(server.readMethod("readIOLine", doc));
    int requestId = doc["id"].GetInt();
    server.send(request("getVar", "\"name\"", 501));
    server.send(request("history", "", 502));
    server.send(request("getPrefs", "", 503));
    ASSERT_TRUE(server.readReply(501, doc));
    ASSERT_TRUE(server.readReply(502, doc));
    ASSERT_TRUE(server.readReply(503, doc));
    server.send("{\"jsonrpc\": \"2.0\", \"result\": \"Ada\", \"id\": " + std::to_string(requestId) +
                "}");
    ASSERT_TRUE(server.readMethod("commandFinished", doc));
    server.send(request("getVar", "\"name\"", 504));
    ASSERT_TRUE(server.readReply(504, doc));
    EXPECT_EQ(doc["result"]["type"].GetInt(), 7);
    EXPECT_NE(std::string(doc["result"]["value"].GetString()).find("Ada"), std::string::npos);
}

}  // namespace

// Engine events raised from command lines reach the client of zel_machine
// as notifications with their exact params.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "process_helpers.h"
#include "temp_dir.h"

namespace {

// The fixture adds runFor to ClientTest. Clearing the log before the line runs means the message
// found by logged can only come from that line, not from one run earlier in the same test.
class NotificationProcess : public ClientTest {
protected:
    // Runs the line and parses the first message of that method into doc.
    void runFor(const std::string &line, const std::string &method, rapidjson::Document &doc) {
        client.clearLog();
        ASSERT_TRUE(client.run(line)) << line;
        ASSERT_TRUE(client.logged(method, doc)) << line << " gave no " << method;
    }
};

// Every logged message's method is pushed in log order. The vector comparison therefore checks
// that the log holds exactly three messages, in this sequence, with one tout between start and
// finish.
TEST_F(NotificationProcess, CommandRaisesStartOutputAndFinish) {
    client.clearLog();
    ASSERT_TRUE(client.run("print('hi \"there\"')"));
    std::vector<std::string> methods;
    rapidjson::Document doc;
    for (const std::string &text : client.log()) {
        ASSERT_TRUE(parseMessage(text, doc));
        methods.push_back(methodOf(doc));
        // After parsing, the printed text comes back with its quotes intact, and f is compared
        // with 4 as given.
        if (methodOf(doc) == "tout") {
            EXPECT_STREQ(doc["params"]["s"].GetString(), "hi \"there\"");
            EXPECT_EQ(doc["params"]["f"].GetInt(), 4);
        }
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"commandStarted", "tout", "commandFinished"}));
}

// Each case raises one event whose params is a bare string, compared in full. The cd and compile
// cases depend on the TempDir path, so their expected text is built at run time. The compile case
// expects the path that dir.write created.
TEST_F(NotificationProcess, StringParamsOfEvents) {
    TempDir dir;
    struct Case {
        std::string line;
        std::string method;
        std::string params;
    } cases[] = {
        {"@prompt = 'P> '", "promptChange", "P> "},
        {"@path = '/a/b:+/c'", "pathChange", "/a/b:+/c"},
        {"helptopic('plot')", "helpTopic", "plot"},
        {"cd('" + dir.path() + "')", "workingDirChange", dir.path()},
        {"compile('" + dir.write("ok.zel", "x = 1\n") + "')", "compilerOpenFile",
         dir.path() + "/ok.zel"},
    };
    for (const Case &c : cases) {
        rapidjson::Document doc;
        runFor(c.line, c.method, doc);
        // IsString is checked first so that a params of another shape fails here, with the line
        // named, before GetString is called on it.
        ASSERT_TRUE(doc["params"].IsString()) << c.line;
        EXPECT_EQ(std::string(doc["params"].GetString()), c.params) << c.line;
    }
}

// The check uses find rather than equality, so other text may surround the message as long as its
// quotes arrive unescaped.
TEST_F(NotificationProcess, RuntimeErrorCarriesTheMessage) {
    rapidjson::Document doc;
    runFor("fail('it \"broke\"')", "runtimeError", doc);
    ASSERT_TRUE(doc["params"].IsString());
    EXPECT_NE(std::string(doc["params"].GetString()).find("it \"broke\""), std::string::npos);
    // The second error, from an undefined variable, only has to raise runtimeError. Its text is
    // not checked, and the fixture's client must still work afterwards.
    runFor("print(nosuchvariable)", "runtimeError", doc);
    // The session goes on after an error.
    EXPECT_EQ(client.printed("'after'"), "after");
}

TEST_F(NotificationProcess, ObjectParamsOfEvents) {
    TempDir dir;
    const std::string bad = dir.write("bad.zel", "x = 1\ny = (\n");
    rapidjson::Document doc;
    runFor("modal('body', title='T', info=true)", "modalMessage", doc);
    EXPECT_STREQ(doc["params"]["title"].GetString(), "T");
    EXPECT_STREQ(doc["params"]["text"].GetString(), "body");
    EXPECT_TRUE(doc["params"]["isInfo"].GetBool());
    EXPECT_FALSE(doc["params"]["willExit"].GetBool());

    // At this point bad.zel has not been compiled yet, and openFile reports isCompiled false.
    runFor("edit('" + bad + "')", "openFile", doc);
    EXPECT_EQ(std::string(doc["params"]["file"].GetString()), bad);
    EXPECT_FALSE(doc["params"]["isCompiled"].GetBool());

    runFor("compile('" + bad + "')", "showCompileError", doc);
    EXPECT_EQ(std::string(doc["params"]["file"].GetString()), bad);
    EXPECT_EQ(doc["params"]["line"].GetInt(), 2);
    EXPECT_TRUE(doc["params"]["char"].IsInt());
    EXPECT_TRUE(doc["params"]["start"].IsInt());
    EXPECT_EQ(doc["params"].MemberCount(), 4u);
}

// variablesChanged carries no params member at all. y is assigned before the log is cleared, so
// the loop sees only the messages from delete. The names come back upper-case, in the order given
// to delete.
TEST_F(NotificationProcess, VariablesChangedAndDeleted) {
    rapidjson::Document doc;
    runFor("x = 5", "variablesChanged", doc);
    EXPECT_FALSE(doc.HasMember("params"));
    ASSERT_TRUE(client.run("y = 6"));
    client.clearLog();
    ASSERT_TRUE(client.run("delete(x, y)"));
    std::vector<std::string> names;
    for (const std::string &text : client.log()) {
        // Messages that fail to parse or have another method are skipped; only delVar names are
        // gathered.
        if (parseMessage(text, doc) && methodOf(doc) == "delVar")
            names.push_back(doc["params"].GetString());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"X", "Y"}));
}

// The scratch variable is created in mixed case and deleted in lower case. Exactly one delVar, for
// Z, must be logged, so the match ignores case here.
TEST_F(NotificationProcess, PreferenceScratchVariableDeletionIsSilent) {
    ASSERT_TRUE(client.run("KOVUniqueGetPrefVariable = 1"));
    ASSERT_TRUE(client.run("z = 2"));
    client.clearLog();
    ASSERT_TRUE(client.run("delete(kovuniquegetprefvariable, z)"));
    rapidjson::Document doc;
    ASSERT_EQ(client.countLogged("delVar"), 1);
    ASSERT_TRUE(client.logged("delVar", doc));
    EXPECT_STREQ(doc["params"].GetString(), "Z");
}

// Checks that doc is a debugSend whose params hold a stack and a system list.
void expectDebugShape(const rapidjson::Document &doc) {
    // ASSERT in a void helper returns only from the helper, so the calling test goes on after a
    // failed shape check. Each system entry needs a name starting with '@' and heap false.
    ASSERT_TRUE(doc["params"].IsObject());
    ASSERT_TRUE(doc["params"]["stack"].IsObject());
    ASSERT_TRUE(doc["params"]["system"].IsArray());
    EXPECT_GT(doc["params"]["system"].Size(), 0u);
    for (const rapidjson::Value &v : doc["params"]["system"].GetArray()) {
        EXPECT_EQ(v["name"].GetString()[0], '@');
        EXPECT_FALSE(v["heap"].GetBool());
    }
}

// s and n are assigned before stop, so the main frame holds one scalar and one structure.
// Variables are found by their upper-case names, and the type numbers are compared as given. s
// lists its children in member order, with b's value unquoted.
TEST_F(NotificationProcess, StopSendsTheStackWithVariables) {
    ASSERT_TRUE(client.run("s = {a: 1, b: 'x'}"));
    ASSERT_TRUE(client.run("n = 42"));
    client.clearLog();
    ASSERT_TRUE(client.run("stop"));
    rapidjson::Document stopped, debug;
    ASSERT_TRUE(client.logged("interpreterStopped", stopped));
    EXPECT_STREQ(stopped["params"]["routine"].GetString(), "$MAIN$");
    EXPECT_TRUE(stopped["params"]["line"].IsInt());
    EXPECT_TRUE(stopped["params"]["errorCode"].IsInt());
    ASSERT_TRUE(client.logged("debugSend", debug));
    expectDebugShape(debug);
    const rapidjson::Value &stack = debug["params"]["stack"];
    // The stack must be flagged as changed and hold at least one frame. Frame 0 is the main level.
    ASSERT_TRUE(stack["changed"].GetBool());
    ASSERT_GE(stack["frames"].Size(), 1u);
    const rapidjson::Value &frame = stack["frames"][0];
    EXPECT_STREQ(frame["name"].GetString(), "$MAIN$");
    const rapidjson::Value *n = findVariable(frame, "N");
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ((*n)["value"].GetString(), "42");
    EXPECT_EQ((*n)["type"].GetInt(), 3);
    const rapidjson::Value *s = findVariable(frame, "S");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ((*s)["type"].GetInt(), 8);
    ASSERT_EQ((*s)["children"].Size(), 2u);
    EXPECT_STREQ((*s)["children"][0]["name"].GetString(), "A");
    EXPECT_STREQ((*s)["children"][1]["value"].GetString(), "x");
}

// p's single child is its target. It is flagged heap, unlike every system entry in
// expectDebugShape, and its value is the 7 given to ptr.
TEST_F(NotificationProcess, PointerChildrenAreHeapVariables) {
    ASSERT_TRUE(client.run("p = ptr(7)"));
    client.clearLog();
    ASSERT_TRUE(client.run("stop"));
    rapidjson::Document debug;
    ASSERT_TRUE(client.logged("debugSend", debug));
    const rapidjson::Value *p = findVariable(debug["params"]["stack"]["frames"][0], "P");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((*p)["type"].GetInt(), 10);
    ASSERT_EQ((*p)["children"].Size(), 1u);
    const rapidjson::Value &target = (*p)["children"][0];
    EXPECT_TRUE(target["heap"].GetBool());
    EXPECT_STREQ(target["value"].GetString(), "7");
    const std::string name = target["name"].GetString();
    // rfind with position 0 can only match at the start, so comparing with 0 is a starts-with test
    // on the generated name.
    EXPECT_EQ(name.rfind("ptr target (id=", 0), 0u) << name;
}

TEST_F(NotificationProcess, BreakpointRoundInAProgramFile) {
    TempDir dir;
    const std::string file =
        dir.write("round.zel", "a = 1\n# comment\n\nb = a + 1\nc = b * 10\nprint(c)\n");
    // Setting on a comment line moves the breakpoint to the next command line.
    server.send(request(
        "breakpoint",
        "{\"file\": " + jsonString(file) + ", \"line\": 2, \"set\": true, \"enable\": true}", 1));
    rapidjson::Document moved;
    ASSERT_TRUE(client.collectUntil("breakpointMoved", moved, 5000));
    EXPECT_EQ(std::string(moved["params"]["file"].GetString()), file);
    EXPECT_EQ(moved["params"]["oldLine"].GetInt(), 2);
    EXPECT_EQ(moved["params"]["newLine"].GetInt(), 4);
    EXPECT_STREQ(moved["params"]["routine"].GetString(), "$MAIN$");
    EXPECT_TRUE(moved["params"]["enabled"].GetBool());
    // Nine members: file, oldLine and newLine, plus the six breakpoint-record members that
    // handleBreakpointMoved writes.
    EXPECT_EQ(moved["params"].MemberCount(), 9u);

    client.clearLog();
    ASSERT_TRUE(client.run("run('" + file + "')"));
    rapidjson::Document stopped, debug;
    ASSERT_TRUE(client.logged("interpreterStopped", stopped));
    EXPECT_EQ(std::string(stopped["params"]["file"].GetString()), file);
    EXPECT_EQ(stopped["params"]["line"].GetInt(), 4);
    ASSERT_TRUE(client.logged("debugSend", debug));
    expectDebugShape(debug);
    const rapidjson::Value &frame = debug["params"]["stack"]["frames"][0];
    EXPECT_EQ(std::string(frame["file"].GetString()), file);
    EXPECT_EQ(frame["line"].GetInt(), 4);
    EXPECT_NE(findVariable(frame, "A"), nullptr);
    EXPECT_EQ(findVariable(frame, "B"), nullptr);  // not run yet

    client.clearLog();
    ASSERT_TRUE(client.run("resume"));
    EXPECT_EQ(client.printed("c"), "20");

    // The round ends with the client's exit request.
    server.send(request("exit"));
    // The exit request must produce serverExit with exactly one exitDone logged before the process
    // end is checked.
    ASSERT_TRUE(client.collectUntil("serverExit", debug));
    EXPECT_EQ(client.countLogged("exitDone"), 1);
    expectEndAfterExitRequest(server);
}

TEST_F(NotificationProcess, ShowBreakpointOnACommandLine) {
    TempDir dir;
    const std::string file = dir.write("bp.zel", "a = 1\nb = 2\n");
    server.send(
        request("breakpoint",
                "{\"file\": " + jsonString(file) +
                    ", \"line\": 2, \"set\": true, \"condition\": \"a == 1\", \"after\": 3}",
                1));
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectUntil("showBreakpoint", doc, 5000));
    const rapidjson::Value &p = doc["params"];
    const char *order[] = {"file",      "line", "state", "routine",    "enabled",
                           "condition", "once", "after", "onRecompile"};
    ASSERT_EQ(p.MemberCount(), 9u);
    int i = 0;
    // rapidjson keeps members in the order they were parsed, so this loop compares the order in
    // which the server wrote them, not just which members exist.
    for (auto it = p.MemberBegin(); it != p.MemberEnd(); ++it, ++i)
        EXPECT_STREQ(it->name.GetString(), order[i]);
    EXPECT_EQ(std::string(p["file"].GetString()), file);
    EXPECT_EQ(p["line"].GetInt(), 2);
    EXPECT_STREQ(p["condition"].GetString(), "a == 1");
    EXPECT_EQ(p["after"].GetInt(), 3);
}

// exitDone must precede serverExit in the log, and exitDone's params is the 3 passed to exit.
TEST_F(NotificationProcess, ExitEndsWithExitDoneThenServerExit) {
    client.clearLog();
    client.exec("exit(3)");
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectUntil("serverExit", doc));
    std::vector<std::string> ends;
    for (const std::string &text : client.log()) {
        if (parseMessage(text, doc) &&
            (methodOf(doc) == "exitDone" || methodOf(doc) == "serverExit"))
            ends.push_back(methodOf(doc));
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"exitDone", "serverExit"}));
    ASSERT_TRUE(client.logged("exitDone", doc));
    EXPECT_EQ(doc["params"].GetInt(), 3);
    // The main thread sees the end after its next message and stops with
    // that message's status.
    server.send(request("isQueueEmpty", "", 5));
    EXPECT_EQ(server.waitExit(5000), 0);
}

TEST_F(NotificationProcess, ExitRequestEndsTheServer) {
    server.send(request("exit"));
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectUntil("serverExit", doc));
    EXPECT_EQ(client.countLogged("exitDone"), 1);
    expectEndAfterExitRequest(server);
}

// deathHint carries no params member.
TEST_F(NotificationProcess, CrashGivesDeathHint) {
    client.exec("crash");
    rapidjson::Document doc;
    ASSERT_TRUE(client.collectUntil("deathHint", doc));
    EXPECT_FALSE(doc.HasMember("params"));
    // The engine's end is known to the main thread once exitDone has left
    // (the state follows each notification): the next message is its last,
    // and its status is the server's.
    ASSERT_TRUE(client.collectUntil("exitDone", doc));
    server.send(request("isQueueEmpty", "", 5));
    server.closeInput();
    EXPECT_EQ(server.waitExit(5000), 0);
}

// With 20 columns set, printing 4000 integers is expected to yield more than 100 tout messages.
// Meanwhile, 300 isQueueEmpty requests with ids 1 to 300 are answered. Each read must parse as one
// JSON object, which fails if a reply's lines fall inside a notification's.
TEST_F(NotificationProcess, NotificationsAndRepliesNeverInterleave) {
    server.send(request("setTTYSize", "{\"lines\": 24, \"columns\": 20}"));
    client.exec("print(ints(4000))");
    const int replies = 300;
    for (int i = 1; i <= replies; ++i)
        server.send(request("isQueueEmpty", "", i));
    int seenReplies = 0, tout = 0;
    bool finished = false;
    std::string text;
    rapidjson::Document doc;
    // The loop ends once commandFinished and all replies have been seen, or when a read gives
    // nothing within its limit.
    while ((!finished || seenReplies < replies) && server.readMessage(text, 20000)) {
        ASSERT_TRUE(parseMessage(text, doc)) << "not one message:\n" << text;
        ASSERT_TRUE(doc.IsObject());
        // Replies are told apart by their result member; notifications carry a method instead.
        if (doc.HasMember("result"))
            ++seenReplies;
        tout += methodOf(doc) == "tout";
        finished = finished || methodOf(doc) == "commandFinished";
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(seenReplies, replies);
    EXPECT_GT(tout, 100);
}

}  // namespace

// A program with a routine, run through zel_machine against our engine:
// a breakpoint inside the routine names it, the stop sends one frame a
// level (the routine's with its parameters and locals, then the main
// level's), and resume finishes the call.
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "process_helpers.h"
#include "temp_dir.h"

namespace {

const char *kProgram = "routine scale(v, k)\n" /* 1 */
                       "  r = v * k\n"         /* 2 */
                       "  return(r)\n"         /* 3 */
                       "end\n"                 /* 4 */
                       "y = scale(3, 2)\n"     /* 5 */
                       "print(y)\n";           /* 6 */

using ProcessRoutines = ClientTest;

}  // namespace

TEST_F(ProcessRoutines, StopInsideARoutineShowsTwoFramesAndResumeFinishesTheCall) {
    TempDir dir;
    const std::string file = dir.write("scale.zel", kProgram);
    rapidjson::Document doc;

    // set on the routine's first line: it moves to the first statement of
    // the routine, and both notifications name the routine
    server.send(request("breakpoint",
                        "{\"file\": " + jsonString(file) + ", \"line\": 1, \"set\": true}", 1));
    ASSERT_TRUE(server.readMethod("breakpointMoved", doc));
    EXPECT_EQ(doc["params"]["oldLine"].GetInt(), 1);
    EXPECT_EQ(doc["params"]["newLine"].GetInt(), 2);
    EXPECT_STREQ(doc["params"]["routine"].GetString(), "SCALE");
    ASSERT_TRUE(server.readMethod("showBreakpoint", doc));
    EXPECT_EQ(doc["params"]["line"].GetInt(), 2);
    EXPECT_STREQ(doc["params"]["routine"].GetString(), "SCALE");

    server.send(request("exec", jsonString("run('" + file + "')")));
    ASSERT_TRUE(server.readMethod("interpreterStopped", doc));
    EXPECT_EQ(std::string(doc["params"]["file"].GetString()), file);
    EXPECT_STREQ(doc["params"]["routine"].GetString(), "SCALE");
    EXPECT_EQ(doc["params"]["line"].GetInt(), 2);
    EXPECT_EQ(doc["params"]["errorCode"].GetInt(), 0);

    std::string text;
    ASSERT_TRUE(server.readMethod("debugSend", doc, &text));
    const rapidjson::Value &stack = doc["params"]["stack"];
    ASSERT_TRUE(stack["changed"].GetBool());
    ASSERT_EQ(stack["frames"].Size(), 2u) << text;
    // innermost first: the routine, its parameters marked, its local R not
    // yet made
    const rapidjson::Value &inner = stack["frames"][0];
    EXPECT_STREQ(inner["name"].GetString(), "SCALE");
    EXPECT_EQ(inner["level"].GetInt(), 2);
    EXPECT_EQ(std::string(inner["file"].GetString()), file);
    EXPECT_EQ(inner["line"].GetInt(), 2);
    ASSERT_EQ(inner["variables"].Size(), 2u) << text;
    const rapidjson::Value *v = findVariable(inner, "V");
    const rapidjson::Value *k = findVariable(inner, "K");
    ASSERT_NE(v, nullptr);
    ASSERT_NE(k, nullptr);
    EXPECT_STREQ((*v)["value"].GetString(), "3");
    EXPECT_STREQ((*k)["value"].GetString(), "2");
    EXPECT_TRUE((*v)["param"].GetBool());
    EXPECT_TRUE((*k)["param"].GetBool());
    // then the main level, at the line that made the call, without the
    // routine's variables
    const rapidjson::Value &outer = stack["frames"][1];
    EXPECT_STREQ(outer["name"].GetString(), "$MAIN$");
    EXPECT_EQ(outer["level"].GetInt(), 1);
    EXPECT_EQ(outer["line"].GetInt(), 5);
    EXPECT_EQ(findVariable(outer, "V"), nullptr);
    EXPECT_EQ(findVariable(outer, "Y"), nullptr);
    ASSERT_TRUE(server.readMethod("commandFinished", doc));

    // a command while stopped works in the routine's frame
    server.send(request("exec", jsonString("print(v * 100)")));
    ASSERT_TRUE(server.readMethod("tout", doc));
    EXPECT_STREQ(doc["params"]["s"].GetString(), "300");
    ASSERT_TRUE(server.readMethod("commandFinished", doc));

    server.send(request("exec", jsonString("resume")));
    ASSERT_TRUE(server.readMethod("commandStarted", doc));
    ASSERT_TRUE(server.readMethod("tout", doc));
    EXPECT_STREQ(doc["params"]["s"].GetString(), "6");
    ASSERT_TRUE(server.readMethod("commandFinished", doc));

    server.send(request("exit"));
    ASSERT_TRUE(server.readMethod("serverExit", doc));
    expectEndAfterExitRequest(server);
}

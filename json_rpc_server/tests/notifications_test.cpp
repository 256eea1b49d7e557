// The notification handlers called as the engine calls them, with standard
// output captured.
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "callbacks.h"
#include "json_output.h"
#include "server_state.h"
#include "stdout_capture.h"

namespace {

// Runs body with standard output captured and returns everything it wrote, so each handler's whole
// message is compared as one text.
template <typename Body>
std::string captured(Body body) {
    StdoutCapture capture;
    body();
    return capture.finish();
}

// The whole notification text for method with the given params lines
// (already indented by four blanks or a bare "  \"params\": ..." line).
std::string notification(const std::string &method, const std::string &paramsLines) {
    // Without params, the method line ends with a newline. Otherwise a comma and newline follow,
    // then the params lines, then the closing brace. For example, notification("x", "") gives "{\n
    // \"jsonrpc\": \"2.0\",\n  \"method\": \"x\"\n}\n".
    std::string text = "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"" + method + "\"";
    text += paramsLines.empty() ? "\n" : ",\n" + paramsLines;
    return text + "}\n";
}

std::string objectParams(const std::string &members) {
    // The members go between an opening line and a closing brace, each at two blanks. An empty
    // members string gives a two-line empty object, as debugSend without state expects.
    return "  \"params\": {\n" + members + "  }\n";
}

// label names a failing case; call runs under capture; expected is the full text it must write.
struct NotificationCase {
    const char *label;
    std::function<void()> call;
    std::string expected;
};

TEST(Notifications, EachHandlerWritesItsExactMessage) {
    // bp.file and bp.line hold values that must not appear, because the handlers take file and
    // line from their own arguments and write only the record's other six members. once is 2 yet
    // shows as true. The quotes in condition come out escaped.
    ZelBreakpointInfo bp{};
    bp.routine = "FOO";
    bp.condition = "x > \"1\"";
    bp.enabled = 1;
    bp.once = 2;
    bp.after = 3;
    bp.onRecompile = 0;
    bp.file = "not-read.zel";
    bp.line = 999;
    const std::string bpMembers =
        "    \"routine\": \"FOO\",\n    \"enabled\": true,\n    \"condition\": \"x > \\\"1\\\"\",\n"
        "    \"once\": true,\n    \"after\": 3,\n    \"onRecompile\": false\n";
    // This is the text a null record gives: routine "$MAIN$", both flags false, an empty condition
    // and after 0.
    const std::string defaultBp =
        "    \"routine\": \"$MAIN$\",\n    \"enabled\": false,\n    \"condition\": \"\",\n"
        "    \"once\": false,\n    \"after\": 0,\n    \"onRecompile\": false\n";
    // Across these cases, '/' is written as "\/", a backslash is doubled and a newline becomes \n.
    // delVar writes its name raw, so A"B appears unescaped. A null file, name, topic or directory
    // gives "", and a null routine gives "$MAIN$".
    const NotificationCase cases[] = {
        {"commandStarted", [] { handleCommandStarted(1); }, notification("commandStarted", "")},
        {"commandFinished", [] { handleCommandFinished(1); }, notification("commandFinished", "")},
        {"resetSessionDone", [] { handleResetSessionDone(1); },
         notification("resetSessionDone", "")},
        {"variablesChanged", [] { handleVariablesChanged(1); },
         notification("variablesChanged", "")},
        {"interpreterStopped", [] { handleInterpreterStopped(1, "/a/b.zel", "SUB", 12, 0); },
         notification("interpreterStopped",
                      objectParams("    \"file\": \"\\/a\\/b.zel\",\n    \"routine\": \"SUB\",\n"
                                   "    \"line\": 12,\n    \"errorCode\": 0\n"))},
        {"interpreterStopped at main level",
         [] { handleInterpreterStopped(1, nullptr, nullptr, -1, -7); },
         notification("interpreterStopped",
                      objectParams("    \"file\": \"\",\n    \"routine\": \"$MAIN$\",\n"
                                   "    \"line\": -1,\n    \"errorCode\": -7\n"))},
        {"showBreakpoint", [&bp] { handleShowBreakpoint(1, "f.zel", 4, 1, &bp); },
         notification(
             "showBreakpoint",
             objectParams("    \"file\": \"f.zel\",\n    \"line\": 4,\n    \"state\": 1,\n" +
                          bpMembers))},
        {"showBreakpoint without record", [] { handleShowBreakpoint(1, "f.zel", 4, 0, nullptr); },
         notification(
             "showBreakpoint",
             objectParams("    \"file\": \"f.zel\",\n    \"line\": 4,\n    \"state\": 0,\n" +
                          defaultBp))},
        {"breakpointMoved", [&bp] { handleBreakpointMoved(1, "f.zel", 2, 5, &bp); },
         notification("breakpointMoved",
                      objectParams("    \"file\": \"f.zel\",\n    \"oldLine\": 2,\n"
                                   "    \"newLine\": 5,\n" +
                                   bpMembers))},
        {"breakpointMoved without record", [] { handleBreakpointMoved(1, nullptr, 2, 5, nullptr); },
         notification("breakpointMoved", objectParams("    \"file\": \"\",\n    \"oldLine\": 2,\n"
                                                      "    \"newLine\": 5,\n" +
                                                      defaultBp))},
        {"openFile", [] { handleOpenFile(1, "x.zel", 7); },
         notification("openFile",
                      objectParams("    \"file\": \"x.zel\",\n    \"isCompiled\": true\n"))},
        {"openFile not compiled", [] { handleOpenFile(1, "x.zel", 0); },
         notification("openFile",
                      objectParams("    \"file\": \"x.zel\",\n    \"isCompiled\": false\n"))},
        {"compilerOpenFile", [] { handleCompilerOpenFile(1, "c\\d.zel"); },
         notification("compilerOpenFile", "  \"params\": \"c\\\\d.zel\"\n")},
        {"showCompileError", [] { handleShowCompileError(1, "e.zel", 3, 9, 2); },
         notification("showCompileError",
                      objectParams("    \"file\": \"e.zel\",\n    \"line\": 3,\n"
                                   "    \"char\": 9,\n    \"start\": 2\n"))},
        {"runtimeError", [] { handleRuntimeError(1, "bad\nthing"); },
         notification("runtimeError", "  \"params\": \"bad\\nthing\"\n")},
        {"modalMessage", [] { handleModalMessage(1, "T", "body", 1, 0); },
         notification("modalMessage",
                      objectParams("    \"title\": \"T\",\n    \"text\": \"body\",\n"
                                   "    \"isInfo\": true,\n    \"willExit\": false\n"))},
        {"delVar, name not escaped", [] { handleDeletedVariable(1, "A\"B"); },
         notification("delVar", "  \"params\": \"A\"B\"\n")},
        {"delVar without name", [] { handleDeletedVariable(1, nullptr); },
         notification("delVar", "  \"params\": \"\"\n")},
        {"pathChange", [] { handlePathChange(1, "+/lib:/x"); },
         notification("pathChange", "  \"params\": \"+\\/lib:\\/x\"\n")},
        {"promptChange", [] { handlePromptChange(1, "ZEL> "); },
         notification("promptChange", "  \"params\": \"ZEL> \"\n")},
        {"workingDirChange", [] { handleWorkingDirChange(1, nullptr); },
         notification("workingDirChange", "  \"params\": \"\"\n")},
        {"helpTopic", [] { handleHelpTopic(1, "print"); },
         notification("helpTopic", "  \"params\": \"print\"\n")},
        {"helpTopic without topic", [] { handleHelpTopic(1, nullptr); },
         notification("helpTopic", "  \"params\": \"\"\n")},
        {"debugSend without state", [] { handleDebugSend(1, nullptr); },
         notification("debugSend", objectParams(""))},
    };
    // Each case runs under its own capture, so a failure shows only that handler's message.
    for (const NotificationCase &c : cases) {
        EXPECT_EQ(captured(c.call), c.expected) << c.label;
    }
}

// All four spellings of the scratch name are silent, whatever their case. Names one letter shorter
// or longer are reported, so the whole name must match.
TEST(Notifications, PreferenceScratchVariableIsNeverReported) {
    for (const char *name : {"KOVUniqueGetPrefVariable", "kovuniquegetprefvariable",
                             "KOVUNIQUEGETPREFVARIABLE", "kOvUnIqUeGeTpReFvArIaBlE"}) {
        EXPECT_EQ(captured([name] { handleDeletedVariable(1, name); }), "") << name;
    }
    for (const char *name : {"KOVUniqueGetPrefVariabl", "KOVUniqueGetPrefVariableX"}) {
        EXPECT_NE(captured([name] { handleDeletedVariable(1, name); }), "") << name;
    }
}

TEST(Notifications, LifeStateStores) {
    // zel_state is reset first. Each handler then both writes its notification and stores its
    // state, so after each call the state reflects the handler called last. exitDone writes its
    // status, here -1, as a bare params.
    zel_state = 0;
    std::string text = captured([] { handleServerReady(1); });
    EXPECT_EQ(text, notification("serverReady", ""));
    EXPECT_EQ(zel_state.load(), ZEL_STATE_READY);

    EXPECT_EQ(captured([] { handleExitDone(1, -1); }),
              notification("exitDone", "  \"params\": -1\n"));
    EXPECT_EQ(zel_state.load(), ZEL_STATE_EXIT_DONE);
    EXPECT_EQ(captured([] { handleDeathHint(1); }), notification("deathHint", ""));
    EXPECT_EQ(zel_state.load(), ZEL_STATE_DEATH_HINT);
    EXPECT_EQ(captured([] { handleServerExit(1); }), notification("serverExit", ""));
    EXPECT_EQ(zel_state.load(), ZEL_STATE_SERVER_EXIT);
}

// The exact "tout" message for an escaped text and flags.
std::string toutText(const std::string &escaped, const std::string &flags) {
    // s is inserted already escaped and f as given, each on its own line inside the params object.
    return notification(
        "tout", objectParams("    \"s\": \"" + escaped + "\",\n    \"f\": " + flags + "\n"));
}

// The length decides what is written, not the terminator: length 0 gives an empty s despite a
// non-empty text, and a null text with length 9 does too. The last flags value is written as
// -2147483647 - 1 because 2147483648 does not fit in an int.
TEST(Notifications, ToutTextsAndFlags) {
    struct Case {
        const char *text;
        int length;
        int flags;
        std::string escaped;
        std::string flagText;
    } cases[] = {
        {"hello", 5, 4, "hello", "4"}, {"say \"x\"\nnext", 13, 0, "say \\\"x\\\"\\nnext", "0"},
        {"not empty", 0, 4, "", "4"},  // length 0: no text
        {nullptr, 9, 2, "", "2"},      {"a/b\\c", 5, -1, "a\\/b\\\\c", "-1"},
        {"x", 1, 12345, "x", "12345"}, {"x", 1, -2147483647 - 1, "x", "-2147483648"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(captured([&c] { handleOutput(1, c.flags, c.text, c.length); }),
                  toutText(c.escaped, c.flagText))
            << c.escaped;
    }
}

// The one-pass escaping of "tout" gives the very bytes of escapeJson, for
// random texts of every kind of byte (control characters, quotes, reverse
// solidi, UTF-8 of every length, bytes that are not UTF-8) and of lengths
// around the escaper's steps.
TEST(Notifications, ToutEscapesAsEscapeJsonDoes) {
    // With a fixed seed, a failing round repeats with the same text. The first 200 rounds aim
    // below 64 bytes; the last 100 aim at 4090 to 4101. Whole pieces are appended, so a text can
    // overshoot its length by up to five bytes.
    std::mt19937 random(20261217);
    const std::string pieces[] = {"a",
                                  "\"",
                                  "\\",
                                  "/",
                                  "\n",
                                  "\x01",
                                  "\x7f",
                                  "\xc3\xa9",
                                  "\xe2\x82\xac",
                                  "\xf0\x9f\x98\x80",
                                  "\xff",
                                  "\xed\xa0\x80",
                                  "\xe2\x82",
                                  "\\u0041",
                                  "z"};
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const size_t length = round < 200 ? random() % 64 : 4090 + random() % 12;
        while (text.size() < length)
            text += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        // escapeJson serves as the reference: the expected message is built from its output, not
        // written by hand.
        const std::string expected = toutText(escapeJson(text.c_str()), "0");
        EXPECT_EQ(
            captured([&] { handleOutput(1, 0, text.c_str(), static_cast<int>(text.size())); }),
            expected)
            << "round " << round;
    }
}

TEST(Notifications, ToutLongTextsAreWrittenWhole) {
    // Every length and flags pair must come out unbroken, with flags such as 10000 written in
    // full.
    for (size_t length : {934, 935, 5000, 200000}) {
        for (int flags : {0, 4, 10000}) {
            const std::string text(length, 'q');
            const std::string out =
                captured([&] { handleOutput(1, flags, text.c_str(), static_cast<int>(length)); });
            EXPECT_EQ(out, toutText(text, std::to_string(flags))) << length << " " << flags;
        }
    }
    // Escaping doubles the quotes: 467 quotes make 934 escaped characters.
    const std::string quotes(467, '"');
    std::string escaped;
    for (size_t i = 0; i < quotes.size(); ++i)
        escaped += "\\\"";
    EXPECT_EQ(captured([&] { handleOutput(1, 0, quotes.c_str(), 467); }), toutText(escaped, "0"));
    rapidjson::Document doc;
    // Parsing the escaped form with one more quote checks that the hand-built escaping is valid
    // JSON: 468 escaped quotes decode to a 468-character string.
    doc.Parse(toutText(escaped + "\\\"", "0").c_str());
    ASSERT_FALSE(doc.HasParseError());
    EXPECT_EQ(doc["params"]["s"].GetStringLength(), 468u);
}

}  // namespace

// info_test.cpp - the command history and the preferences.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "recording_client.h"

using kovtest::Recorder;

TEST(History, EachCommandRunWithDateAndTime) {
    // The command run with flags 2 is not recorded, which leaves count at 2. Each line is the
    // command followed by " <!-- YYYY-MM-DD HH:MM:SS -->".
    Recorder r;
    r.run("hx = 1");
    r.run("print(hx)");
    r.run("hidden = 2", 2);
    int count = -1;
    char **lines = KOV_GetRecallHistory(r.id(), &count);
    ASSERT_EQ(count, 2);
    const std::regex form("(.+) <!-- (\\d{4}-\\d\\d-\\d\\d) (\\d\\d:\\d\\d:\\d\\d) -->");
    std::cmatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
    EXPECT_EQ(m[1].str(), "hx = 1");
    ASSERT_TRUE(std::regex_match(lines[1], m, form)) << lines[1];
    EXPECT_EQ(m[1].str(), "print(hx)");
    int none = -1;
    // An unknown client id returns null and still sets the count to 0.
    EXPECT_EQ(KOV_GetRecallHistory(9999, &none), nullptr);
    EXPECT_EQ(none, 0);
}

// The history keeps its last 1000 lines; a list handed out keeps reading the
// same lines while later commands push its own out of the history and move
// the history to new storage (ASan sees any line freed too early).
TEST(History, BoundedAndHandedOutListStaysValid) {
    Recorder r;
    const auto command = [](int k) { return "h = " + std::to_string(k); };
    // Running 1005 commands drops the first five, so lines[0] is "h = 5" and lines[999] is "h =
    // 1004".
    for (int k = 0; k < 1005; ++k)
        r.run(command(k));
    int count = 0;
    char **lines = KOV_GetRecallHistory(r.id(), &count);
    ASSERT_EQ(count, 1000);
    const auto commandOf = [](const char *line) {
        const std::string text(line);
        return text.substr(0, text.find(" <!-- "));
    };
    EXPECT_EQ(commandOf(lines[0]), command(5));
    EXPECT_EQ(commandOf(lines[999]), command(1004));
    std::vector<std::string> before(lines, lines + count);
    // The next 2095 commands push every earlier line out, leaving "h = 2100" to "h = 3099". The
    // list handed out earlier must still compare equal to its saved copy.
    for (int k = 1005; k < 3100; ++k)
        r.run(command(k));
    for (int i = 0; i < count; ++i)
        ASSERT_EQ(lines[i], before[static_cast<size_t>(i)]) << i;
    lines = KOV_GetRecallHistory(r.id(), &count);
    ASSERT_EQ(count, 1000);
    EXPECT_EQ(commandOf(lines[0]), command(2100));
    EXPECT_EQ(commandOf(lines[999]), command(3099));
    // The returned array has a null entry after its count entries.
    EXPECT_EQ(lines[1000], nullptr);
}

TEST(History, ExitRequestIsRecordedAsExit) {
    Recorder r;
    // Flags 4 asks the session to exit. The command text is ignored and the history records the
    // plain word "exit".
    KOV_ExecuteString(r.id(), "ignored", 4);
    ASSERT_TRUE(r.waitFor("serverExit"));
    int count = 0;
    char **lines = KOV_GetRecallHistory(r.id(), &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(std::string(lines[0]).rfind("exit <!-- ", 0), 0u);
}

TEST(Preferences, DefaultsSetAndReadBack) {
    Recorder r;
    int count = 0;
    char **entries = KOV_GetZELPreferences(r.id(), &count);
    ASSERT_GT(count, 0);
    bool prompt = false;
    for (int i = 0; i < count; ++i)
        prompt = prompt || std::string(entries[i]).rfind("ZEL_PROMPT ", 0) == 0;
    EXPECT_TRUE(prompt);
    // Each KOV_GetZELPreferences here is paired with KOV_GetZELPreferencesFree once its entries
    // have been read or copied.
    KOV_GetZELPreferencesFree(r.id());

    // Each entry is a name followed by its value. An entry with no value reads back as the name
    // with a trailing space ("NOVALUE ").
    char e1[] = "ZEL_PROMPT My> ";
    char e2[] = "NEW_ONE two words";
    char e3[] = "NOVALUE";
    char *set[] = {e1, e2, e3};
    ASSERT_EQ(KOV_SetZELPreferences(r.id(), 3, set), 0);
    e1[0] = 'X'; /* the engine keeps copies */
    entries = KOV_GetZELPreferences(r.id(), &count);
    std::vector<std::string> got(entries, entries + count);
    KOV_GetZELPreferencesFree(r.id());
    EXPECT_NE(std::find(got.begin(), got.end(), "ZEL_PROMPT My> "), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "NEW_ONE two words"), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), "NOVALUE "), got.end());
    // The lower-case lookup finds the NEW_ONE entry. output() joins the printed text, giving "two
    // words".
    EXPECT_EQ(Recorder::output(r.run("print(pref('new_one'))")), "two words");
}

// The launcher's path operations on text, case by case.
#include "path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// An input path and the text a one-argument operation is expected to return for it.
struct UnaryCase {
    const char *path;
    const char *expected;
};

// A path, the name given with it, and the text a two-argument operation is expected to return.
struct BinaryCase {
    const char *path;
    const char *name;
    const char *expected;
};

// For "//" the last '/' is at index 1 and the loop steps back to 0, so only the root "/" is left;
// ".." is kept as plain text.
TEST(PathText, Parent) {
    const UnaryCase cases[] = {
        {"/opt/app/bin/arch/zel", "/opt/app/bin/arch"},
        {"/opt/app/bin/arch", "/opt/app/bin"},
        {"/zel", "/"},
        {"/", "/"},
        {"//", "/"},
        {"zel", ""},
        {"", ""},
        {"a/b", "a"},
        {"a/", "a"},
        {"/a/b/", "/a/b"},
        {"/a//b", "/a"},
        {"/a/../b", "/a/.."},
        {"./zel", "."},
    };
    // Each failure names the input path it came from.
    for (const UnaryCase &c : cases)
        EXPECT_EQ(path_parent(c.path), c.expected) << "parent of \"" << c.path << "\"";
}

// path_join adds no separator after a trailing '/', so "/opt/app//" keeps both of its own, while
// an empty name after "/a" still gets one.
TEST(PathText, Join) {
    const BinaryCase cases[] = {
        {"", "lib", "lib"},
        {"/", "lib", "/lib"},
        {"/opt/app", "lib", "/opt/app/lib"},
        {"/opt/app/", "lib", "/opt/app/lib"},
        {"/opt/app//", "lib", "/opt/app//lib"},
        {"rel", "hook", "rel/hook"},
        {"/a", "", "/a/"},
    };
    for (const BinaryCase &c : cases)
        EXPECT_EQ(path_join(c.path, c.name), c.expected)
            << "\"" << c.path << "\" joined with \"" << c.name << "\"";
}

// Blanks, '$' and ';' are copied as they are, since nothing in the text is interpreted.
TEST(PathText, ReplaceLastComponent) {
    const BinaryCase cases[] = {
        {"/opt/app/bin/arch/zel_url_scheme", "zel", "/opt/app/bin/arch/zel"},
        {"/zel_url_scheme", "zel", "/zel"},
        {"/opt/app/", "zel", "/opt/app/zel"},
        {"zel_url_scheme", "zel", "zel"},
        {"", "zel", "zel"},
        {"/a b/$x;y/prog", "zel", "/a b/$x;y/zel"},
    };
    for (const BinaryCase &c : cases)
        EXPECT_EQ(path_replace_last_component(c.path, c.name), c.expected)
            << "last component of \"" << c.path << "\" replaced by \"" << c.name << "\"";
}

// A path ending in '/' has an empty last component.
TEST(PathText, LastComponent) {
    const UnaryCase cases[] = {
        {"/opt/app/bin/arch/zel", "zel"}, {"/zel", "zel"}, {"zel", "zel"}, {"/opt/", ""}, {"", ""},
    };
    for (const UnaryCase &c : cases)
        EXPECT_EQ(path_last_component(c.path), c.expected)
            << "last component of \"" << c.path << "\"";
}

// The chain by which the launcher finds its files, from the executable's path.
TEST(PathText, LauncherLayout) {
    struct LayoutCase {
        const char *executable;
        const char *directory;
        const char *hook;
    };
    const LayoutCase cases[] = {
        {"/opt/app/bin/arch/zel_url_scheme", "/opt/app/bin/arch", "/opt/app/lib/hook"},
        {"/zel_url_scheme", "/", "/lib/hook"},
        {"/bin/zel_url_scheme", "/bin", "/lib/hook"},
        {"/a/b/zel_url_scheme", "/a/b", "/lib/hook"},
        // An unknown executable path: no directory to change to.
        {"", "", "lib/hook"},
    };
    for (const LayoutCase &c : cases) {
        // The same chain as the launcher's zelrt_directory and zelhook_directory: for
        // "/a/b/zel_url_scheme" the directory is "/a/b", its two parents end at "/", and the hook
        // is "/lib/hook".
        const std::string directory = path_parent(path_replace_last_component(c.executable, "zel"));
        EXPECT_EQ(directory, c.directory) << c.executable;
        EXPECT_EQ(path_join(path_join(path_parent(path_parent(directory)), "lib"), "hook"), c.hook)
            << c.executable;
    }
}

}  // namespace

// Named variables and system variables.
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>

namespace {

// A create argument of 0 only looks up, giving NULL for an unknown name; 1 creates the variable.
// Names are stored upper-case and matched in any case. A temporary has no name.
TEST(NamedVariables, CreateFindIgnoringCase) {
    EXPECT_EQ(ZEL_FindNamedVariableLevel("alpha", 0, 0), nullptr);
    ZelVariable *a = ZEL_FindNamedVariableLevel("alpha", 1, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type, ZEL_TYP_UNDEFINED);
    EXPECT_FALSE(a->flags & ZEL_V_TEMPORARY);
    EXPECT_EQ(ZEL_FindNamedVariableLevel("ALPHA", 0, 0), a);
    EXPECT_EQ(ZEL_FindNamedVariableLevel("Alpha", 1, -2), a);  // -2: the main level here
    EXPECT_STREQ(ZEL_VarName(a), "ALPHA");
    Tmp t = hold(ZEL_GettmpLong(1));
    EXPECT_EQ(ZEL_VarName(t.get()), nullptr);
}

// The rejected names show the rule: no empty name, no leading digit, and no space, @ or hyphen.
// "_ok$1" shows that a leading underscore, a $ and a later digit are accepted. Level 7 is refused.
TEST(NamedVariables, InvalidNamesAndLevels) {
    for (const char *bad : {"", "1abc", "a b", "@pi", "a-b"})
        EXPECT_EQ(ZEL_FindNamedVariableLevel(bad, 1, 0), nullptr) << bad;
    EXPECT_EQ(ZEL_FindNamedVariableLevel(nullptr, 1, 0), nullptr);
    EXPECT_EQ(ZEL_FindNamedVariableLevel("ok", 1, 7), nullptr);
    EXPECT_NE(ZEL_FindNamedVariableLevel("_ok$1", 1, 0), nullptr);
}

// Five hundred later creations must not move the first record, so pointers to named variables stay
// valid as the table grows.
TEST(NamedVariables, RecordsKeepTheirAddress) {
    ZelVariable *first = ZEL_FindNamedVariableLevel("first", 1, 0);
    ZEL_VarCopy(ZEL_GettmpLong(11), first);
    for (int k = 0; k < 500; ++k)
        ZEL_FindNamedVariableLevel(("v" + std::to_string(k)).c_str(), 1, 0);
    EXPECT_EQ(ZEL_FindNamedVariableLevel("FIRST", 0, 0), first);
    EXPECT_EQ(first->value.l, 11);
}

// zelx_ResetAll clears earlier tests' variables, so the count is exactly 3. Names come back
// upper-case and in creation order, and are released with their count. A second delete of the same
// name returns 0.
TEST(NamedVariables, NamesInCreationOrderAndDeletion) {
    zelx_ResetAll();
    for (const char *n : {"c", "a", "b"})
        ZEL_FindNamedVariableLevel(n, 1, 0);
    char **names = nullptr;
    int count = zelx_NamedVariableNames(&names);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(names[0], "C");
    EXPECT_STREQ(names[2], "B");
    zelx_FreeNames(count, names);
    EXPECT_EQ(zelx_DeleteNamedVariable("a"), 1);
    EXPECT_EQ(zelx_DeleteNamedVariable("a"), 0);
    EXPECT_EQ(ZEL_FindNamedVariableLevel("A", 0, 0), nullptr);
}

// release hands the object's temporary to ZEL_VarCopy, which consumes it. Deleting X then drops
// the last reference, so the heap entry disappears.
TEST(NamedVariables, DeletingReleasesObjects) {
    ZelVariable *x = ZEL_FindNamedVariableLevel("x", 1, 0);
    ZEL_VarCopy(newObject("LIST").release(), x);
    HVID id = x->value.hvid;
    ASSERT_NE(ZEL_HeapVarHashFind(id), nullptr);
    zelx_DeleteNamedVariable("X");
    EXPECT_EQ(ZEL_HeapVarHashFind(id), nullptr);
}

// Fetches a system variable as callers do; NULL when there is none.
ZelVariable *sysvar(const char *name) {
    // The hash is computed the same way callers compute it.
    ZelSysvarHandle h = ZEL_SysvarLookup(ZEL_IdentHash(name, 0, 1, 2, 0));
    return h ? ZEL_SysvarGet(h) : nullptr;
}

// "pi" and "@PI" resolve like "@pi", so the lookup takes the name with or without @ and in any
// case. @dir and @version return new temporaries; the other entries return records the caller must
// not free.
TEST(SystemVariables, LookupTable) {
    struct Case {
        const char *name;
        int type;
        bool temporary;
    } cases[] = {{"@pi", ZEL_TYP_FLOAT64, false},  {"pi", ZEL_TYP_FLOAT64, false},
                 {"@PI", ZEL_TYP_FLOAT64, false},  {"@null", ZEL_TYP_UNDEFINED, false},
                 {"@path", ZEL_TYP_STRING, false}, {"@prompt", ZEL_TYP_STRING, false},
                 {"@dir", ZEL_TYP_STRING, true},   {"@version", ZEL_TYP_STRUCTURE, true}};
    for (const Case &c : cases) {
        ZelVariable *v = sysvar(c.name);
        ASSERT_NE(v, nullptr) << c.name;
        EXPECT_EQ(v->type, c.type) << c.name;
        EXPECT_EQ((v->flags & ZEL_V_TEMPORARY) != 0, c.temporary) << c.name;
        if (v->flags & ZEL_V_TEMPORARY)
            ZEL_Deltmp(v);
    }
    EXPECT_EQ(ZEL_SysvarLookup(ZEL_IdentHash("@nosuch", 0, 1, 2, 0)), nullptr);
    EXPECT_EQ(ZEL_SysvarGet(nullptr), nullptr);
}

// @dir must equal the process's working directory. The @version tags are found by name, and
// zelx_StructGetTag matches "address_bits" in lower case. The value 64 assumes a 64-bit build.
TEST(SystemVariables, Values) {
    EXPECT_DOUBLE_EQ(sysvar("@pi")->value.d, 3.14159265358979323846);
    EXPECT_TRUE(sysvar("@null")->flags & ZEL_V_NULL_VALUE);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    Tmp dir = hold(sysvar("@dir"));
    EXPECT_STREQ(dir->value.str.text, cwd);
    Tmp version = hold(sysvar("@version"));
    ZelStructDefinition *def = version->value.s.sdef;
    ASSERT_EQ(ZEL_StructNumTags(def), 4);
    for (const char *tag : {"NUMBER", "CPU", "SYSTEM", "ADDRESS_BITS"})
        EXPECT_GE(ZEL_StructTagInfoByName(def, tag, 2, nullptr), 0) << tag;
    Tmp bits = hold(zelx_StructGetTag(version.get(), "address_bits"));
    EXPECT_EQ(ZEL_LongScalar(bits.get()), 64);
}

// zelx_SysvarSet returns 0 on success and -1 when it refuses. Here it refuses read-only @pi, an
// unknown name, a number for STRING @path, and a directory that cannot be entered, which also sets
// the error text. zelx_SysvarPeek takes names without @. The six names are pi, null, path, prompt,
// dir and version.
TEST(SystemVariables, SetAndPeek) {
    EXPECT_EQ(zelx_SysvarSet("@prompt", ZEL_StrToSTRING("MY> ")), 0);
    EXPECT_STREQ(zelx_SysvarPeek("prompt")->value.str.text, "MY> ");
    EXPECT_STREQ(sysvar("@prompt")->value.str.text, "MY> ");
    EXPECT_EQ(zelx_SysvarSet("@pi", ZEL_GettmpDouble(3)), -1);
    EXPECT_EQ(zelx_SysvarSet("@nosuch", ZEL_GettmpDouble(3)), -1);
    EXPECT_EQ(zelx_SysvarSet("@path", ZEL_GettmpDouble(3)), -1);
    EXPECT_EQ(zelx_SysvarSet("@dir", ZEL_StrToSTRING("/nonexistent/dir/x")), -1);
    EXPECT_STREQ(zelx_LastError(),
                 "Cannot make /nonexistent/dir/x the working directory: No such file or directory");
    EXPECT_EQ(zelx_SysvarPeek("@nosuch"), nullptr);
    char **names = nullptr;
    int count = zelx_SystemVariableNames(&names);
    EXPECT_EQ(count, 6);
    zelx_FreeNames(count, names);
}

}  // namespace

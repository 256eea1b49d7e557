// Objects: LIST, HASH, ORDEREDHASH, PYTHON and the plain class.
#include "fake_python.h"
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

const ZelKeywordBlock kPosition = {0, "POSITION"};

std::string stringOf(const ZelVariable *v) {
    return v && v->type == ZEL_TYP_STRING ? (v->value.str.length ? v->value.str.text : "")
                                          : "<not a string>";
}

TEST(ListClass, AddCountGet) {
    // Method names are matched without regard to case: Add, add, COUNT, GET and Get all reach the
    // list's methods.
    Tmp list = newObject("LIST");
    HVID id = list->value.hvid;
    Tmp item = hold(ZEL_StrToSTRING("first"));
    ASSERT_EQ(callMethod(id, "Add", nullptr, {item.get()}), 0);
    // Deleting the caller's string before GET means the "first" read back at index 0 can only come
    // from the list's copy.
    ZEL_Delvar(item.get());  // the list holds its own copy
    Tmp n = hold(ZEL_GettmpLong(7));
    ASSERT_EQ(callMethod(id, "add", nullptr, {n.get()}), 0);
    Tmp count;
    ASSERT_EQ(callMethod(id, "COUNT", &count, {}), 0);
    // Two Adds, a string and then a number, so COUNT gives 2; one list takes items of mixed types.
    EXPECT_EQ(ZEL_LongScalar(count.get()), 2);
    Tmp pos = hold(ZEL_GettmpLong(0)), got;
    // The index goes in under the POSITION keyword from kPosition rather than as a plain argument.
    ASSERT_EQ(callMethod(id, "GET", &got, {pos.get()}, &kPosition), 0);
    EXPECT_EQ(stringOf(got.get()), "first");
    // The value handed back by GET is marked temporary.
    EXPECT_TRUE(got->flags & ZEL_V_TEMPORARY);
    Tmp one = hold(ZEL_GettmpLong(1));
    ASSERT_EQ(callMethod(id, "Get", &got, {one.get()}), 0);  // positional
    // Index 1 is the second Add, the number 7.
    EXPECT_EQ(got->value.l, 7);
}

TEST(ListClass, GetOutOfRangeFailsWithMessage) {
    Tmp list = newObject("LIST");
    Tmp pos = hold(ZEL_GettmpLong(0)), got;
    Capture capture;
    // Index 0 on an empty list is out of range: the call gives -1, leaves got null and sends
    // exactly one message to the capture.
    EXPECT_EQ(callMethod(list->value.hvid, "GET", &got, {pos.get()}, &kPosition), -1);
    EXPECT_EQ(got, nullptr);
    ASSERT_EQ(Capture::calls().size(), 1u);
    EXPECT_NE(Capture::calls()[0].text.find("out of range"), std::string::npos);
    // A string index is refused as well, even one whose text reads as a valid index.
    Tmp str = hold(ZEL_StrToSTRING("0"));
    EXPECT_EQ(callMethod(list->value.hvid, "GET", &got, {str.get()}, &kPosition), -1);
}

// Builds a list of strings in the given order; Add's results are not checked, so a failing Add
// shows up only later as a wrong count or content.
Tmp stringList(std::vector<const char *> texts) {
    Tmp list = newObject("LIST");
    for (const char *t : texts) {
        Tmp s = hold(ZEL_StrToSTRING(t));
        callMethod(list->value.hvid, "Add", nullptr, {s.get()});
    }
    return list;
}

TEST(ListClass, ToArrayOfStrings) {
    Tmp list = stringList({"a", "", "ccc"});
    Tmp arr;
    // One string element per item; the empty middle item stays as an element of length 0 rather
    // than being dropped.
    ASSERT_EQ(callMethod(list->value.hvid, "ToArray", &arr, {}), 0);
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->type, ZEL_TYP_STRING);
    EXPECT_EQ(arr->value.arr->dimensionCount, 1);
    EXPECT_EQ(arr->value.arr->dimensions[0], 3);
    auto *s = reinterpret_cast<ZelString *>(arr->value.arr->data);
    EXPECT_STREQ(s[0].text, "a");
    EXPECT_EQ(s[1].length, 0);
    EXPECT_STREQ(s[2].text, "ccc");
}

TEST(ListClass, ToArrayOfNestedListsInnermostFirst) {
    Tmp outer = newObject("LIST");
    Tmp r0 = stringList({"a", "b", "c"}), r1 = stringList({"d", "e", "f"});
    callMethod(outer->value.hvid, "Add", nullptr, {r0.get()});
    callMethod(outer->value.hvid, "Add", nullptr, {r1.get()});
    Tmp arr;
    // Two inner lists of three become a 3x2 array: the inner length is dimension 0 and the outer
    // count dimension 1, so each inner list is contiguous and item i of list j sits at j*3+i, e.g.
    // "e" at 1*3+1 = 4.
    ASSERT_EQ(callMethod(outer->value.hvid, "ToArray", &arr, {}), 0);
    EXPECT_EQ(arr->value.arr->dimensionCount, 2);
    EXPECT_EQ(arr->value.arr->dimensions[0], 3);
    EXPECT_EQ(arr->value.arr->dimensions[1], 2);
    auto *s = reinterpret_cast<ZelString *>(arr->value.arr->data);
    const char *order[] = {"a", "b", "c", "d", "e", "f"};
    for (int k = 0; k < 6; ++k)
        EXPECT_STREQ(s[k].text, order[k]);
}

TEST(ListClass, ToArrayRefusesRaggedAndMixedLists) {
    Tmp ragged = newObject("LIST");
    Tmp r0 = stringList({"a", "b"}), r1 = stringList({"c"});
    callMethod(ragged->value.hvid, "Add", nullptr, {r0.get()});
    callMethod(ragged->value.hvid, "Add", nullptr, {r1.get()});
    Tmp arr;
    Capture quiet;
    // Inner lists of lengths 2 and 1 can't form a rectangle, so ToArray gives -1.
    EXPECT_EQ(callMethod(ragged->value.hvid, "ToArray", &arr, {}), -1);
    Tmp s = hold(ZEL_StrToSTRING("x"));
    callMethod(r0->value.hvid, "Add", nullptr, {s.get()});  // r0 now has 3, r1 still 1
    Tmp mixed = newObject("LIST");
    callMethod(mixed->value.hvid, "Add", nullptr, {r1.get()});
    callMethod(mixed->value.hvid, "Add", nullptr, {s.get()});
    // Mixing a list item with a string item is refused in the same way.
    EXPECT_EQ(callMethod(mixed->value.hvid, "ToArray", &arr, {}), -1);
}

// Hash helpers: set key/value temporaries, then walk the hash as callers do.
void set(HVID id, ZelVariable *key, ZelVariable *value) {
    // Takes ownership of both temporaries and fails the current test if Set does not give 0.
    Tmp k = hold(key), v = hold(value);
    ASSERT_EQ(callMethod(id, "Set", nullptr, {k.get(), v.get()}), 0);
}

std::vector<std::pair<std::string, std::string>> walk(HVID id) {
    std::vector<std::pair<std::string, std::string>> seen;
    // One key and one value variable are reused for every step of the walk; their temporary flag
    // is cleared while in use and set again before ZEL_Deltmp frees them.
    ZelVariable *value = ZEL_Gettmp(), *key = ZEL_Gettmp();
    value->flags &= ~ZEL_V_TEMPORARY;
    key->flags &= ~ZEL_V_TEMPORARY;
    // At most 100 steps, so a walk whose result never reaches 0 still ends.
    for (int guard = 0; guard < 100; ++guard) {
        Tmp more;
        // Each call fills value and key with the next entry and gives a nonzero result while it
        // produced one; an error or a 0 ends the walk.
        if (callMethod(id, "_OVERLOADFOREACH", &more, {value, key}) != 0 ||
            ZEL_LongScalar(more.get()) == 0)
            break;
        char kb[64], vb[64];
        seen.push_back({zelx_ValueText(key, kb, sizeof kb), zelx_ValueText(value, vb, sizeof vb)});
    }
    value->flags |= ZEL_V_TEMPORARY;
    key->flags |= ZEL_V_TEMPORARY;
    ZEL_Deltmp(value);
    ZEL_Deltmp(key);
    return seen;
}

TEST(HashClass, InsertionOrderForBothClasses) {
    // Both classes give entries back in the order they were first set, not sorted: "zeta" comes
    // before "alpha".
    for (const char *cls : {"HASH", "ORDEREDHASH"}) {
        Tmp h = newObject(cls);
        set(h->value.hvid, ZEL_StrToSTRING("zeta"), ZEL_GettmpLong(1));
        set(h->value.hvid, ZEL_StrToSTRING("alpha"), ZEL_GettmpLong(2));
        set(h->value.hvid, ZEL_GettmpLong(5), ZEL_StrToSTRING("five"));
        auto seen = walk(h->value.hvid);
        ASSERT_EQ(seen.size(), 3u) << cls;
        EXPECT_EQ(seen[0], std::make_pair(std::string("zeta"), std::string("1")));
        EXPECT_EQ(seen[1], std::make_pair(std::string("alpha"), std::string("2")));
        // The integer key 5 comes back as the text "5".
        EXPECT_EQ(seen[2], std::make_pair(std::string("5"), std::string("five")));
        EXPECT_EQ(walk(h->value.hvid).size(), 3u);  // a second walk starts over
    }
}

TEST(HashClass, KeysCompareByValue) {
    Tmp h = newObject("HASH");
    HVID id = h->value.hvid;
    set(id, ZEL_GettmpLong(1), ZEL_StrToSTRING("int"));
    set(id, ZEL_GettmpDouble(1.0), ZEL_StrToSTRING("double"));
    set(id, number(ZEL_TYP_BYTE, 1), ZEL_StrToSTRING("byte"));
    set(id, ZEL_StrToSTRING("1"), ZEL_StrToSTRING("text"));
    set(id, ZEL_GettmpDouble(1.5), ZEL_StrToSTRING("half"));
    // The integer 1, the double 1.0 and the byte 1 are one key, while the string "1" and the
    // double 1.5 are separate keys, so five Sets leave three entries.
    Tmp count;
    ASSERT_EQ(callMethod(id, "COUNT", &count, {}), 0);
    EXPECT_EQ(ZEL_LongScalar(count.get()), 3);
    auto seen = walk(id);
    EXPECT_EQ(seen[0].second, "byte");  // the first key kept, its value replaced
    // The second entry is the string key "1", kept apart from the numeric one.
    EXPECT_EQ(seen[1].first, "1");
    EXPECT_EQ(seen[1].second, "text");
}

TEST(HashClass, SetRefusesBadKeysAndValues) {
    Tmp h = newObject("HASH");
    Tmp arrKey = hold(indexArray({2})), undefined = hold(ZEL_Gettmp()), v = hold(ZEL_GettmpLong(1));
    Capture quiet;
    // An array can't be a key.
    EXPECT_EQ(callMethod(h->value.hvid, "Set", nullptr, {arrKey.get(), v.get()}), -1);
    // An undefined value is refused.
    EXPECT_EQ(callMethod(h->value.hvid, "Set", nullptr, {v.get(), undefined.get()}), -1);
    // Set needs both a key and a value; one argument gives -1.
    EXPECT_EQ(callMethod(h->value.hvid, "Set", nullptr, {v.get()}), -1);
    Tmp nul = hold(ZEL_Gettmp());
    nul->flags |= ZEL_V_NULL_VALUE;
    // A null value, unlike an undefined one, is accepted.
    EXPECT_EQ(callMethod(h->value.hvid, "Set", nullptr, {v.get(), nul.get()}), 0);
}

TEST(HashClass, ValuesHoldReferencesUntilTheHashGoes) {
    Tmp h = newObject("ORDEREDHASH");
    Tmp inner = newObject("LIST");
    HVID innerId = inner->value.hvid;
    set(h->value.hvid, ZEL_StrToSTRING("k"), ZEL_GettmpObjRef(innerId));
    // Dropping the test's own reference leaves only the one held by the hash, so the count is 1
    // and the list stays alive.
    inner.reset();
    EXPECT_EQ(zelx_HeapRefCount(innerId), 1);
    h.reset();
    // Freeing the hash releases that last reference, and the list's heap record is gone.
    EXPECT_EQ(ZEL_HeapVarHashFind(innerId), nullptr);
}

TEST(Classes, IsA) {
    struct Case {
        const char *cls, *asked;
        int expected;
    } cases[] = {{"LIST", "LIST", 1},
                 {"LIST", "list", 1},
                 {"LIST", "HASH", 0},
                 {"HASH", "HASH", 1},
                 {"HASH", "ORDEREDHASH", 0},
                 {"ORDEREDHASH", "HASH", 1},
                 {"ORDEREDHASH", "ORDEREDHASH", 1},
                 {"Widget", "WIDGET", 1},
                 {"Widget", "LIST", 0}};
    // Class names match without regard to case; ORDEREDHASH counts as a HASH but not the other way
    // round, and a plain class answers to its own name only; the answer is a BYTE in each case.
    for (const Case &c : cases) {
        Tmp obj = newObject(c.cls);
        Tmp name = hold(ZEL_StrToSTRING(c.asked));
        ZelVariable *argv[] = {obj.get(), name.get()};
        Tmp answer = hold(ZEL_ObjIsA(2, argv));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->type, ZEL_TYP_BYTE);
        EXPECT_EQ(ZEL_LongScalar(answer.get()), c.expected) << c.cls << " isa " << c.asked;
    }
    // a caller's own zero-filled reference view to a dead object
    ZelVariable view{};
    view.type = ZEL_TYP_OBJECT_REFERENCE;
    view.value.hvid = 999;
    Tmp name = hold(ZEL_StrToSTRING("LIST"));
    ZelVariable *argv[] = {&view, name.get()};
    // A reference whose id has no heap record gives 0 rather than failing.
    Tmp answer = hold(ZEL_ObjIsA(2, argv));
    EXPECT_EQ(ZEL_LongScalar(answer.get()), 0);
}

TEST(Classes, PlainClassHasNameAndNoMethods) {
    Tmp obj = newObject("Widget");
    ASSERT_TRUE(obj);
    HVID id = obj->value.hvid;
    // A plain class keeps its name in upper case, both as its class and in its NAME tag.
    EXPECT_STREQ(zelx_ObjectClass(id), "WIDGET");
    ZelHeapRecord *rec = ZEL_HeapVarHashFind(id);
    int64_t off = ZEL_StructTagInfoByName(rec->variable.value.s.sdef, "NAME", 2, nullptr);
    ASSERT_GE(off, 0);
    EXPECT_STREQ(readAt<ZelString>(rec->variable.value.s.arr->data, off).text, "WIDGET");
    Capture capture;
    // A plain class has no methods: calling one gives -1 and one message naming the method in
    // upper case.
    EXPECT_EQ(callMethod(id, "Frob", nullptr, {}), -1);
    ASSERT_EQ(Capture::calls().size(), 1u);
    EXPECT_NE(Capture::calls()[0].text.find("FROB"), std::string::npos);
    // A method call on an id with no object fails too and adds a second message.
    EXPECT_EQ(callMethod(12345, "COUNT", nullptr, {}), -1);
    EXPECT_EQ(Capture::calls().size(), 2u);
}

TEST(Classes, BadClassNamesMakeNothing) {
    Tmp n = hold(ZEL_GettmpLong(1));
    ZelVariable *argv[] = {n.get()};
    // A class name that is not a string makes nothing.
    EXPECT_EQ(ZEL_ObjNew(1, argv, nullptr), nullptr);
    // Neither does a name containing a space, nor a call with no arguments at all.
    EXPECT_EQ(newObject("not valid"), nullptr);
    EXPECT_EQ(ZEL_ObjNew(0, nullptr, nullptr), nullptr);
    EXPECT_EQ(newObject("PYTHON"), nullptr);  // needs the address
}

Tmp pythonObject(int64_t address) {
    // Makes a PYTHON object from the class name and the wrapped address passed as a MEMINT.
    Tmp cls = hold(ZEL_StrToSTRING("PYTHON")), addr = hold(ZEL_GettmpMEMINT(address));
    ZelVariable *argv[] = {cls.get(), addr.get()};
    return hold(ZEL_ObjNew(2, argv, nullptr));
}

int64_t pyidOf(HVID id) {
    ZelHeapRecord *rec = ZEL_HeapVarHashFind(id);
    // Reads the object's array descriptor and structure definition from fixed byte offsets of the
    // heap record, then the PYID tag from the element data.
    auto *desc = readAt<ZelArrayDescriptor *>(rec, 32);
    auto *def = readAt<ZelStructDefinition *>(rec, 40);
    return readAt<int64_t>(desc->data, ZEL_StructTagInfoByName(def, "PYID", 2, nullptr));
}

TEST(PythonClass, KeepsWrappedObjectAliveWhileHeld) {
    // fakepy keeps its recorded calls in shared state, so each test clears it first.
    fakepy::reset();
    // A static gives an address that outlives the object; the fake only records it.
    static int wrapped;
    void *address = &wrapped;
    Tmp obj = pythonObject(reinterpret_cast<int64_t>(address));
    ASSERT_TRUE(obj);
    EXPECT_EQ(pyidOf(obj->value.hvid), reinterpret_cast<int64_t>(address));
    // Creating the object takes one reference on the address and releases none.
    ASSERT_EQ(fakepy::increfs.size(), 1u);
    EXPECT_EQ(fakepy::increfs[0], address);
    EXPECT_TRUE(fakepy::decrefs.empty());
    obj.reset();  // this thread "holds the GIL": dropped at once
    ASSERT_EQ(fakepy::decrefs.size(), 1u);
    EXPECT_EQ(fakepy::decrefs[0], address);
}

TEST(PythonClass, DropWithoutGilGoesToPendingCall) {
    fakepy::reset();
    static int wrapped;
    Tmp obj = pythonObject(reinterpret_cast<int64_t>(&wrapped));
    // With the lock reported as not held, dropping the object must not release the reference
    // directly.
    fakepy::gilHeld = 0;
    obj.reset();
    EXPECT_TRUE(fakepy::decrefs.empty());
    // Instead one pending call is queued, and running it releases the reference on the same
    // address.
    ASSERT_EQ(fakepy::pending.size(), 1u);
    fakepy::runPending();
    ASSERT_EQ(fakepy::decrefs.size(), 1u);
    EXPECT_EQ(fakepy::decrefs[0], static_cast<void *>(&wrapped));
}

TEST(PythonClass, MainModuleTakesNoReference) {
    fakepy::reset();
    // Address -1 is stored as PYID unchanged, but no reference is taken or released for it.
    Tmp obj = pythonObject(-1);
    ASSERT_TRUE(obj);
    EXPECT_EQ(pyidOf(obj->value.hvid), -1);
    obj.reset();
    EXPECT_TRUE(fakepy::increfs.empty());
    EXPECT_TRUE(fakepy::decrefs.empty());
}

}  // namespace

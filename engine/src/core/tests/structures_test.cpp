// Structures: definitions, tag look-ups, nested and array tags, arrays of
// structures, reading and setting tags.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

// { A: INT32 5, NAME: 'x', V: FLOAT64[3], INNER: { B: INT16 2 } }
ZelVariable *sample() {
    const char *innerNames[] = {"b"};
    ZelVariable *innerValues[] = {number(ZEL_TYP_INT16, 2)};
    ZelVariable *inner = zelx_StructNew(1, innerNames, innerValues);
    ZelVariable *v = nullptr;
    int64_t dims[] = {3};
    // Three FLOAT64 values, 0.5, 1.5 and 2.5, written 8 bytes apart into the new array's data.
    char *data = ZEL_MakeTempArray(ZEL_TYP_FLOAT64, 1, dims, 1, &v);
    for (int k = 0; k < 3; ++k) {
        double d = k + 0.5;
        std::memcpy(data + 8 * k, &d, 8);
    }
    // Names are given in mixed case; the tags come out upper-cased.
    const char *names[] = {"a", "Name", "V", "inner"};
    ZelVariable *values[] = {ZEL_GettmpLong(5), ZEL_StrToSTRING("x"), v, inner};
    return zelx_StructNew(4, names, values);
}

TEST(Structures, OneElementLayout) {
    Tmp s = hold(sample());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->type, ZEL_TYP_STRUCTURE);
    EXPECT_FALSE(s->flags & ZEL_V_ARRAY);
    // Reads the array descriptor and definition pointers straight from byte offsets 8 and 16 of
    // the variable.
    auto *desc = readAt<ZelArrayDescriptor *>(s.get(), 8);
    auto *def = readAt<ZelStructDefinition *>(s.get(), 16);
    ASSERT_NE(desc, nullptr);
    // A single structure is still held as a one-dimensional array of one element, so its data
    // length equals one element's.
    EXPECT_EQ(desc->dimensionCount, 1);
    EXPECT_EQ(desc->dimensions[0], 1);
    EXPECT_EQ(desc->byteLength, desc->elementLength);
    EXPECT_EQ(ZEL_StructNumTags(def), 4);
    int64_t count = 0;
    char *data = nullptr;
    // ZEL_VarGetData reports that one element and the descriptor's own data pointer.
    ZEL_VarGetData(s.get(), &count, &data, 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(data, desc->data);
}

TEST(Structures, TagsInOrderWithDescriptors) {
    Tmp s = hold(sample());
    ZelStructDefinition *def = s->value.s.sdef;
    const char *expected[] = {"A", "NAME", "V", "INNER"};
    const int types[] = {ZEL_TYP_INT32, ZEL_TYP_STRING, ZEL_TYP_FLOAT64, ZEL_TYP_STRUCTURE};
    char *elem = s->value.s.arr->data;
    for (int t = 0; t < 4; ++t) {
        ZelVariable *desc = nullptr;
        // Each tag's offset within the element and its descriptor; the look-up by name must give
        // the same offset.
        int64_t offset = ZEL_StructTagInfoByIndex(def, t, 2, &desc);
        ASSERT_GE(offset, 0);
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(desc->type, types[t]);
        EXPECT_STREQ(ZEL_StructTagNameByIndex(def, t, 2, nullptr), expected[t]);
        EXPECT_EQ(ZEL_StructTagInfoByName(def, expected[t], 2, nullptr), offset);
        if (t == 0) {
            EXPECT_EQ(readAt<int32_t>(elem, offset), 5);
        }
        if (t == 1) {
            EXPECT_STREQ(readAt<ZelString>(elem, offset).text, "x");
        }
        if (t == 2) {
            EXPECT_TRUE(desc->flags & ZEL_V_ARRAY);
            EXPECT_EQ(desc->value.arr->dimensions[0], 3);
            // The third double sits at offset + 2 * 8 = offset + 16 and holds 2.5.
            EXPECT_EQ(readAt<double>(elem, offset + 16), 2.5);
        }
        if (t == 3) {
            // a structure tag: ARRAY set, one element, the nested definition at 16
            EXPECT_TRUE(desc->flags & ZEL_V_ARRAY);
            ZelStructDefinition *inner = readAt<ZelStructDefinition *>(desc, 16);
            EXPECT_EQ(ZEL_StructNumTags(inner), 1);
            int64_t b = ZEL_StructTagInfoByName(inner, "B", 2, nullptr);
            // B's offset is relative to the nested structure, so it is added to the INNER tag's
            // offset.
            EXPECT_EQ(readAt<int16_t>(elem, offset + b), 2);
        }
    }
    // Indexes past either end, an unknown name and a null definition all give -1, and an unknown
    // index gives a null name.
    EXPECT_EQ(ZEL_StructTagInfoByIndex(def, 4, 2, nullptr), -1);
    EXPECT_EQ(ZEL_StructTagInfoByIndex(def, -1, 2, nullptr), -1);
    EXPECT_EQ(ZEL_StructTagInfoByName(def, "missing", 2, nullptr), -1);
    EXPECT_EQ(ZEL_StructTagNameByIndex(def, 9, 2, nullptr), nullptr);
    EXPECT_EQ(ZEL_StructTagInfoByName(nullptr, "A", 2, nullptr), -1);
}

TEST(Structures, TagNamesIgnoreCase) {
    Tmp s = hold(sample());
    // Both the definition look-up and zelx_StructGetTag match tag names in any case.
    EXPECT_GE(ZEL_StructTagInfoByName(s->value.s.sdef, "name", 2, nullptr), 0);
    Tmp tag = hold(zelx_StructGetTag(s.get(), "nAmE"));
    ASSERT_TRUE(tag);
    EXPECT_STREQ(tag->value.str.text, "x");
}

TEST(Structures, GetTagCopiesArrayAndNestedTags) {
    Tmp s = hold(sample());
    Tmp v = hold(zelx_StructGetTag(s.get(), "V"));
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->flags & ZEL_V_ARRAY);
    // V comes back as an array; element 1, at byte 8, is 1.5.
    EXPECT_EQ(readAt<double>(v->value.arr->data, 8), 1.5);
    Tmp inner = hold(zelx_StructGetTag(s.get(), "INNER"));
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->type, ZEL_TYP_STRUCTURE);
    // INNER comes back as a single structure, though its tag descriptor carries the array flag.
    EXPECT_FALSE(inner->flags & ZEL_V_ARRAY);
    Tmp b = hold(zelx_StructGetTag(inner.get(), "B"));
    EXPECT_EQ(b->value.i, 2);
    // An unknown tag gives null.
    EXPECT_EQ(zelx_StructGetTag(s.get(), "nope"), nullptr);
}

TEST(Structures, ArrayOfStructuresAndTagOverElements) {
    ZelVariable *items[3];
    Tmp base = hold(sample());
    for (int k = 0; k < 3; ++k) {
        Tmp s = hold(zelx_Duplicate(base.get()));
        Tmp a = hold(ZEL_GettmpLong(10 * k));
        // a.release() hands the value over to zelx_StructSetTag; the three copies get A = 0, 10
        // and 20.
        ASSERT_EQ(zelx_StructSetTag(s.get(), "A", a.release()), 0);
        items[k] = s.release();
    }
    // one definition for all three: setting an existing tag keeps it
    int64_t dims[] = {3};
    Tmp arr = hold(zelx_MakeArray(3, items, 1, dims));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->type, ZEL_TYP_STRUCTURE);
    EXPECT_TRUE(arr->flags & ZEL_V_ARRAY);
    EXPECT_EQ(zelx_Count(arr.get()), 3);
    // A tag read across an array of structures gives one value per element: element 2, at byte 8,
    // is 20.
    Tmp a = hold(zelx_StructGetTag(arr.get(), "A"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->value.arr->dimensions[0], 3);
    EXPECT_EQ(readAt<int32_t>(a->value.arr->data, 8), 20);
    Tmp v = hold(zelx_StructGetTag(arr.get(), "V"));
    ASSERT_TRUE(v);
    // For an array tag the tag's own dimension comes first and the element count second, so V
    // gives 3x3.
    EXPECT_EQ(v->value.arr->dimensionCount, 2);
    EXPECT_EQ(v->value.arr->dimensions[0], 3);
    EXPECT_EQ(v->value.arr->dimensions[1], 3);
    // Element 2 of the array is a structure again and keeps the other tags of the sample.
    Tmp second = hold(zelx_ArrayElement(arr.get(), 2));
    Tmp name = hold(zelx_StructGetTag(second.get(), "NAME"));
    EXPECT_STREQ(name->value.str.text, "x");
}

TEST(Structures, SetTagAddsAndRetypesTags) {
    ZelVariable *s = ZEL_FindNamedVariableLevel("s", 1, 0);
    // Copies the sample into a named variable, so the tag changes are made in place on s.
    ZEL_VarCopy(sample(), s);
    ZelStructDefinition *before = s->value.s.sdef;
    ASSERT_EQ(zelx_StructSetTag(s, "extra", ZEL_StrToSTRING("new")), 0);
    // Adding a tag gives s a new definition, with the new tag last.
    EXPECT_NE(s->value.s.sdef, before);
    EXPECT_EQ(ZEL_StructNumTags(s->value.s.sdef), 5);
    EXPECT_STREQ(ZEL_StructTagNameByIndex(s->value.s.sdef, 4, 2, nullptr), "EXTRA");
    // Setting an existing tag to another type retypes it while the other tags keep their values:
    // V's third double is still 2.5.
    ASSERT_EQ(zelx_StructSetTag(s, "a", ZEL_StrToSTRING("now text")), 0);
    Tmp a = hold(zelx_StructGetTag(s, "A"));
    EXPECT_EQ(a->type, ZEL_TYP_STRING);
    Tmp v = hold(zelx_StructGetTag(s, "V"));
    EXPECT_EQ(readAt<double>(v->value.arr->data, 16), 2.5);
    Tmp n = hold(ZEL_GettmpLong(1));
    // A plain number and a tag name with a space are both refused.
    EXPECT_EQ(zelx_StructSetTag(n.get(), "A", ZEL_GettmpLong(2)), -1);
    EXPECT_EQ(zelx_StructSetTag(s, "bad name", ZEL_GettmpLong(2)), -1);
}

TEST(Structures, StructNewRefusesBadTagsAndConsumesValues) {
    // Heap count at the start, to show at the end that the failed calls leave nothing behind.
    int64_t heap = zelx_HeapCount();
    Tmp list = newObject("LIST");
    const char *dup[] = {"a", "A"};
    ZelVariable *values[] = {ZEL_GettmpLong(1), ZEL_GettmpObjRef(list->value.hvid)};
    // Two names equal but for case are refused, and the object reference given as a value is
    // released, so the list's count stays 1.
    EXPECT_EQ(zelx_StructNew(2, dup, values), nullptr);
    EXPECT_EQ(zelx_HeapRefCount(list->value.hvid), 1);
    const char *one[] = {"u"};
    ZelVariable *undef[] = {ZEL_Gettmp()};
    // An undefined value is refused as well.
    EXPECT_EQ(zelx_StructNew(1, one, undef), nullptr);
    list.reset();
    EXPECT_EQ(zelx_HeapCount(), heap);
}

TEST(Structures, ObjectTagsHoldReferences) {
    Tmp list = newObject("LIST");
    HVID id = list->value.hvid;
    const char *names[] = {"obj"};
    ZelVariable *values[] = {ZEL_GettmpObjRef(id)};
    Tmp s = hold(zelx_StructNew(1, names, values));
    // The structure's tag holds a second reference to the list, and its duplicate a third;
    // dropping both leaves only the test's own.
    EXPECT_EQ(zelx_HeapRefCount(id), 2);
    Tmp copy = hold(zelx_Duplicate(s.get()));
    EXPECT_EQ(zelx_HeapRefCount(id), 3);
    copy.reset();
    s.reset();
    EXPECT_EQ(zelx_HeapRefCount(id), 1);
}

// What tag reads and writes say when the value is not the structure they need.
TEST(Structures, TagErrors) {
    Tmp s = hold(sample()), n = hold(ZEL_GettmpLong(1));
    const int64_t two = 2;
    // A two-element array of the sample, used to show that setting a tag needs a single structure.
    Tmp many = hold(zelx_Fill(s.get(), 1, &two));
    EXPECT_EQ(zelx_StructGetTag(s.get(), "nosuch"), nullptr);
    // Errors are read back through zelx_LastError, with the tag name shown upper-cased.
    EXPECT_STREQ(zelx_LastError(), "The structure has no tag NOSUCH.");
    EXPECT_EQ(zelx_StructGetTag(n.get(), "a"), nullptr);
    EXPECT_STREQ(zelx_LastError(), "The value is not a structure.");
    EXPECT_EQ(zelx_StructSetTag(many.get(), "a", ZEL_GettmpLong(2)), -1);
    // An array of two and a plain number get the same message when setting, though reading from
    // the number says it is not a structure at all.
    EXPECT_STREQ(zelx_LastError(), "The value is not a single structure.");
    EXPECT_EQ(zelx_StructSetTag(n.get(), "a", ZEL_GettmpLong(2)), -1);
    EXPECT_STREQ(zelx_LastError(), "The value is not a single structure.");
}

}  // namespace

// Value layouts of every type code, temporaries and their ownership.
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

// One row of the table: a type code, the byte count ZEL_TypeSizeFunc must report for it, and the
// text zelx_TypeName must return, which also labels a failing check.
struct TypeCase {
    int type;
    int size;
    const char *name;
};

// The last two rows, 16 and -1, lie outside 0 to ZEL_MAX_TYPE, so they expect the fallbacks: size
// 0 and the name "?". STRUCTURE expects 16 because ZEL_TypeSizeFunc returns its value slot, not an
// element size.
const TypeCase kTypes[] = {
    {ZEL_TYP_UNDEFINED, 0, "UNDEFINED"},
    {ZEL_TYP_BYTE, 1, "BYTE"},
    {ZEL_TYP_INT16, 2, "INT16"},
    {ZEL_TYP_INT32, 4, "INT32"},
    {ZEL_TYP_FLOAT32, 4, "FLOAT32"},
    {ZEL_TYP_FLOAT64, 8, "FLOAT64"},
    {ZEL_TYP_COMPLEX64, 8, "COMPLEX64"},
    {ZEL_TYP_STRING, 16, "STRING"},
    {ZEL_TYP_STRUCTURE, 16, "STRUCTURE"},
    {ZEL_TYP_COMPLEX128, 16, "COMPLEX128"},
    {ZEL_TYP_POINTER, 4, "POINTER"},
    {ZEL_TYP_OBJECT_REFERENCE, 4, "OBJECT_REFERENCE"},
    {ZEL_TYP_UINT16, 2, "UINT16"},
    {ZEL_TYP_UINT32, 4, "UINT32"},
    {ZEL_TYP_INT64, 8, "INT64"},
    {ZEL_TYP_UINT64, 8, "UINT64"},
    {16, 0, "?"},
    {-1, 0, "?"},
};

TEST(TypeCodes, SizesAndNames) {
    for (const TypeCase &c : kTypes) {
        EXPECT_EQ(ZEL_TypeSizeFunc(c.type), c.size) << c.name;
        EXPECT_STREQ(zelx_TypeName(c.type), c.name);
    }
}

// Extents 3 by 2 give 6 elements, so byteLength must be 6 times the element size; FLOAT64, for
// example, gives 8 and 48. UNDEFINED, out-of-range codes and STRUCTURE are skipped, so only plain
// element types are built.
TEST(TypeCodes, ArrayElementLengthMatchesTypeSize) {
    for (const TypeCase &c : kTypes) {
        if (c.type <= 0 || c.type > ZEL_MAX_TYPE || c.type == ZEL_TYP_STRUCTURE)
            continue;
        ZelVariable *arr = nullptr;
        int64_t dims[] = {3, 2};
        ASSERT_NE(ZEL_MakeTempArray(c.type, 2, dims, 1, &arr), nullptr) << c.name;
        // Taking ownership right away frees each array at the end of its own iteration, even when
        // a later check fails.
        Tmp hold_(arr);
        EXPECT_EQ(arr->type, c.type);
        EXPECT_EQ(arr->value.arr->elementLength, c.size) << c.name;
        EXPECT_EQ(arr->value.arr->byteLength, 6 * c.size) << c.name;
    }
}

// Where a numeric scalar's bytes lie: the value 7 converted to each type
// sits at offset 8 in that type's own encoding.
TEST(TypeCodes, NumericScalarBytesAtOffset8) {
    // Each value starts as a FLOAT64 and is converted by number. Signed types get -7 to check the
    // sign's encoding, and the float types get 7.5 to check that the fraction survives. readAt
    // copies the bytes out, so the offset needs no alignment.
    Tmp b = hold(number(ZEL_TYP_BYTE, 7)), i16 = hold(number(ZEL_TYP_INT16, -7)),
        i32 = hold(number(ZEL_TYP_INT32, -7)), f32 = hold(number(ZEL_TYP_FLOAT32, 7.5)),
        f64 = hold(number(ZEL_TYP_FLOAT64, 7.5)), u16 = hold(number(ZEL_TYP_UINT16, 7)),
        u32 = hold(number(ZEL_TYP_UINT32, 7)), i64 = hold(number(ZEL_TYP_INT64, -7)),
        u64 = hold(number(ZEL_TYP_UINT64, 7)), c128 = hold(number(ZEL_TYP_COMPLEX128, 7.5));
    EXPECT_EQ(readAt<uint8_t>(b.get(), 8), 7);
    EXPECT_EQ(readAt<int16_t>(i16.get(), 8), -7);
    EXPECT_EQ(readAt<int32_t>(i32.get(), 8), -7);
    EXPECT_EQ(readAt<float>(f32.get(), 8), 7.5f);
    EXPECT_EQ(readAt<double>(f64.get(), 8), 7.5);
    EXPECT_EQ(readAt<uint16_t>(u16.get(), 8), 7);
    EXPECT_EQ(readAt<uint32_t>(u32.get(), 8), 7u);
    EXPECT_EQ(readAt<int64_t>(i64.get(), 8), -7);
    EXPECT_EQ(readAt<uint64_t>(u64.get(), 8), 7u);
    // A COMPLEX128 holds its real part at offset 8 and its imaginary part at 16. Converting a real
    // number leaves the imaginary part at 0.
    EXPECT_EQ(readAt<double>(c128.get(), 8), 7.5);
    EXPECT_EQ(readAt<double>(c128.get(), 16), 0.0);
}

// The COMPLEX128 source is built by writing its parts into an UNDEFINED temporary. After
// conversion, the two float halves sit at offsets 8 and 12. Both 1.5 and -2 are exact in float, so
// exact equality holds.
TEST(TypeCodes, Complex64RealAndImaginaryBytes) {
    Tmp c = hold(ZEL_Gettmp());
    c->type = ZEL_TYP_COMPLEX128;
    c->value.dcmp.r = 1.5;
    c->value.dcmp.i = -2;
    Tmp c64 = hold(zelx_ConvertType(c.get(), ZEL_TYP_COMPLEX64));
    ASSERT_TRUE(c64);
    EXPECT_EQ(readAt<float>(c64.get(), 8), 1.5f);
    EXPECT_EQ(readAt<float>(c64.get(), 12), -2.0f);
}

// A STRING scalar stores its int32 length at offset 8 and its text pointer at offset 16. The empty
// string is checked by its length only.
TEST(TypeCodes, StringScalarLayout) {
    Tmp s = hold(ZEL_StrToSTRING("abc"));
    EXPECT_EQ(s->type, ZEL_TYP_STRING);
    EXPECT_EQ(readAt<int32_t>(s.get(), 8), 3);
    EXPECT_STREQ(readAt<const char *>(s.get(), 16), "abc");
    Tmp e = hold(ZEL_StrToSTRING(""));
    EXPECT_EQ(readAt<int32_t>(e.get(), 8), 0);
}

TEST(TypeCodes, ObjectReferenceHoldsHvidAtOffset8) {
    Tmp list = newObject("LIST");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->type, ZEL_TYP_OBJECT_REFERENCE);
    EXPECT_NE(readAt<HVID>(list.get(), 8), 0u);
}

// A bare temporary carries exactly the TEMPORARY flag. ZEL_GettmpMEMINT makes INT64, the same as
// ZEL_GettmpLong64.
TEST(Temporaries, FlagsAndValues) {
    Tmp u = hold(ZEL_Gettmp());
    EXPECT_EQ(u->type, ZEL_TYP_UNDEFINED);
    EXPECT_EQ(u->flags, ZEL_V_TEMPORARY);
    Tmp b = hold(ZEL_GettmpByte(200)), l = hold(ZEL_GettmpLong(-5)),
        q = hold(ZEL_GettmpLong64(1LL << 40)), d = hold(ZEL_GettmpDouble(2.5)),
        m = hold(ZEL_GettmpMEMINT(-1));
    EXPECT_EQ(b->type, ZEL_TYP_BYTE);
    EXPECT_EQ(b->value.c, 200);
    EXPECT_EQ(l->type, ZEL_TYP_INT32);
    EXPECT_EQ(l->value.l, -5);
    EXPECT_EQ(q->type, ZEL_TYP_INT64);
    EXPECT_EQ(q->value.l64, 1LL << 40);
    EXPECT_EQ(d->type, ZEL_TYP_FLOAT64);
    EXPECT_EQ(m->type, ZEL_TYP_INT64);
    EXPECT_EQ(m->value.l64, -1);
    for (ZelVariable *v : {b.get(), l.get(), q.get(), d.get(), m.get()})
        EXPECT_TRUE(v->flags & ZEL_V_TEMPORARY);
}

// Traced cases: -3.9 truncates toward zero to -3. 1e12 is above INT32_MAX, so it clamps. The
// STRING "12" is not numeric and gives 0. UINT16 65535 takes the integer conversion path. NULL
// gives 0.
TEST(Temporaries, LongScalarTruncatesNumbersOnly) {
    Tmp d = hold(ZEL_GettmpDouble(-3.9)), big = hold(ZEL_GettmpDouble(1e12)),
        s = hold(ZEL_StrToSTRING("12"));
    Tmp u = hold(number(ZEL_TYP_UINT16, 65535));
    EXPECT_EQ(ZEL_LongScalar(d.get()), -3);
    EXPECT_EQ(ZEL_LongScalar(big.get()), INT32_MAX);
    EXPECT_EQ(ZEL_LongScalar(s.get()), 0);
    EXPECT_EQ(ZEL_LongScalar(u.get()), 65535);
    EXPECT_EQ(ZEL_LongScalar(nullptr), 0);
}

// Because the source is an engine temporary, ZEL_VarCopy uses it up, so no ZEL_Deltmp follows. The
// named record keeps its TEMPORARY bit clear. ZEL_Delvar empties the value but leaves the record
// in place.
TEST(Temporaries, VarCopyMovesValueIntoNamedVariable) {
    ZelVariable *x = ZEL_FindNamedVariableLevel("x", 1, 0);
    ZEL_VarCopy(ZEL_StrToSTRING("hello"), x);
    EXPECT_EQ(x->type, ZEL_TYP_STRING);
    EXPECT_FALSE(x->flags & ZEL_V_TEMPORARY);
    EXPECT_STREQ(x->value.str.text, "hello");
    ZEL_VarCopy(ZEL_GettmpLong(4), x);  // the old text is freed
    EXPECT_EQ(x->type, ZEL_TYP_INT32);
    ZEL_Delvar(x);
    EXPECT_EQ(x->type, ZEL_TYP_UNDEFINED);
}

// ZEL_Deltmp goes by the registry of live temporaries, not the flag. So the named variable, NULL,
// and a stack record flagged TEMPORARY are all left alone. The final lookup uses create argument 0
// and a different case.
TEST(Temporaries, DeltmpIgnoresRecordsThatAreNotTemporaries) {
    ZelVariable *x = ZEL_FindNamedVariableLevel("keep", 1, 0);
    ZEL_VarCopy(ZEL_GettmpLong(9), x);
    ZEL_Deltmp(x);
    ZEL_Deltmp(nullptr);
    ZelVariable own{};
    own.type = ZEL_TYP_INT32;
    own.flags = ZEL_V_TEMPORARY;  // a caller's own record, not the engine's
    ZEL_Deltmp(&own);
    EXPECT_EQ(ZEL_FindNamedVariableLevel("KEEP", 0, 0)->value.l, 9);
}

// This is the reverse case: a registered temporary with its bit cleared is still destroyed. The
// count of 2 is the list holder plus ref, and destroying ref drops it back to 1.
TEST(Temporaries, DeltmpReleasesTemporaryWithClearedFlag) {
    Tmp list = newObject("LIST");
    HVID id = list->value.hvid;
    ZelVariable *ref = ZEL_GettmpObjRef(id);
    ref->flags &= ~ZEL_V_TEMPORARY;  // as callers do around a conversion
    EXPECT_EQ(zelx_HeapRefCount(id), 2);
    ZEL_Deltmp(ref);
    EXPECT_EQ(zelx_HeapRefCount(id), 1);
}

// valueText checks NULL_VALUE before the type, so the record prints "@null" and counts 0 elements.
TEST(Temporaries, NullValueIsUndefinedWithFlag) {
    Tmp n = hold(ZEL_Gettmp());
    n->flags |= ZEL_V_NULL_VALUE;
    EXPECT_EQ(zelx_Count(n.get()), 0);
    char buf[32];
    EXPECT_STREQ(zelx_ValueText(n.get(), buf, sizeof buf), "@null");
}

// The copy gets its own text buffer, so the pointers differ while the contents match.
TEST(Temporaries, DuplicateIsDeep) {
    Tmp s = hold(ZEL_StrToSTRING("text"));
    Tmp d = hold(zelx_Duplicate(s.get()));
    ASSERT_TRUE(d);
    EXPECT_NE(d->value.str.text, s->value.str.text);
    EXPECT_STREQ(d->value.str.text, "text");
    EXPECT_TRUE(d->flags & ZEL_V_TEMPORARY);
}

}  // namespace

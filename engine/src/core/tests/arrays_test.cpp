// Array temporaries, extents, element access, reshaping and conversion.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// With init 1 every element must read zero: extents 4, 3 and 2 give 24 doubles, so the loop checks
// byte offsets 0, 8, … 184. The flags must be exactly temporary and array, with no other bit set.
TEST(Arrays, MakeTempArrayWithInitIsZeroFilled) {
    ZelVariable *arr = nullptr;
    int64_t dims[] = {4, 3, 2};
    // The data pointer is the return value, and the new variable comes back through the last
    // argument; the test checks that both point at the same block.
    char *data = ZEL_MakeTempArray(ZEL_TYP_FLOAT64, 3, dims, 1, &arr);
    // The holder takes arr so that it is released even when an ASSERT below ends the test early.
    Tmp hold_(arr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(arr->flags, ZEL_V_TEMPORARY | ZEL_V_ARRAY);
    EXPECT_EQ(arr->value.arr->data, data);
    EXPECT_EQ(arr->value.arr->dimensionCount, 3);
    EXPECT_EQ(arr->value.arr->dimensions[0], 4);
    EXPECT_EQ(arr->value.arr->dimensions[2], 2);
    for (int k = 0; k < 24; ++k)
        EXPECT_EQ(readAt<double>(data, 8 * k), 0.0);
}

// Element 1 of both arrays must read empty: a zero text length, and a zero identifier at byte
// offset 4. This holds whether init was asked for (the string array) or not (the object array).
TEST(Arrays, StringAndObjectArraysStartEmpty) {
    ZelVariable *s = nullptr, *o = nullptr;
    int64_t dims[] = {2};
    ZEL_MakeTempArray(ZEL_TYP_STRING, 1, dims, 1, &s);
    ZEL_MakeTempArray(ZEL_TYP_OBJECT_REFERENCE, 1, dims, 0, &o);
    Tmp hs(s), ho(o);
    auto *strings = reinterpret_cast<ZelString *>(s->value.arr->data);
    EXPECT_EQ(strings[1].length, 0);
    EXPECT_EQ(readAt<HVID>(o->value.arr->data, 4), 0u);
}

// Without init only numeric data is left as it comes: texts, references and
// pointers always start empty, even in memory that held other bytes, so an
// array released before it is filled frees nothing.
TEST(Arrays, WithoutInitOnlyNumbersAreLeftUnwritten) {
    // Each type is tried with 64 elements and with 2^20 elements, so both a small block and a big
    // one are checked.
    for (int type : {ZEL_TYP_STRING, ZEL_TYP_OBJECT_REFERENCE, ZEL_TYP_POINTER}) {
        for (int64_t n : {int64_t{64}, int64_t{1} << 20}) {
            // The dirty byte array below gets the same byte count as the array under test, so the
            // freed block fits the next request exactly.
            const int64_t bytes = n * ZEL_TypeSizeFunc(type);
            ZelVariable *used = nullptr, *arr = nullptr;
            int64_t dims[] = {bytes};
            std::memset(ZEL_MakeTempArray(ZEL_TYP_BYTE, 1, dims, 0, &used), 0xA5, bytes);
            ZEL_Deltmp(used);  // its block is the likely one for the next array
            int64_t extents[] = {n};
            char *data = ZEL_MakeTempArray(type, 1, extents, 0, &arr);
            ASSERT_NE(data, nullptr);
            Tmp hold_(arr);
            EXPECT_EQ(std::count(data, data + bytes, 0), bytes) << type << " of " << n;
        }
    }
    // Without init, numeric data has no content rule. The only demand is that the whole block of
    // 1000 × 1000 doubles belongs to the array.
    ZelVariable *numbers = nullptr;
    int64_t dims[] = {1000, 1000};
    char *data = ZEL_MakeTempArray(ZEL_TYP_FLOAT64, 2, dims, 0, &numbers);
    ASSERT_NE(data, nullptr);
    Tmp hold_(numbers);
    // The loop copies the raw bytes of k into each 8-byte slot and reads the last one back as an
    // integer, so no floating point value is ever needed.
    for (int64_t k = 0; k < 1000000; ++k)
        std::memcpy(data + 8 * k, &k, 8);  // every element written: a usable array
    EXPECT_EQ(readAt<int64_t>(data, 8 * 999999), 999999);
}

// Big blocks are kept for the next array of their size: one asked for with
// init still starts zeroed, and one without init is whole and usable.
TEST(Arrays, ABigBlockReusedStartsZeroedWhenAskedTo) {
    // 6 << 20 bytes is 6 MiB, which is 786432 doubles.
    const int64_t bytes = int64_t{6} << 20;
    int64_t dims[] = {bytes / 8};
    // Each round dirties and frees a block of this same size before it asks again. Init 1
    // therefore has to zero a block that is reused, not rely on fresh memory. The order 1, 0, 1
    // also checks init 1 after a round that skipped zeroing.
    for (int init : {1, 0, 1}) {
        ZelVariable *used = nullptr, *arr = nullptr;
        std::memset(ZEL_MakeTempArray(ZEL_TYP_FLOAT64, 1, dims, 0, &used), 0xA5, bytes);
        ZEL_Deltmp(used);
        char *data = ZEL_MakeTempArray(ZEL_TYP_FLOAT64, 1, dims, init, &arr);
        ASSERT_NE(data, nullptr);
        Tmp hold_(arr);
        if (init) {
            EXPECT_EQ(std::count(data, data + bytes, 0), bytes);
        }
        std::memset(data, 0x5A, bytes);  // every byte is the array's own
        EXPECT_EQ(data[bytes - 1], 0x5A);
    }
}

// A dimension count of 0 with no extents gives one dimension of extent 1, so the array has exactly
// one element.
TEST(Arrays, ZeroDimensionsGiveOneElement) {
    ZelVariable *arr = nullptr;
    char *data = ZEL_MakeTempArray(ZEL_TYP_INT16, 0, nullptr, 1, &arr);
    Tmp hold_(arr);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(arr->value.arr->dimensionCount, 1);
    EXPECT_EQ(arr->value.arr->dimensions[0], 1);
    EXPECT_EQ(zelx_Count(arr), 1);
}

// Every case must return null and set out to null. The cases are: an undefined type, a structure
// type, type code 16, nine dimensions, a zero extent, a negative extent, a negative dimension
// count, and extents whose product times 8 bytes exceeds INT64_MAX ((INT64_MAX/2)·4 alone already
// does).
TEST(Arrays, BadTypesAndExtentsAreRefused) {
    struct Case {
        int type, ndim;
        std::vector<int64_t> dims;
    } cases[] = {{ZEL_TYP_UNDEFINED, 1, {2}},
                 {ZEL_TYP_STRUCTURE, 1, {2}},
                 {16, 1, {2}},
                 {ZEL_TYP_INT32, 9, {1, 1, 1, 1, 1, 1, 1, 1, 1}},
                 {ZEL_TYP_INT32, 1, {0}},
                 {ZEL_TYP_INT32, 2, {3, -1}},
                 {ZEL_TYP_INT32, -1, {1}},
                 {ZEL_TYP_FLOAT64, 2, {INT64_MAX / 2, 4}}};
    for (const Case &c : cases) {
        // out starts non-null so that the check below proves the call wrote null into it.
        ZelVariable *out = reinterpret_cast<ZelVariable *>(1);
        EXPECT_EQ(ZEL_MakeTempArray(c.type, c.ndim, c.dims.data(), 1, &out), nullptr)
            << c.type << "/" << c.ndim;
        EXPECT_EQ(out, nullptr);
    }
}

// For a scalar, the count is 1 and the data starts 8 bytes into the variable itself. For an array,
// the count is the product of the extents (3·2 = 6) and the data is the descriptor's. An undefined
// variable gives a count of 0.
TEST(Arrays, VarGetDataForScalarsAndArrays) {
    Tmp s = hold(ZEL_GettmpLong(3));
    int64_t count = -1;
    char *data = nullptr;
    ZEL_VarGetData(s.get(), &count, &data, 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(data, reinterpret_cast<char *>(s.get()) + 8);
    Tmp a = hold(indexArray({3, 2}));
    ZEL_VarGetData(a.get(), &count, &data, 0);
    EXPECT_EQ(count, 6);
    EXPECT_EQ(data, a->value.arr->data);
    Tmp u = hold(ZEL_Gettmp());
    ZEL_VarGetData(u.get(), &count, &data, 0);
    EXPECT_EQ(count, 0);
}

// Reshaping 6 elements to 2 × 3 keeps element k at byte offset 4k. Extents 4 × 2 make 8 elements,
// not 6, so that reshape returns null and leaves a nonempty error text.
TEST(Arrays, ReshapeKeepsDataInOrder) {
    Tmp a = hold(indexArray({6}));
    int64_t dims[] = {2, 3};
    Tmp r = hold(zelx_Reshape(a.get(), 2, dims));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value.arr->dimensionCount, 2);
    EXPECT_EQ(r->value.arr->dimensions[0], 2);
    EXPECT_EQ(r->value.arr->dimensions[1], 3);
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(readAt<int32_t>(r->value.arr->data, 4 * k), k);
    int64_t wrong[] = {4, 2};
    EXPECT_EQ(zelx_Reshape(a.get(), 2, wrong), nullptr);
    EXPECT_STRNE(zelx_LastError(), "");
}

// Turning a string scalar into a one-element array gives the array its own copy of the text. The
// source still reads "one" afterwards.
TEST(Arrays, ReshapeOfStringScalarMovesItsText) {
    Tmp s = hold(ZEL_StrToSTRING("one"));
    int64_t dims[] = {1};
    Tmp r = hold(zelx_Reshape(s.get(), 1, dims));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->flags & ZEL_V_ARRAY);
    EXPECT_STREQ(reinterpret_cast<ZelString *>(r->value.arr->data)->text, "one");
    EXPECT_STREQ(s->value.str.text, "one");
}

// Mixing a long, a double and a byte promotes the array to float64, so element 1 (byte offset 8)
// reads 2.5. Elements flagged as boolean give an array that carries the boolean flag too.
TEST(Arrays, MakeArrayPromotesAndKeepsBoolean) {
    // The items are not held or deleted here, because MakeArray consumes its elements.
    ZelVariable *items[] = {ZEL_GettmpLong(1), ZEL_GettmpDouble(2.5), ZEL_GettmpByte(3)};
    int64_t dims[] = {3};
    Tmp a = hold(zelx_MakeArray(3, items, 1, dims));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, ZEL_TYP_FLOAT64);
    EXPECT_EQ(readAt<double>(a->value.arr->data, 8), 2.5);

    ZelVariable *flags[] = {ZEL_GettmpByte(1), ZEL_GettmpByte(0)};
    flags[0]->flags |= ZEL_V_BOOLEAN;
    flags[1]->flags |= ZEL_V_BOOLEAN;
    int64_t two[] = {2};
    Tmp b = hold(zelx_MakeArray(2, flags, 1, two));
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->flags & ZEL_V_BOOLEAN);
}

// A string mixed with numbers and an object reference is refused, yet all three items are still
// consumed. The reference's count is dropped, so once list is released the heap count is back to
// before.
TEST(Arrays, MakeArrayRefusesMixedKindsAndConsumesElements) {
    int64_t before = zelx_HeapCount();
    Tmp list = newObject("LIST");
    ZelVariable *items[] = {ZEL_StrToSTRING("a"), ZEL_GettmpLong(1),
                            ZEL_GettmpObjRef(list->value.hvid)};
    int64_t dims[] = {3};
    EXPECT_EQ(zelx_MakeArray(3, items, 1, dims), nullptr);
    EXPECT_EQ(zelx_HeapRefCount(list->value.hvid), 1);  // the consumed reference is gone
    list.reset();
    EXPECT_EQ(zelx_HeapCount(), before);
}

// Linear index 4 of a 3 × 2 array gives a scalar int32 copy that reads 4. Index 6, one past the
// last, and index -1 both return null.
TEST(Arrays, ArrayElementCopiesOneElement) {
    Tmp a = hold(indexArray({3, 2}));
    Tmp e = hold(zelx_ArrayElement(a.get(), 4));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, ZEL_TYP_INT32);
    EXPECT_FALSE(e->flags & ZEL_V_ARRAY);
    EXPECT_EQ(e->value.l, 4);
    EXPECT_EQ(zelx_ArrayElement(a.get(), 6), nullptr);
    EXPECT_EQ(zelx_ArrayElement(a.get(), -1), nullptr);
}

// Leading and trailing blanks are accepted (" 42 " gives 42), and exponent notation parses.
// Trailing junk ("4x") is refused. The long -1 wraps to the byte 255, and NaN converted to int32
// gives 0.
TEST(Arrays, ConvertTypeParsesStringsAndWraps) {
    Tmp s = hold(ZEL_StrToSTRING(" 42 "));
    Tmp i = hold(zelx_ConvertType(s.get(), ZEL_TYP_INT16));
    ASSERT_TRUE(i);
    EXPECT_EQ(i->value.i, 42);
    Tmp f = hold(ZEL_StrToSTRING("2.5e1"));
    Tmp d = hold(zelx_ConvertType(f.get(), ZEL_TYP_FLOAT64));
    EXPECT_EQ(d->value.d, 25.0);
    Tmp bad = hold(ZEL_StrToSTRING("4x"));
    EXPECT_EQ(zelx_ConvertType(bad.get(), ZEL_TYP_INT32), nullptr);
    Tmp neg = hold(ZEL_GettmpLong(-1));
    Tmp b = hold(zelx_ConvertType(neg.get(), ZEL_TYP_BYTE));
    EXPECT_EQ(b->value.c, 255);
    Tmp nan = hold(ZEL_GettmpDouble(0.0 / 0.0));
    Tmp z = hold(zelx_ConvertType(nan.get(), ZEL_TYP_INT32));
    EXPECT_EQ(z->value.l, 0);
}

}  // namespace

// Arithmetic: the promotion table, element-by-element operation, errors.
#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// One row of the promotion table: the two operand types and the type that any arithmetic result of
// them must have.
struct Promotion {
    int a, b, result;
};

// Each row is checked in both operand orders, so one order per pair is enough; note that INT32
// with FLOAT32 must give FLOAT64, and COMPLEX64 with FLOAT64 must give COMPLEX128.
const Promotion kPromotions[] = {
    {ZEL_TYP_BYTE, ZEL_TYP_BYTE, ZEL_TYP_BYTE},
    {ZEL_TYP_BYTE, ZEL_TYP_INT16, ZEL_TYP_INT16},
    {ZEL_TYP_INT16, ZEL_TYP_UINT16, ZEL_TYP_UINT16},
    {ZEL_TYP_INT16, ZEL_TYP_INT32, ZEL_TYP_INT32},
    {ZEL_TYP_INT32, ZEL_TYP_UINT32, ZEL_TYP_UINT32},
    {ZEL_TYP_UINT32, ZEL_TYP_INT64, ZEL_TYP_INT64},
    {ZEL_TYP_INT64, ZEL_TYP_UINT64, ZEL_TYP_UINT64},
    {ZEL_TYP_INT32, ZEL_TYP_FLOAT32, ZEL_TYP_FLOAT64},
    {ZEL_TYP_FLOAT32, ZEL_TYP_FLOAT32, ZEL_TYP_FLOAT32},
    {ZEL_TYP_FLOAT32, ZEL_TYP_FLOAT64, ZEL_TYP_FLOAT64},
    {ZEL_TYP_BYTE, ZEL_TYP_FLOAT64, ZEL_TYP_FLOAT64},
    {ZEL_TYP_COMPLEX64, ZEL_TYP_FLOAT32, ZEL_TYP_COMPLEX64},
    {ZEL_TYP_COMPLEX64, ZEL_TYP_FLOAT64, ZEL_TYP_COMPLEX128},
    {ZEL_TYP_INT32, ZEL_TYP_COMPLEX64, ZEL_TYP_COMPLEX128},
    {ZEL_TYP_COMPLEX128, ZEL_TYP_COMPLEX64, ZEL_TYP_COMPLEX128},
};

TEST(Arith, PromotionTableBothOrders) {
    for (const Promotion &p : kPromotions) {
        // The values 6 and 3 give exact results for all four operators in every listed type: 6 + 3
        // = 9, 6 - 3 = 3, 6 * 3 = 18 and 6 / 3 = 2.
        Tmp a = hold(number(p.a, 6)), b = hold(number(p.b, 3));
        for (int op : {'+', '-', '*', '/'}) {
            Tmp r = hold(zelx_Arith(op, a.get(), b.get()));
            ASSERT_TRUE(r) << p.a << " " << p.b << " " << char(op);
            EXPECT_EQ(r->type, p.result) << zelx_TypeName(p.a) << char(op) << zelx_TypeName(p.b);
            // The swapped call checks only the result type; its value, such as 3 - 6 in BYTE, is
            // not compared.
            Tmp s = hold(zelx_Arith(op, b.get(), a.get()));
            EXPECT_EQ(s->type, p.result);
        }
        Tmp sum = hold(zelx_Arith('+', a.get(), b.get()));
        // Converting the sum to FLOAT64 lets one comparison with 9.0 (6 + 3) cover every result
        // type in the table.
        Tmp asDouble = hold(zelx_ConvertType(sum.get(), ZEL_TYP_FLOAT64));
        EXPECT_EQ(asDouble->value.d, 9.0) << zelx_TypeName(p.a) << "+" << zelx_TypeName(p.b);
    }
}

TEST(Arith, IntegerResultsWrapAndTruncate) {
    Tmp a = hold(number(ZEL_TYP_BYTE, 250)), b = hold(number(ZEL_TYP_BYTE, 10));
    Tmp r = hold(zelx_Arith('+', a.get(), b.get()));
    // BYTE addition wraps modulo 256: 250 + 10 = 260, and 260 - 256 = 4.
    EXPECT_EQ(r->value.c, 4);
    Tmp m = hold(ZEL_GettmpLong(-7)), two = hold(ZEL_GettmpLong(2));
    Tmp q = hold(zelx_Arith('/', m.get(), two.get()));
    // Integer division truncates toward zero, so -7 / 2 gives -3, not -4.
    EXPECT_EQ(q->value.l, -3);
    Tmp min = hold(ZEL_GettmpLong64(INT64_MIN)), neg = hold(ZEL_GettmpLong64(-1));
    // INT64_MIN / -1 does not fit in INT64, and the expected result is INT64_MIN again rather than
    // a failure.
    Tmp w = hold(zelx_Arith('/', min.get(), neg.get()));
    ASSERT_TRUE(w);
    EXPECT_EQ(w->value.l64, INT64_MIN);
}

TEST(Arith, IntegerDivisionByZeroIsAnError) {
    Tmp a = hold(ZEL_GettmpLong(1)), z = hold(ZEL_GettmpLong(0));
    // An integer divisor of zero makes the call return NULL and sets the error text checked next.
    EXPECT_EQ(zelx_Arith('/', a.get(), z.get()), nullptr);
    EXPECT_STREQ(zelx_LastError(), "Division by zero in integer arithmetic.");
    Tmp d = hold(ZEL_GettmpDouble(1));
    // A FLOAT64 dividend promotes the same zero to FLOAT64, so the result is infinity instead of
    // an error.
    Tmp inf = hold(zelx_Arith('/', d.get(), z.get()));
    ASSERT_TRUE(inf);
    EXPECT_TRUE(std::isinf(inf->value.d));
}

TEST(Arith, ScalarWithArrayKeepsArrayExtents) {
    Tmp a = hold(indexArray({3, 2}));
    Tmp ten = hold(ZEL_GettmpDouble(10));
    Tmp r = hold(zelx_Arith('-', ten.get(), a.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, ZEL_TYP_FLOAT64);
    EXPECT_EQ(r->value.arr->dimensionCount, 2);
    EXPECT_EQ(r->value.arr->dimensions[0], 3);
    // Element 5 sits at byte offset 8 * 5 and must hold 10 minus that element, which is 5.0.
    EXPECT_EQ(readAt<double>(r->value.arr->data, 8 * 5), 5.0);
}

TEST(Arith, ArraysMustHaveOneElementCount) {
    Tmp a = hold(indexArray({6})), b = hold(indexArray({3, 2})), c = hold(indexArray({5}));
    // The operands have 6 elements each, so they combine even though their extents differ; element
    // 5 is 5 * 5 = 25 in INT32, at byte offset 4 * 5.
    Tmp r = hold(zelx_Arith('*', a.get(), b.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->value.arr->dimensionCount, 1);  // the first operand's extents
    EXPECT_EQ(readAt<int32_t>(r->value.arr->data, 4 * 5), 25);
    // Element counts of 6 and 5 do not match, so the call returns NULL.
    EXPECT_EQ(zelx_Arith('+', a.get(), c.get()), nullptr);
}

TEST(Arith, StringsConcatenateOnlyWithPlus) {
    Tmp a = hold(ZEL_StrToSTRING("ab")), b = hold(ZEL_StrToSTRING("cd")),
        n = hold(ZEL_GettmpLong(1));
    Tmp r = hold(zelx_Arith('+', a.get(), b.get()));
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->value.str.text, "abcd");
    // For strings only '+' is defined, and a string cannot be combined with a number.
    EXPECT_EQ(zelx_Arith('-', a.get(), b.get()), nullptr);
    EXPECT_EQ(zelx_Arith('+', a.get(), n.get()), nullptr);
}

TEST(Arith, ComplexMultiplication) {
    Tmp a = hold(ZEL_Gettmp());
    a->type = ZEL_TYP_COMPLEX128;
    a->value.dcmp = {1, 2};
    // (1 + 2i) squared is 1 + 4i + 4i², which is -3 + 4i.
    Tmp r = hold(zelx_Arith('*', a.get(), a.get()));
    EXPECT_EQ(r->value.dcmp.r, -3.0);
    EXPECT_EQ(r->value.dcmp.i, 4.0);
}

TEST(Arith, SumByElementClass) {
    Tmp a = hold(indexArray({4}));
    // An integer sum is widened to INT64, here 0 + 1 + 2 + 3 = 6; float sums become FLOAT64,
    // complex sums become COMPLEX128, and a string sum returns NULL.
    Tmp s = hold(zelx_Sum(a.get()));
    EXPECT_EQ(s->type, ZEL_TYP_INT64);
    EXPECT_EQ(s->value.l64, 6);
    Tmp f = hold(number(ZEL_TYP_FLOAT32, 1.5));
    Tmp sf = hold(zelx_Sum(f.get()));
    EXPECT_EQ(sf->type, ZEL_TYP_FLOAT64);
    EXPECT_EQ(sf->value.d, 1.5);
    Tmp c = hold(number(ZEL_TYP_COMPLEX64, 2));
    Tmp sc = hold(zelx_Sum(c.get()));
    EXPECT_EQ(sc->type, ZEL_TYP_COMPLEX128);
    Tmp str = hold(ZEL_StrToSTRING("x"));
    EXPECT_EQ(zelx_Sum(str.get()), nullptr);
}

}  // namespace

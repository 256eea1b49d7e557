// numbers.cpp - numeric elements: type classes, the promotion rule, and
// conversion between the numeric types (wrapping for integers, truncation
// toward zero and saturation for floats to integers).
#include "core_private.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <new>

namespace zelcore {
namespace {

// One numeric element, read into the widest form of its class.
struct Number {
    // Unknown type codes leave kind Signed with every field zero. For the integer kinds, load
    // fills i, u and re together, so later steps can read whichever view they need without
    // checking the kind first.
    enum Kind { Signed, Unsigned, Real, Complex } kind = Signed;
    int64_t i = 0;
    uint64_t u = 0;
    double re = 0;
    double im = 0;
};

// The two complex parts sit next to each other, so the imaginary part is read at offset 4 for
// COMPLEX64 and offset 8 for COMPLEX128.
Number load(int type, const void *p) {
    Number n;
    switch (type) {
    case ZEL_TYP_BYTE:
        n.kind = Number::Unsigned;
        n.u = readAs<uint8_t>(p);
        break;
    case ZEL_TYP_INT16: n.i = readAs<int16_t>(p); break;
    case ZEL_TYP_INT32: n.i = readAs<int32_t>(p); break;
    case ZEL_TYP_INT64: n.i = readAs<int64_t>(p); break;
    case ZEL_TYP_UINT16:
        n.kind = Number::Unsigned;
        n.u = readAs<uint16_t>(p);
        break;
    case ZEL_TYP_UINT32:
        n.kind = Number::Unsigned;
        n.u = readAs<uint32_t>(p);
        break;
    case ZEL_TYP_UINT64:
        n.kind = Number::Unsigned;
        n.u = readAs<uint64_t>(p);
        break;
    case ZEL_TYP_FLOAT32:
        n.kind = Number::Real;
        n.re = readAs<float>(p);
        break;
    case ZEL_TYP_FLOAT64:
        n.kind = Number::Real;
        n.re = readAs<double>(p);
        break;
    case ZEL_TYP_COMPLEX64:
        n.kind = Number::Complex;
        n.re = readAs<float>(p);
        n.im = readAs<float>(static_cast<const char *>(p) + 4);
        break;
    case ZEL_TYP_COMPLEX128:
        n.kind = Number::Complex;
        n.re = readAs<double>(p);
        n.im = readAs<double>(static_cast<const char *>(p) + 8);
        break;
    default: break;
    }
    // Integer views are filled from the loaded value. For example, INT16 -1 gives i = -1, u = all
    // 64 bits set and re = -1.0, while UINT64 2^64-1 gives i = -1 and re of about 1.8e19.
    if (n.kind == Number::Signed) {
        n.u = static_cast<uint64_t>(n.i);
        n.re = static_cast<double>(n.i);
    }
    if (n.kind == Number::Unsigned) {
        n.i = static_cast<int64_t>(n.u);
        n.re = static_cast<double>(n.u);
    }
    return n;
}

// A float truncated toward zero into 64 integer bits (saturating; NaN 0).
uint64_t floatBits(double d) {
    // NaN becomes 0. Every other value is clamped to the 64-bit range before any cast, because
    // converting an out-of-range double to an integer is undefined behaviour.
    if (std::isnan(d))
        return 0;
    using U64 = std::numeric_limits<uint64_t>;
    using I64 = std::numeric_limits<int64_t>;
    // as doubles the bounds are 2^64, 2^63 and -2^63 exactly
    if (d >= static_cast<double>(U64::max()))
        return U64::max();
    // Values from 2^63 up to, but not including, 2^64 fit only as unsigned, so they are converted
    // directly.
    if (d >= static_cast<double>(I64::max()))
        return static_cast<uint64_t>(d);
    // Values at or below -2^63 saturate to the bit pattern of INT64 min.
    if (d <= static_cast<double>(I64::min()))
        return static_cast<uint64_t>(I64::min());
    // Going through int64 keeps negative values as two's complement bits. For example, -2.7
    // truncates to -2, which is 0xFFFFFFFFFFFFFFFE, and store then narrows that to INT16 -2.
    return static_cast<uint64_t>(static_cast<int64_t>(d));
}

// Integers pass their bits unchanged. Reals and complex values convert only re, so an imaginary
// part is dropped when the target is an integer.
uint64_t integerBits(const Number &n) {
    if (n.kind == Number::Signed || n.kind == Number::Unsigned)
        return n.u;
    return floatBits(n.re);
}

template <typename T>
void writeAs(void *p, T v) {
    std::memcpy(p, &v, sizeof v);
}

// Signed and unsigned targets of the same width share one case, because narrowing by cast keeps
// the low bits. That makes conversion wrap: 300 stored as BYTE becomes 44, and UINT16 65535 stored
// as INT16 becomes -1.
void store(int type, void *p, const Number &n) {
    uint64_t bits = integerBits(n);
    switch (type) {
    case ZEL_TYP_BYTE: writeAs(p, static_cast<uint8_t>(bits)); break;
    case ZEL_TYP_INT16:
    case ZEL_TYP_UINT16: writeAs(p, static_cast<uint16_t>(bits)); break;
    case ZEL_TYP_INT32:
    case ZEL_TYP_UINT32: writeAs(p, static_cast<uint32_t>(bits)); break;
    case ZEL_TYP_INT64:
    case ZEL_TYP_UINT64: writeAs(p, bits); break;
    case ZEL_TYP_FLOAT32: writeAs(p, static_cast<float>(n.re)); break;
    case ZEL_TYP_FLOAT64: writeAs(p, n.re); break;
    case ZEL_TYP_COMPLEX64:
        writeAs(p, static_cast<float>(n.re));
        writeAs(static_cast<char *>(p) + 4, static_cast<float>(n.im));
        break;
    case ZEL_TYP_COMPLEX128:
        writeAs(p, n.re);
        writeAs(static_cast<char *>(p) + 8, n.im);
        break;
    default: break;
    }
}

// Rank of the integer types, narrowest first.
int integerRank(int type) {
    // This order is the promotion rank: at each width the unsigned type ranks above the signed
    // one, and BYTE ranks lowest.
    static const int order[] = {ZEL_TYP_BYTE,   ZEL_TYP_INT16, ZEL_TYP_UINT16, ZEL_TYP_INT32,
                                ZEL_TYP_UINT32, ZEL_TYP_INT64, ZEL_TYP_UINT64};
    for (int r = 0; r < 7; ++r)
        if (order[r] == type)
            return r;
    // Non-integer types get -1, which is also what makes isIntegerType false for them.
    return -1;
}

}  // namespace

bool isNumericType(int type) {
    // Numeric types are taken as two ranges of type codes plus COMPLEX128.
    return (type >= ZEL_TYP_BYTE && type <= ZEL_TYP_COMPLEX64) || type == ZEL_TYP_COMPLEX128 ||
           (type >= ZEL_TYP_UINT16 && type <= ZEL_TYP_UINT64);
}

bool isIntegerType(int type) {
    return integerRank(type) >= 0;
}

bool isComplexType(int type) {
    return type == ZEL_TYP_COMPLEX64 || type == ZEL_TYP_COMPLEX128;
}

// Single precision is kept only when both operands are FLOAT32 or COMPLEX64. FLOAT32 with INT16
// gives FLOAT64, and COMPLEX64 with FLOAT64 gives COMPLEX128.
int promoteTypes(int a, int b) {
    bool single = (a == ZEL_TYP_FLOAT32 || a == ZEL_TYP_COMPLEX64) &&
                  (b == ZEL_TYP_FLOAT32 || b == ZEL_TYP_COMPLEX64);
    if (isComplexType(a) || isComplexType(b))
        return single ? ZEL_TYP_COMPLEX64 : ZEL_TYP_COMPLEX128;
    if (a == ZEL_TYP_FLOAT32 || a == ZEL_TYP_FLOAT64 || b == ZEL_TYP_FLOAT32 ||
        b == ZEL_TYP_FLOAT64)
        return single ? ZEL_TYP_FLOAT32 : ZEL_TYP_FLOAT64;
    // For two integer types the higher rank wins, and a wins a tie. INT32 with UINT16 gives INT32,
    // and INT64 with UINT64 gives UINT64.
    return integerRank(a) >= integerRank(b) ? a : b;
}

// Elements are packed at their element sizes, and each one passes through a Number, so every
// conversion follows the rules of load and store.
void convertNumbers(int st, const void *src, int dt, void *dst, int64_t count) {
    int64_t ss = elementSize(st, nullptr);
    int64_t ds = elementSize(dt, nullptr);
    for (int64_t k = 0; k < count; ++k)
        store(dt, static_cast<char *>(dst) + k * ds,
              load(st, static_cast<const char *>(src) + k * ss));
}

// A complex value yields its real part, and a large UINT64 is rounded to the nearest double.
double numberAsDouble(int type, const void *p) {
    return load(type, p).re;
}

// ---- element-by-element arithmetic ----

namespace {

// a op b in result type rt, both already of type rt; false for an integer
// division by zero.
bool combine(int op, int rt, const void *a, const void *b, void *out) {
    // Both operands were already converted to rt, so x and y have the same kind, and the result
    // takes that kind.
    Number x = load(rt, a), y = load(rt, b), r;
    r.kind = x.kind;
    if (x.kind == Number::Complex) {
        std::complex<double> p(x.re, x.im), q(y.re, y.im), z;
        z = op == '+' ? p + q : op == '-' ? p - q : op == '*' ? p * q : p / q;
        r.re = z.real();
        r.im = z.imag();
    } else if (x.kind == Number::Real) {
        r.re = op == '+'   ? x.re + y.re
               : op == '-' ? x.re - y.re
               : op == '*' ? x.re * y.re
                           : x.re / y.re;
        if (rt == ZEL_TYP_FLOAT32)
            r.re = static_cast<float>(r.re);
    } else if (op == '/') {
        // Testing the full 64 bits is exact, because narrower integers are loaded zero-extended or
        // sign-extended, so u is 0 only for a zero value.
        if (y.u == 0)
            return false;
        if (x.kind == Number::Unsigned)
            r.u = x.u / y.u;
        else
            r.u = (y.i == -1) ? 0 - x.u : static_cast<uint64_t>(x.i / y.i);
    } else {
        // Addition, subtraction and multiplication on the 64-bit pattern are correct modulo 2^64
        // for both signed and unsigned values. Store keeps the low bits, so INT16 32767 + 1 gives
        // -32768.
        r.u = op == '+' ? x.u + y.u : op == '-' ? x.u - y.u : x.u * y.u;
    }
    store(rt, out, r);
    return true;
}

// Either operand may be a scalar, which is used for every element of the other.
ZelVariable *concatStrings(const ZelVariable *a, const ZelVariable *b, const ZelVariable *shape) {
    const ZelString *sa = reinterpret_cast<const ZelString *>(valueData(a));
    const ZelString *sb = reinterpret_cast<const ZelString *>(valueData(b));
    bool aArr = a->flags & ZEL_V_ARRAY, bArr = b->flags & ZEL_V_ARRAY;
    if (aArr || bArr) {
        // one pool for all the texts, its size checked before it is made
        const ZelArrayDescriptor *desc = shape->value.arr;
        // Each lambda gives the k-th text, or text 0 for a scalar operand.
        return newJoinedTextArray(
            desc->dimensionCount, desc->dimensions,
            [sa, aArr](int64_t k) -> const ZelString & { return sa[aArr ? k : 0]; },
            [sb, bArr](int64_t k) -> const ZelString & { return sb[bArr ? k : 0]; });
    }
    ZelVariable *out = likeShape(shape, ZEL_TYP_STRING);
    if (!out)
        return nullptr;
    bool made = false;
    // Only running out of memory while building the joined text is caught here; a false return
    // from setString is handled the same way below.
    try {
        const std::string text = std::string(stringText(sa[0])) + stringText(sb[0]);
        made = setString(&out->value.str, text.data(), text.size());
    } catch (const std::bad_alloc &) {
    }
    if (!made) {
        destroyTemp(out);  // nothing of a failed concatenation stays
        setError("Not enough memory for the string.");
        return nullptr;
    }
    return out;
}

// Checks operand kinds and counts; the shape operand and count on success.
bool checkOperands(int op, const ZelVariable *a, const ZelVariable *b, const ZelVariable **shape,
                   int64_t *count) {
    if (!a || !b || !(op == '+' || op == '-' || op == '*' || op == '/')) {
        setError("Unknown arithmetic operation.");
        return false;
    }
    bool strings = a->type == ZEL_TYP_STRING && b->type == ZEL_TYP_STRING;
    // Strings may only be added, and a string mixed with a number gets the numbers message.
    if (!(strings && op == '+') && !(isNumericType(a->type) && isNumericType(b->type))) {
        setError(strings ? "Strings can only be added."
                         : "Operands of arithmetic must be numbers.");
        return false;
    }
    int64_t na = valueCount(a), nb = valueCount(b);
    bool aArr = a->flags & ZEL_V_ARRAY, bArr = b->flags & ZEL_V_ARRAY;
    // Only element counts are compared. A 2x3 array and a 3x2 array combine, and the result takes
    // a's shape.
    if (aArr && bArr && na != nb) {
        setError("Arrays of different numbers of elements cannot be combined.");
        return false;
    }
    *shape = (aArr || !bArr) ? a : b;
    *count = aArr ? na : nb;
    return true;
}

}  // namespace

}  // namespace zelcore

using namespace zelcore;

// a op b element by element, with type promotion; '+' joins strings.
ZelVariable *zelx_Arith(int op, const ZelVariable *a, const ZelVariable *b) {
    ApiGuard guard;
    const ZelVariable *shape = nullptr;
    int64_t count = 0;
    if (!checkOperands(op, a, b, &shape, &count))
        return nullptr;
    // checkOperands guarantees that a string a comes with a string b and '+'.
    if (a->type == ZEL_TYP_STRING)
        return concatStrings(a, b, shape);
    int rt = promoteTypes(a->type, b->type);
    ZelVariable *out = likeShape(shape, rt);
    if (!out)
        return nullptr;
    bool aArr = a->flags & ZEL_V_ARRAY, bArr = b->flags & ZEL_V_ARRAY;
    const char *da = valueData(a), *db = valueData(b);
    char *dout = valueData(out);
    int64_t sa = elementSize(a->type, nullptr), sb = elementSize(b->type, nullptr);
    int64_t so = elementSize(rt, nullptr);
    for (int64_t k = 0; k < count; ++k) {
        // Sixteen bytes hold the widest element, COMPLEX128, which is two doubles.
        unsigned char x[16], y[16];
        // A scalar operand contributes its single element at every k.
        convertNumbers(a->type, da + (aArr ? k * sa : 0), rt, x, 1);
        convertNumbers(b->type, db + (bArr ? k * sb : 0), rt, y, 1);
        // An integer division by zero discards the whole result, so no partly filled array is
        // returned.
        if (!combine(op, rt, x, y, dout + k * so)) {
            destroyTemp(out);
            setError("Division by zero in integer arithmetic.");
            return nullptr;
        }
    }
    return out;
}

// Sum of all elements: INT64, FLOAT64 or COMPLEX128 by the element class.
ZelVariable *zelx_Sum(const ZelVariable *var) {
    ApiGuard guard;
    if (!var || !isNumericType(var->type)) {
        setError("Only numbers can be summed.");
        return nullptr;
    }
    // The widest type of the element's class is used, so integer sums wrap in 64 bits; UINT64
    // elements are added as INT64 bits.
    int rt = isComplexType(var->type)   ? ZEL_TYP_COMPLEX128
             : isIntegerType(var->type) ? ZEL_TYP_INT64
                                        : ZEL_TYP_FLOAT64;
    ZelVariable *out = newTemp();
    out->type = static_cast<uint8_t>(rt);
    const char *data = valueData(var);
    int64_t size = elementSize(var->type, nullptr);
    for (int64_t k = 0, n = valueCount(var); k < n; ++k) {
        unsigned char x[16];
        convertNumbers(var->type, data + k * size, rt, x, 1);
        // The running sum is both an operand and the destination. This works because combine loads
        // both operands before it stores, and with '+' combine never fails.
        combine('+', rt, &out->value, x, &out->value);
    }
    return out;
}

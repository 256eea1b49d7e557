// number_text.cpp - numeric elements as text, the way print and the
// debugger show them: integers in decimal, reals with 7 (FLOAT32) or 15
// (FLOAT64) significant digits keeping trailing zeros and the point (the C
// library's "%#.7g" / "%#.15g"), padded on the left to the type's column
// width when padded.  Written with std::to_chars into the caller's buffer:
// printing millions of elements spends its time here, and the C library's
// formatted output costs several times more for the same text.
#include "core_private.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace zelcore {
namespace {

// Moves the len characters at out right to fill width (spaces before).
size_t padLeft(char *out, size_t len, int width) {
    size_t w = width > 0 ? static_cast<size_t>(width) : 0;
    if (len >= w)
        return len;
    std::memmove(out + (w - len), out, len);
    std::memset(out, ' ', w - len);
    return w;
}

template <typename T>
size_t integerChars(T value, int width, char *out) {
    char *end = std::to_chars(out, out + kNumberTextMax, value).ptr;
    return padLeft(out, static_cast<size_t>(end - out), width);
}

// d with precision significant digits in the "%#g" style: exponent form
// when the decimal exponent X (after rounding) is below -4 or at least
// precision, otherwise positional with precision - 1 - X decimals; trailing
// zeros and the point always kept.  precision is 7 or 15 here.
size_t realChars(double d, int precision, int width, char *out) {
    char *o = out;
    if (std::isnan(d) || std::isinf(d)) {
        if (std::signbit(d))
            *o++ = '-';
        std::memcpy(o, std::isnan(d) ? "nan" : "inf", 3);
        return padLeft(out, static_cast<size_t>(o + 3 - out), width);
    }
    static const double kLimit[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    if (precision > 0 && precision <= 15 && std::fabs(d) < kLimit[precision] &&
        d == std::trunc(d)) {
        // A whole number below 10^precision has no more significant digits
        // than precision: its digits, the point and zeros are what the
        // rounding below gives, at a fraction of its cost.  Digits and zeros
        // are precision characters together, so the text is written in its
        // place after the padding.
        const bool negative = std::signbit(d);
        const size_t length = negative + static_cast<size_t>(precision) + 1;
        const size_t pad = width > 0 && length < static_cast<size_t>(width)
                               ? static_cast<size_t>(width) - length
                               : 0;
        std::memset(o, ' ', pad);
        o += pad;
        if (negative)
            *o++ = '-';
        char *digitsEnd = std::to_chars(o, o + 16, static_cast<uint64_t>(std::fabs(d))).ptr;
        const size_t zeros = static_cast<size_t>(precision) - static_cast<size_t>(digitsEnd - o);
        *digitsEnd++ = '.';
        std::memset(digitsEnd, '0', zeros);
        return pad + length;
    }
    // Rounded once, in the exponent form: sign, digit, '.', digits, 'e', exponent.
    char sci[40];
    char *end =
        std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific, precision - 1).ptr;
    const char *s = sci;
    if (*s == '-')
        *o++ = *s++;
    const char *e = static_cast<const char *>(std::memchr(s, 'e', static_cast<size_t>(end - s)));
    int exponent = 0;
    std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
    if (exponent == precision && std::fabs(d) < (precision == 7 ? 1e7 : 1e15)) {
        // Rounded up to 10^precision from below: the C library writes these
        // as "1.e+15", without the zeros; kept so the text stays as it was.
        *o++ = s[0];
        *o++ = '.';
        size_t n = static_cast<size_t>(end - e);
        std::memcpy(o, e, n);
        return padLeft(out, static_cast<size_t>(o + n - out), width);
    }
    if (exponent < -4 || exponent >= precision) {
        size_t n = static_cast<size_t>(end - s);
        std::memcpy(o, s, n);
        return padLeft(out, static_cast<size_t>(o + n - out), width);
    }
    char digits[24];  // the precision significant digits, without the point
    digits[0] = s[0];
    std::memcpy(digits + 1, s + 2, static_cast<size_t>(precision - 1));
    if (exponent >= 0) {
        std::memcpy(o, digits, static_cast<size_t>(exponent + 1));
        o += exponent + 1;
        *o++ = '.';
        std::memcpy(o, digits + exponent + 1, static_cast<size_t>(precision - 1 - exponent));
        o += precision - 1 - exponent;
    } else {
        *o++ = '0';
        *o++ = '.';
        std::memset(o, '0', static_cast<size_t>(-exponent - 1));
        o += -exponent - 1;
        std::memcpy(o, digits, static_cast<size_t>(precision));
        o += precision;
    }
    return padLeft(out, static_cast<size_t>(o - out), width);
}

size_t singleChars(float f, bool padded, char *out) {
    return realChars(static_cast<double>(f), 7, padded ? 13 : 0, out);
}

size_t doubleChars(double d, bool padded, char *out) {
    return realChars(d, 15, padded ? 20 : 0, out);
}

// "(re, im)" from the two parts made by part.
template <typename T, typename F>
size_t complexChars(const void *p, bool padded, char *out, F part) {
    char *o = out;
    *o++ = '(';
    o += part(readAs<T>(p), padded, o);
    *o++ = ',';
    *o++ = ' ';
    o += part(readAs<T>(static_cast<const char *>(p) + sizeof(T)), padded, o);
    *o++ = ')';
    return static_cast<size_t>(o - out);
}

}  // namespace

size_t numberChars(int type, uint8_t flags, const void *p, bool padded, char *out) {
    switch (type) {
    case ZEL_TYP_BYTE:
        if (flags & ZEL_V_BOOLEAN) {
            const bool on = readAs<uint8_t>(p) != 0;
            std::memcpy(out, on ? "true" : "false", on ? 4 : 5);
            return padLeft(out, on ? 4 : 5, padded ? 6 : 0);
        }
        return integerChars(static_cast<unsigned>(readAs<uint8_t>(p)), padded ? 4 : 0, out);
    case ZEL_TYP_INT16: return integerChars(int{readAs<int16_t>(p)}, padded ? 8 : 0, out);
    case ZEL_TYP_UINT16: return integerChars(unsigned{readAs<uint16_t>(p)}, padded ? 8 : 0, out);
    case ZEL_TYP_INT32: return integerChars(readAs<int32_t>(p), padded ? 12 : 0, out);
    case ZEL_TYP_UINT32: return integerChars(readAs<uint32_t>(p), padded ? 12 : 0, out);
    case ZEL_TYP_INT64: return integerChars(readAs<int64_t>(p), padded ? 22 : 0, out);
    case ZEL_TYP_UINT64: return integerChars(readAs<uint64_t>(p), padded ? 22 : 0, out);
    case ZEL_TYP_FLOAT32: return singleChars(readAs<float>(p), padded, out);
    case ZEL_TYP_FLOAT64: return doubleChars(readAs<double>(p), padded, out);
    case ZEL_TYP_COMPLEX64: return complexChars<float>(p, padded, out, singleChars);
    case ZEL_TYP_COMPLEX128: return complexChars<double>(p, padded, out, doubleChars);
    default: return 0;
    }
}

}  // namespace zelcore

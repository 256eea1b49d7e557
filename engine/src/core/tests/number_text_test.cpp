// Numbers as print and the debugger show them must read exactly as the C
// library's printf formats give them ("%#20.15g", "%12d", ...).  Compared
// over millions of random bit patterns (every exponent, subnormals, NaN of
// either sign, infinities, negative zero) and decimal values near rounding
// boundaries, padded (print's columns) and unpadded (one value).
#include "test_support.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>

namespace {

// One fixed seed and one shared generator make every run draw the same values in the same order.
std::mt19937_64 &random() {
    static std::mt19937_64 r(20261217);
    return r;
}

// Reinterprets the bits through memcpy, which keeps the exact pattern.
template <typename T>
T bitsAs(uint64_t bits) {
    T v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Doubles: special values, random bit patterns, and short decimals scaled
// by powers of ten (where "%.15g" must round a tie or a near tie).
double randomDouble(size_t i) {
    // These 28 values come first, so every run checks them. They include signed zeros, extremes,
    // NaN of either sign, and values at the edges of rounding and of switching between %e and %f.
    static const double special[] = {0.0,
                                     -0.0,
                                     1.0,
                                     -1.0,
                                     0.1,
                                     1e-4,
                                     1e-5,
                                     9.99999999999999e-5,
                                     0.000099999999999999995,
                                     999999999999999.0,
                                     999999999999999.5,
                                     999999999999999.875,
                                     -999999999999999.625,
                                     9999999.5,
                                     9999999999999998.0,
                                     1e15,
                                     1e16,
                                     0.5e-4,
                                     DBL_MIN,
                                     -DBL_MIN,
                                     DBL_TRUE_MIN,
                                     -DBL_TRUE_MIN,
                                     DBL_MAX,
                                     -DBL_MAX,
                                     std::numeric_limits<double>::infinity(),
                                     -std::numeric_limits<double>::infinity(),
                                     std::numeric_limits<double>::quiet_NaN(),
                                     -std::numeric_limits<double>::quiet_NaN()};
    // nSpecial is 28; the FLOAT32 kind relies on this count.
    const size_t nSpecial = sizeof special / sizeof special[0];
    if (i < nSpecial)
        return special[i];
    uint64_t r = random()();
    // i % 5 rotates through the five generators.
    switch (i % 5) {
    case 0: return bitsAs<double>(r);
    // The mask keeps the sign and the 52 fraction bits and clears the exponent.
    case 1: return bitsAs<double>(r & 0x800FFFFFFFFFFFFFull);  // subnormal (or zero)
    case 2: {
        // 1 to 17 digits, exponent -30..30: decimal values and their ties
        int digits = 1 + static_cast<int>(r % 17);
        double mantissa =
            static_cast<double>((r >> 8) % static_cast<uint64_t>(std::pow(10, digits)));
        // Bit 0 picks the sign. The decimal exponent comes from (r >> 5) % 61, minus 30 and minus
        // the digit count.
        return (r & 1 ? -1 : 1) * mantissa *
               std::pow(10.0, static_cast<int>((r >> 5) % 61) - 30 - digits);
    }
    case 3:
        // whole numbers of every magnitude, on both sides of 10^15 and 10^7
        return (r & 1 ? -1.0 : 1.0) * static_cast<double>(r >> (1 + (r >> 1) % 63));
    default: {
        // one ulp around a power of ten
        double p = std::pow(10.0, static_cast<int>(r % 40) - 20);
        return std::nextafter(p, (r >> 8) & 1 ? 0.0 : HUGE_VAL);
    }
    }
}

// i % 3 gives raw float bits, a subnormal or zero (sign and the 23 fraction bits kept), or a
// double rounded to float.
float randomFloat(size_t i) {
    uint64_t r = random()();
    switch (i % 3) {
    case 0: return bitsAs<float>(r);
    case 1: return bitsAs<float>(r & 0x807FFFFFu);
    default: return static_cast<float>(randomDouble(i));
    }
}

// Random integers of every size; the extremes at the start.
uint64_t randomInteger(size_t i) {
    // Each extreme of the signed and unsigned sizes from 8 to 64 bits comes first.
    static const uint64_t special[] = {0,
                                       1,
                                       ~0ull,
                                       0x7FFFFFFFFFFFFFFFull,
                                       0x8000000000000000ull,
                                       0x7FFFFFFF,
                                       0x80000000,
                                       0xFFFF,
                                       0x7FFF,
                                       0x8000,
                                       0xFF,
                                       0x80};
    if (i < sizeof special / sizeof special[0])
        return special[i];
    uint64_t r = random()();
    // Shifting by r % 64 spreads the values over every bit length from 1 to 64.
    return r >> (r % 64);  // every magnitude
}

// The format attribute lets the compiler check each call's arguments against its format string.
std::string printfText(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string printfText(const char *format, ...) {
    char buf[128];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts anything past 127 characters and always ends the text with a terminating
    // null.
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// Single precision uses 7 significant digits (field width 13) and double uses 15 (width 20). The #
// flag keeps the decimal point and trailing zeros.
std::string realText(double d, bool single, bool padded) {
    if (single)
        return padded ? printfText("%#13.7g", d) : printfText("%#.7g", d);
    return padded ? printfText("%#20.15g", d) : printfText("%#.15g", d);
}

// One element's bytes and the text printf gives it.
struct Sample {
    // 16 bytes fit the widest kind, complex128.
    unsigned char bytes[16];
    std::string padded, plain;
};

// size is the byte width of one element. boolean sets the boolean flag on the array. make builds
// sample i.
struct Kind {
    const char *name;
    int type;
    int size;
    bool boolean;
    std::function<Sample(size_t)> make;
};

template <typename T>
Sample sampleOf(T v, std::string padded, std::string plain) {
    Sample s{};
    std::memcpy(s.bytes, &v, sizeof v);
    s.padded = std::move(padded);
    s.plain = std::move(plain);
    return s;
}

// Signed values widen to long long and unsigned values to unsigned long long, so that %lld and
// %llu read the right argument.
template <typename T>
Sample integerSample(size_t i, const char *padded, const char *plain) {
    T v = static_cast<T>(randomInteger(i));
    if (std::is_signed<T>::value)
        return sampleOf(v, printfText(padded, static_cast<long long>(v)),
                        printfText(plain, static_cast<long long>(v)));
    return sampleOf(v, printfText(padded, static_cast<unsigned long long>(v)),
                    printfText(plain, static_cast<unsigned long long>(v)));
}

template <typename T>
Sample complexSample(size_t i) {
    // The real part comes from index i and the imaginary part from index i + 1. Each part is
    // padded on its own inside "(re, im)".
    bool single = sizeof(T) == 4;
    T re = single ? static_cast<T>(randomFloat(i)) : static_cast<T>(randomDouble(i));
    T im = single ? static_cast<T>(randomFloat(i + 1)) : static_cast<T>(randomDouble(i + 1));
    Sample s{};
    std::memcpy(s.bytes, &re, sizeof re);
    std::memcpy(s.bytes + sizeof re, &im, sizeof im);
    s.padded = "(" + realText(re, single, true) + ", " + realText(im, single, true) + ")";
    s.plain = "(" + realText(re, single, false) + ", " + realText(im, single, false) + ")";
    return s;
}

const std::vector<Kind> &kinds() {
    static const std::vector<Kind> table = {
        {"FLOAT64", ZEL_TYP_FLOAT64, 8, false,
         [](size_t i) {
             double d = randomDouble(i);
             return sampleOf(d, realText(d, false, true), realText(d, false, false));
         }},
        {"FLOAT32", ZEL_TYP_FLOAT32, 4, false,
         [](size_t i) {
             // The first 28 indexes cover the special doubles, rounded to float.
             float f = i < 28 ? static_cast<float>(randomDouble(i)) : randomFloat(i);
             return sampleOf(f, realText(f, true, true), realText(f, true, false));
         }},
        {"COMPLEX128", ZEL_TYP_COMPLEX128, 16, false, complexSample<double>},
        {"COMPLEX64", ZEL_TYP_COMPLEX64, 8, false, complexSample<float>},
        {"BYTE", ZEL_TYP_BYTE, 1, false,
         [](size_t i) { return integerSample<uint8_t>(i, "%4llu", "%llu"); }},
        {"BYTE boolean", ZEL_TYP_BYTE, 1, true,
         [](size_t i) {
             // Any nonzero byte prints as true, right-aligned to 6 characters when padded.
             uint8_t b = static_cast<uint8_t>(randomInteger(i));
             return sampleOf(b, printfText("%6s", b ? "true" : "false"), b ? "true" : "false");
         }},
        {"INT16", ZEL_TYP_INT16, 2, false,
         [](size_t i) { return integerSample<int16_t>(i, "%8lld", "%lld"); }},
        {"UINT16", ZEL_TYP_UINT16, 2, false,
         [](size_t i) { return integerSample<uint16_t>(i, "%8llu", "%llu"); }},
        {"INT32", ZEL_TYP_INT32, 4, false,
         [](size_t i) { return integerSample<int32_t>(i, "%12lld", "%lld"); }},
        {"UINT32", ZEL_TYP_UINT32, 4, false,
         [](size_t i) { return integerSample<uint32_t>(i, "%12llu", "%llu"); }},
        {"INT64", ZEL_TYP_INT64, 8, false,
         [](size_t i) { return integerSample<int64_t>(i, "%22lld", "%lld"); }},
        {"UINT64", ZEL_TYP_UINT64, 8, false,
         [](size_t i) { return integerSample<uint64_t>(i, "%22llu", "%llu"); }},
    };
    return table;
}

// Appends each line and returns 0, which lets printing go on.
int collect(void *ctx, const char *line) {
    static_cast<std::vector<std::string> *>(ctx)->push_back(line);
    return 0;
}

TEST(NumberText, SameAsPrintfOverRandomValues) {
    for (const Kind &kind : kinds()) {
        // There are 1,000,000 samples for the real kinds and 100,000 for the rest.
        const size_t n =
            kind.type == ZEL_TYP_FLOAT64 || kind.type == ZEL_TYP_FLOAT32 ? 1000000 : 100000;
        std::vector<Sample> samples;
        samples.reserve(n);
        for (size_t i = 0; i < n; ++i)
            samples.push_back(kind.make(i));

        // Padded: an array of extents (1, n) prints one element per line.
        const int64_t dims[2] = {1, static_cast<int64_t>(n)};
        ZelVariable *made = nullptr;
        // Init 1 is asked for, though the loop below writes every element anyway.
        char *data = ZEL_MakeTempArray(kind.type, 2, dims, 1, &made);
        ASSERT_NE(data, nullptr) << kind.name;
        Tmp array = hold(made);
        if (kind.boolean)
            array->flags |= ZEL_V_BOOLEAN;
        for (size_t i = 0; i < n; ++i)
            std::memcpy(data + i * kind.size, samples[i].bytes, kind.size);
        std::vector<std::string> lines;
        zelx_FormatForPrint(array.get(), 0, collect, &lines);
        ASSERT_EQ(lines.size(), n) << kind.name;
        // wrong caps the reported failures at 5 per kind, counted over both loops.
        size_t wrong = 0;
        for (size_t i = 0; i < n && wrong < 5; ++i)
            if (lines[i] != samples[i].padded)
                ++wrong, ADD_FAILURE() << kind.name << " element " << i << ": \"" << lines[i]
                                       << "\", printf \"" << samples[i].padded << "\"";

        // Unpadded: one value as text, for every tenth sample.
        for (size_t i = 0; i < n && wrong < 5; i += 10) {
            // The scalar is built by hand: its type is set, and the sample's bytes are copied into
            // its value.
            Tmp scalar = hold(ZEL_Gettmp());
            scalar->type = static_cast<uint8_t>(kind.type);
            if (kind.boolean)
                scalar->flags |= ZEL_V_BOOLEAN;
            std::memcpy(&scalar->value, samples[i].bytes, kind.size);
            char buf[128];
            if (samples[i].plain != zelx_ValueText(scalar.get(), buf, sizeof buf))
                ++wrong, ADD_FAILURE() << kind.name << " value " << i << ": \"" << buf
                                       << "\", printf \"" << samples[i].plain << "\"";
        }
    }
}

// Lines come in batches, in order, and fn can stop them.
TEST(NumberText, PrintStopsWhenAsked) {
    // The callback returns 1 on the 7000th line. Exactly 7000 lines must then arrive, even if
    // printing works in batches.
    Tmp a = hold(indexArray({1, 100000}));
    std::vector<std::string> lines;
    zelx_FormatForPrint(
        a.get(), 0,
        [](void *ctx, const char *line) {
            auto &got = *static_cast<std::vector<std::string> *>(ctx);
            got.push_back(line);
            return got.size() == 7000 ? 1 : 0;
        },
        &lines);
    ASSERT_EQ(lines.size(), 7000u);
    // Element 6999 of an int32 array is right-aligned to 12 characters, as "%12d" gives it.
    EXPECT_EQ(lines[6999], "        6999");
}

}  // namespace

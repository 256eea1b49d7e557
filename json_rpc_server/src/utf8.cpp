// UTF-8 well-formedness after the Unicode standard's table of well-formed
// byte sequences, with one U+FFFD for each maximal ill-formed part.
#include "utf8.h"

#include <cstring>

namespace {

const char kReplacement[] = "\xEF\xBF\xBD";
constexpr size_t kReplacementLength = sizeof kReplacement - 1;

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// The sequence length a lead byte announces and the range its second byte
// must lie in; 0 for a byte that cannot lead.
size_t leadLength(unsigned char c, unsigned char *low, unsigned char *high) {
    *low = 0x80;
    *high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        return 2;
    if (c >= 0xE0 && c <= 0xEF) {
        if (c == 0xE0)
            *low = 0xA0;
        else if (c == 0xED)
            *high = 0x9F;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (c == 0xF0)
            *low = 0x90;
        else if (c == 0xF4)
            *high = 0x8F;
        return 4;
    }
    return 0;
}

}  // namespace

size_t utf8CharLength(const unsigned char *s, size_t avail) {
    if (avail == 0)
        return 0;
    if (s[0] < 0x80)
        return 1;
    unsigned char low, high;
    const size_t n = leadLength(s[0], &low, &high);
    if (n == 0 || avail < n || s[1] < low || s[1] > high)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (!isContinuation(s[i]))
            return 0;
    return n;
}

size_t utf8InvalidLength(const unsigned char *s, size_t avail) {
    unsigned char low, high;
    size_t n = avail > 0 ? leadLength(s[0], &low, &high) : 0;
    if (n == 0)
        return 1;
    // A surrogate is encoded like a character of three bytes; it stands for
    // one (unpaired) character, so it gets one replacement.
    if (s[0] == 0xED)
        high = 0xBF;
    size_t taken = 1;
    if (taken < avail && taken < n && s[1] >= low && s[1] <= high) {
        ++taken;
        while (taken < avail && taken < n && isContinuation(s[taken]))
            ++taken;
    }
    return taken;
}

size_t utf8TakeCharacter(const unsigned char *s, size_t avail, char *out, size_t *written) {
    size_t n = utf8CharLength(s, avail);
    if (n != 0) {
        if (out != nullptr)
            memcpy(out, s, n);
        *written = n;
        return n;
    }
    if (out != nullptr)
        memcpy(out, kReplacement, kReplacementLength);
    *written = kReplacementLength;
    return utf8InvalidLength(s, avail);
}

bool utf8IsValid(const char *text, size_t length) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < length) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t n = utf8CharLength(s + i, length - i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

size_t utf8CutLength(const char *text, size_t limit) {
    const size_t length = strnlen(text, limit + 1);
    if (length <= limit)
        return length;
    // text[limit] is the first byte left out.  When it continues a character
    // that starts at most three bytes earlier, that character goes out whole.
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t start = limit;
    while (start > 0 && limit - start < 3 && isContinuation(s[start]))
        --start;
    if (start == limit || isContinuation(s[start]))
        return limit;
    const size_t n = utf8CharLength(s + start, strnlen(text + start, 4));
    return (n != 0 && start + n > limit) ? start : limit;
}

size_t utf8CompleteLength(const char *text, size_t length) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t start = length;
    while (start > 0 && length - start < 3 && isContinuation(s[start - 1]))
        --start;
    if (start == 0 || s[start - 1] < 0xC0)
        return length;
    // s[start - 1] leads the last character: keep it only when it is whole.
    --start;
    unsigned char low, high;
    const size_t n = leadLength(s[start], &low, &high);
    return (n != 0 && length - start < n) ? start : length;
}

void utf8CopyCut(char *dst, const char *src, size_t size) {
    if (size == 0)
        return;
    const size_t n = utf8CutLength(src, size - 1);
    memmove(dst, src, n);
    dst[n] = '\0';
}

size_t utf8Replace(const char *text, size_t length, char *out) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    size_t written = 0;
    while (i < length) {
        size_t n = 0;
        i += utf8TakeCharacter(s + i, length - i, out != nullptr ? out + written : nullptr, &n);
        written += n;
    }
    return written;
}

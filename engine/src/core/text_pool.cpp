// text_pool.cpp - the texts of a STRING array built whole, kept in one block
// (the array's text pool) instead of one allocation per element, so that
// millions of short texts cost about their own bytes.  The pool's address
// lies in the descriptor's first engine bytes.
#include "core_private.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace zelcore {

char *textPool(const ZelArrayDescriptor *desc) {
    char *pool = nullptr;
    std::memcpy(&pool, desc->engine0_, sizeof pool);
    return pool;
}

namespace {

void setTextPool(ZelArrayDescriptor *desc, char *pool) {
    std::memcpy(desc->engine0_, &pool, sizeof pool);
}

// True when a text follows the same text record, whose copy it can share.
bool repeats(const ZelString &now, const ZelString *before) {
    return before && now.length == before->length && now.text == before->text;
}

// Bytes that the pool of count texts from text takes.
int64_t poolBytes(int64_t count, const TextAt &text) {
    int64_t bytes = 0;
    const ZelString *before = nullptr;
    for (int64_t i = 0; i < count; ++i) {
        const ZelString &s = text(i);
        if (s.length != 0 && !repeats(s, before))
            bytes += static_cast<int64_t>(std::strlen(stringText(s))) + 1;
        before = &s;
    }
    return bytes;
}

// storeTexts with the pool's size, bytes, already known.
bool fillPool(ZelArrayDescriptor *desc, int64_t count, const TextAt &text, int64_t bytes) {
    if (bytes == 0)
        return true;
    char *pool = static_cast<char *>(std::malloc(static_cast<size_t>(bytes)));
    if (!pool)
        return false;
    setTextPool(desc, pool);
    ZelString *out = reinterpret_cast<ZelString *>(desc->data);
    char *next = pool;
    const ZelString *before = nullptr;
    for (int64_t i = 0; i < count; ++i) {
        const ZelString &s = text(i);
        const bool shared = repeats(s, before);
        before = &s;
        if (s.length == 0)
            continue;
        if (shared) {
            out[i] = out[i - 1];
            continue;
        }
        const size_t len = std::strlen(stringText(s));
        std::memcpy(next, stringText(s), len + 1);
        out[i].length = static_cast<int32_t>(len);
        out[i].engine_[0] = kPooledTextMark;
        out[i].text = next;
        next += len + 1;
    }
    return true;
}

}  // namespace

bool storeTexts(ZelArrayDescriptor *desc, int64_t count, const TextAt &text) {
    return fillPool(desc, count, text, poolBytes(count, text));
}

namespace {

// A STRING array temporary of extents dims whose pool takes the bytes that
// measure(count) gives (-1 with the error set) and is made and filled by
// fill(desc, count, bytes) (false without memory).  The elements alone are
// checked first, so that a huge count fails before its texts are read, and
// the whole size before anything is allocated.  NULL with the error set.
template <typename Measure, typename Fill>
ZelVariable *newPooledArray(int ndim, const int64_t *dims, Measure measure, Fill fill) {
    const int64_t elemLen = elementSize(ZEL_TYP_STRING, nullptr);
    const int64_t count = checkedCount(ndim, dims, elemLen, 0);
    if (count < 0)
        return nullptr;
    const int64_t bytes = measure(count);
    if (bytes < 0 || checkedCount(ndim, dims, elemLen, bytes) < 0)
        return nullptr;
    ZelVariable *out = newArrayTemp(ZEL_TYP_STRING, nullptr, ndim, dims);
    if (out && !fill(out->value.arr, count, bytes)) {
        destroyTemp(out);
        setError("Not enough memory for the array.");
        return nullptr;
    }
    return out;
}

// Bytes of the pool of count texts first(i) followed by second(i); -1 with
// the error set when one is too long for a text.
int64_t joinedBytes(int64_t count, const TextAt &first, const TextAt &second) {
    int64_t bytes = 0;
    for (int64_t i = 0; i < count; ++i) {
        const size_t length =
            std::strlen(stringText(first(i))) + std::strlen(stringText(second(i)));
        if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            setError("A text cannot be longer than " +
                     std::to_string(std::numeric_limits<int32_t>::max()) + " bytes.");
            return -1;
        }
        bytes += length ? static_cast<int64_t>(length) + 1 : 0;
        if (bytes > kMaxArrayBytes)
            break;  // past the limit already: the caller's check fails it
    }
    return bytes;
}

// Fills desc's pool of bytes with the joined texts.
bool fillJoined(ZelArrayDescriptor *desc, int64_t count, const TextAt &first, const TextAt &second,
                int64_t bytes) {
    if (bytes == 0)
        return true;
    char *pool = static_cast<char *>(std::malloc(static_cast<size_t>(bytes)));
    if (!pool)
        return false;
    setTextPool(desc, pool);
    ZelString *texts = reinterpret_cast<ZelString *>(desc->data);
    char *next = pool;
    for (int64_t i = 0; i < count; ++i) {
        const char *a = stringText(first(i)), *b = stringText(second(i));
        const size_t la = std::strlen(a), lb = std::strlen(b);
        if (la + lb == 0)
            continue;
        std::memcpy(next, a, la);
        std::memcpy(next + la, b, lb);
        next[la + lb] = '\0';
        texts[i].length = static_cast<int32_t>(la + lb);
        texts[i].engine_[0] = kPooledTextMark;
        texts[i].text = next;
        next += la + lb + 1;
    }
    return true;
}

}  // namespace

ZelVariable *newTextArray(int ndim, const int64_t *dims, const TextAt &text) {
    return newPooledArray(
        ndim, dims, [&text](int64_t count) { return poolBytes(count, text); },
        [&text](ZelArrayDescriptor *desc, int64_t count, int64_t bytes) {
            return fillPool(desc, count, text, bytes);
        });
}

ZelVariable *newJoinedTextArray(int ndim, const int64_t *dims, const TextAt &first,
                                const TextAt &second) {
    return newPooledArray(
        ndim, dims, [&](int64_t count) { return joinedBytes(count, first, second); },
        [&](ZelArrayDescriptor *desc, int64_t count, int64_t bytes) {
            return fillJoined(desc, count, first, second, bytes);
        });
}

}  // namespace zelcore

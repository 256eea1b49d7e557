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

ZelVariable *newTextArray(int ndim, const int64_t *dims, const TextAt &text) {
    const int64_t elemLen = elementSize(ZEL_TYP_STRING, nullptr);
    // the elements alone first: a huge count fails before its texts are read
    const int64_t count = checkedCount(ndim, dims, elemLen, 0);
    if (count < 0)
        return nullptr;
    const int64_t bytes = poolBytes(count, text);
    if (checkedCount(ndim, dims, elemLen, bytes) < 0)
        return nullptr;
    ZelVariable *out = newArrayTemp(ZEL_TYP_STRING, nullptr, ndim, dims);
    if (out && !fillPool(out->value.arr, count, text, bytes)) {
        destroyTemp(out);
        setError("Not enough memory for the array.");
        return nullptr;
    }
    return out;
}

ZelVariable *newJoinedTextArray(int ndim, const int64_t *dims, const TextAt &first,
                                const TextAt &second) {
    const int64_t elemLen = elementSize(ZEL_TYP_STRING, nullptr);
    const int64_t count = checkedCount(ndim, dims, elemLen, 0);
    if (count < 0)
        return nullptr;
    int64_t bytes = 0;
    for (int64_t i = 0; i < count; ++i) {
        const size_t length =
            std::strlen(stringText(first(i))) + std::strlen(stringText(second(i)));
        if (length > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
            setError("A text cannot be longer than " +
                     std::to_string(std::numeric_limits<int32_t>::max()) + " bytes.");
            return nullptr;
        }
        bytes += length ? static_cast<int64_t>(length) + 1 : 0;
        if (bytes > kMaxArrayBytes)
            break;  // past the limit already: checked below
    }
    if (checkedCount(ndim, dims, elemLen, bytes) < 0)
        return nullptr;
    ZelVariable *out = newArrayTemp(ZEL_TYP_STRING, nullptr, ndim, dims);
    if (!out || bytes == 0)
        return out;
    char *pool = static_cast<char *>(std::malloc(static_cast<size_t>(bytes)));
    if (!pool) {
        destroyTemp(out);
        setError("Not enough memory for the array.");
        return nullptr;
    }
    setTextPool(out->value.arr, pool);
    ZelString *texts = reinterpret_cast<ZelString *>(out->value.arr->data);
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
    return out;
}

}  // namespace zelcore

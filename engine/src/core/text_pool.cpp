// text_pool.cpp - the texts of a STRING array built whole, kept in one block
// (the array's text pool) instead of one allocation per element, so that
// millions of short texts cost about their own bytes.  The pool's address
// lies in the descriptor's first engine bytes.
#include "core_private.h"

#include <cstdlib>
#include <cstring>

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

// True when element i repeats the text of element i - 1 (the same text
// record), so that it can share its copy.
bool repeatsPrevious(const TextAt &text, int64_t i) {
    if (i == 0)
        return false;
    const ZelString &now = text(i), &before = text(i - 1);
    return now.length == before.length && now.text == before.text;
}

// Bytes that the pool of count texts from text takes.
int64_t poolBytes(int64_t count, const TextAt &text) {
    int64_t bytes = 0;
    for (int64_t i = 0; i < count; ++i) {
        const ZelString &s = text(i);
        if (s.length != 0 && !repeatsPrevious(text, i))
            bytes += static_cast<int64_t>(std::strlen(stringText(s))) + 1;
    }
    return bytes;
}

}  // namespace

bool storeTexts(ZelArrayDescriptor *desc, int64_t count, const TextAt &text) {
    const int64_t bytes = poolBytes(count, text);
    if (bytes == 0)
        return true;
    char *pool = static_cast<char *>(std::malloc(static_cast<size_t>(bytes)));
    if (!pool)
        return false;
    setTextPool(desc, pool);
    ZelString *out = reinterpret_cast<ZelString *>(desc->data);
    char *next = pool;
    for (int64_t i = 0; i < count; ++i) {
        const ZelString &s = text(i);
        if (s.length == 0)
            continue;
        if (repeatsPrevious(text, i)) {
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

ZelVariable *newTextArray(int ndim, const int64_t *dims, const TextAt &text) {
    const int64_t elemLen = elementSize(ZEL_TYP_STRING, nullptr);
    // the elements alone first: a huge count fails before its texts are read
    const int64_t count = checkedCount(ndim, dims, elemLen, 0);
    if (count < 0 || checkedCount(ndim, dims, elemLen, poolBytes(count, text)) < 0)
        return nullptr;
    ZelVariable *out = newArrayTemp(ZEL_TYP_STRING, nullptr, ndim, dims);
    if (out && !storeTexts(out->value.arr, count, text)) {
        destroyTemp(out);
        setError("Unable to allocate memory for the array.");
        return nullptr;
    }
    return out;
}

}  // namespace zelcore

// Helpers shared by the conversions to and from the engine.
#include "convert_common.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {
constexpr size_t kMessageSize = 1024;
// ZEL_ObjCallMethodByString's result when memory ran out.
constexpr int kEngineOutOfMemory = -2;
}  // namespace

// The C library copies a block of a few KB up to about the size of a core's
// cache with the CPU's string move, which on the AMD processors we run on
// gets 10 to 50 times slower when the destination lies 1 to 63 bytes past
// the source's place in a 4 KB page (an 80 KB copy takes 45 us instead of
// 2.2).  Such a pair of buffers is copied 64 bytes at a time from the end
// down instead, at about the normal speed; larger blocks are copied by the
// C library with vector moves that look after this themselves.
void zel_CopyArrayBytes(char *dst, const char *src, size_t n) {
#if defined(__SSE2__)
    const uintptr_t skew =
        (reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095;
    if (skew != 0 && skew < 64 && n >= 2048 && n < (size_t{512} << 10)) {
        size_t i = n;
        for (; i >= 64; i -= 64) {
            const char *from = src + i - 64;
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 16));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 32));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from + 48));
            char *to = dst + i - 64;
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to), a);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 16), b);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 32), c);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to + 48), d);
        }
        memcpy(dst, src, i);
        return;
    }
#endif
    memcpy(dst, src, n);
}

// var, or MemoryError for a temporary the engine could not make.
ZelVariable *zel_MadeTemp(ZelVariable *var) {
    if (!var)
        PyErr_NoMemory();
    return var;
}

// True when text holds no NUL, else ValueError.
bool zel_TextWithoutNul(const char *text, Py_ssize_t length) {
    if (!memchr(text, '\0', static_cast<size_t>(length)))
        return true;
    PyErr_SetString(PyExc_ValueError, "Text for ZEL must not hold a NUL character.");
    return false;
}

// Raises exc with "message: detail" (1024 bytes at most), or message alone.
void zel_RaiseWithDetail(PyObject *exc, const char *message, const char *detail) {
    if (!detail) {
        PyErr_SetString(exc, message);
        return;
    }
    char text[kMessageSize];
    snprintf(text, sizeof text, "%s: %s", message, detail);
    PyErr_SetString(exc, text);
}

// Raises RuntimeError with message and, when it has one, var's name.
void zel_RaiseNamingVariable(const char *message, ZelVariable *var) {
    zel_RaiseWithDetail(PyExc_RuntimeError, message, var ? ZEL_VarName(var) : nullptr);
}

// Calls a method of a heap object; a refused call becomes a RuntimeError,
// one that ran out of memory a MemoryError.
int zel_CallObjectMethod(const char *method, HVID id, ZelVariable **result, int argc,
                         ZelVariable **argv, const ZelKeywordBlock *kw) {
    int status = ZEL_ObjCallMethodByString(method, id, result, argc, argv, kw);
    if (status == 0)
        return 0;
    if (status == kEngineOutOfMemory)
        PyErr_Format(PyExc_MemoryError,
                     "Unable to call ZEL method %s: the engine ran out of memory", method);
    else
        zel_RaiseWithDetail(PyExc_RuntimeError, "Unable to call ZEL method", method);
    return -1;
}

// collections.OrderedDict, new reference.
PyObject *zel_OrderedDictClass(void) {
    PyRef collections(PyImport_ImportModule("collections"));
    if (!collections)
        return nullptr;
    return PyObject_GetAttrString(collections.get(), "OrderedDict");
}

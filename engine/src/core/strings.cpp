// strings.cpp - bounded string copies: the result holds at most size - 1
// characters and a NUL; size 0 writes nothing.  Each returns the length it
// tried to make.
#include "core_private.h"

#include <cstring>

// Copies src into dst of size bytes.
size_t ZEL_StrBase_strlcpy(char *dst, const char *src, size_t size) {
    size_t len = src ? std::strlen(src) : 0;
    if (dst && size > 0) {
        size_t n = len < size - 1 ? len : size - 1;
        if (n)
            std::memmove(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

// Appends src to the NUL-terminated text in dst of size bytes.  A dst with
// no NUL within size is left as it is.
size_t ZEL_StrBase_strlcat(char *dst, const char *src, size_t size) {
    size_t len = src ? std::strlen(src) : 0;
    size_t used = dst ? strnlen(dst, size) : 0;
    if (!dst || used == size)
        return size + len;
    return used + ZEL_StrBase_strlcpy(dst + used, src, size - used);
}

// Bounded copy, as ZEL_StrBase_strlcpy.
size_t ZEL_StrBase_strbcopy(char *dst, const char *src, size_t size) {
    return ZEL_StrBase_strlcpy(dst, src, size);
}

// blocks.cpp - engine strings, array descriptors and contiguous blocks of
// elements: what each element owns (string texts, heap references, nested
// structure contents), how it is copied and how it is freed.
#include "core_private.h"
#include "kept_block.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zelcore {

bool setString(ZelString *s, const char *text, size_t len) {
    std::memset(s, 0, sizeof *s);
    if (len == 0)
        return true;
    if (len > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
        return false;
    char *copy = static_cast<char *>(std::malloc(len + 1));
    if (!copy)
        return false;
    std::memcpy(copy, text, len);
    copy[len] = '\0';
    s->length = static_cast<int32_t>(len);
    s->text = copy;
    return true;
}

void freeString(ZelString *s) {
    if (s->length != 0 && !pooledText(*s))
        std::free(s->text);
    std::memset(s, 0, sizeof *s);
}

const char *stringText(const ZelString &s) {
    return (s.length != 0 && s.text) ? s.text : "";
}

std::string upper(const std::string &text) {
    std::string out(text);
    for (char &c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

bool validName(const char *name) {
    if (!name || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
        return false;
    for (const char *p = name + 1; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (!(std::isalnum(c) || c == '_' || c == '$'))
            return false;
    }
    return std::strlen(name) <= 128;
}

int64_t elementSize(int type, const ZelStructDefinition *def) {
    static const int sizes[ZEL_MAX_TYPE + 1] = {0, 1, 2, 4, 4, 8, 8, 16, 0, 16, 4, 4, 2, 4, 8, 8};
    if (type == ZEL_TYP_STRUCTURE)
        return def ? def->length : 0;
    return (type >= 0 && type <= ZEL_MAX_TYPE) ? sizes[type] : 0;
}

void releaseBlock(int type, const ZelStructDefinition *def, char *data, int64_t count) {
    if (!data || count <= 0)
        return;
    if (type == ZEL_TYP_STRING) {
        ZelString *s = reinterpret_cast<ZelString *>(data);
        for (int64_t i = 0; i < count; ++i)
            freeString(&s[i]);
    } else if (type == ZEL_TYP_OBJECT_REFERENCE || type == ZEL_TYP_POINTER) {
        for (int64_t i = 0; i < count; ++i) {
            HVID id;
            std::memcpy(&id, data + 4 * i, 4);
            std::memset(data + 4 * i, 0, 4);
            if (id != 0)
                heapDecr(id);
        }
    } else if (type == ZEL_TYP_STRUCTURE && def) {
        for (int64_t e = 0; e < count; ++e) {
            char *elem = data + e * def->length;
            for (const ZelTag &tag : def->tags) {
                int64_t n = tag.scalar ? 1 : descriptorCount(tag.desc.value.arr);
                const ZelStructDefinition *sub =
                    tag.desc.type == ZEL_TYP_STRUCTURE ? tag.desc.value.s.sdef : nullptr;
                releaseBlock(tag.desc.type, sub, elem + tag.offset, n);
            }
        }
    }
}

namespace {

// After a raw copy: gives the copy texts and references of its own.  Once
// memory runs out (ok false) the remaining texts are emptied instead, so
// that releasing the copy frees exactly what it owns.
void fixupBlock(int type, const ZelStructDefinition *def, char *data, int64_t count, bool &ok) {
    if (type == ZEL_TYP_STRING) {
        ZelString *s = reinterpret_cast<ZelString *>(data);
        for (int64_t i = 0; i < count; ++i) {
            ZelString source = s[i];
            if (source.length == 0 || !ok ||
                !setString(&s[i], stringText(source), std::strlen(stringText(source)))) {
                if (source.length != 0)
                    ok = false;
                std::memset(&s[i], 0, sizeof s[i]);
            }
        }
    } else if (type == ZEL_TYP_OBJECT_REFERENCE || type == ZEL_TYP_POINTER) {
        for (int64_t i = 0; i < count; ++i) {
            HVID id;
            std::memcpy(&id, data + 4 * i, 4);
            if (id != 0)
                heapIncr(id);
        }
    } else if (type == ZEL_TYP_STRUCTURE && def) {
        for (int64_t e = 0; e < count; ++e) {
            for (const ZelTag &tag : def->tags) {
                int64_t n = tag.scalar ? 1 : descriptorCount(tag.desc.value.arr);
                const ZelStructDefinition *sub =
                    tag.desc.type == ZEL_TYP_STRUCTURE ? tag.desc.value.s.sdef : nullptr;
                fixupBlock(tag.desc.type, sub, data + e * def->length + tag.offset, n, ok);
            }
        }
    }
}

}  // namespace

bool copyBlock(int type, const ZelStructDefinition *def, char *dst, const char *src,
               int64_t count) {
    if (count <= 0)
        return true;
    std::memcpy(dst, src, static_cast<size_t>(count * elementSize(type, def)));
    bool ok = true;
    fixupBlock(type, def, dst, count, ok);
    if (!ok)
        releaseBlock(type, def, dst, count);
    return ok;
}

int64_t extentCount(int ndim, const int64_t *dims, int64_t elemLen) {
    if (ndim < 0 || ndim > ZEL_MAX_DIMS || (ndim > 0 && !dims))
        return -1;
    int64_t limit = std::numeric_limits<int64_t>::max() / (elemLen > 0 ? elemLen : 1);
    int64_t count = 1;
    for (int i = 0; i < ndim; ++i) {
        if (dims[i] < 1 || count > limit / dims[i])
            return -1;
        count *= dims[i];
    }
    return count;
}

namespace {

// The last big block freed, kept for the next block of its very size: a
// variable replaced again and again by an array of one size (a loop that
// sets it) then takes memory that is already there, instead of growing the
// heap, faulting its pages in (a huge page is zeroed whole) and trimming
// the heap again.  From 128 KB (the C library's first mapping threshold:
// below it the heap recycles blocks well), so that a loop of crossings
// leaves the heap untouched by the engine's blocks at every size from
// there on; up to 32 MB, the heap's share of big blocks.  Larger ones are
// mapped on their own by the C library and go back to the system when
// freed, so that a command that fails for memory keeps none of it.
zelkept::KeptBlock &spareBlock() {
    // never destroyed: freeing may follow exit
    static auto *spare = new zelkept::KeptBlock(size_t{128} << 10, size_t{32} << 20);
    return *spare;
}

// Frees a block of that size, or keeps it as the spare (the one kept
// before is freed).
void freeBlock(char *data, size_t bytes) {
    spareBlock().release(data, bytes);
}

// The spare block, else one from the C library's heap, as numpy takes its
// own: a big block freed there is reused by the next one of its size
// instead of being mapped and unmapped on every crossing, and a block that
// is mapped on its own starts 16 bytes past a page, where numpy's large
// arrays start too (glibc copies between a page-aligned block and one at
// page + 16 at about half the speed of two blocks at the same offset).
char *newBlock(size_t bytes, bool zero) {
    if (!zero)
        return static_cast<char *>(spareBlock().allocate(bytes));
    void *p = std::calloc(1, bytes);
    if (!p && spareBlock().clear())  // the spare never makes memory run out
        p = std::calloc(1, bytes);
    zelkept::adviseHugePages(p, bytes);
    return static_cast<char *>(p);
}

}  // namespace

ZelArrayDescriptor *newDescriptor(int64_t elemLen, int ndim, const int64_t *dims, bool zero) {
    int64_t count = extentCount(ndim, dims, elemLen);
    if (count < 0)
        return nullptr;
    auto *desc = static_cast<ZelArrayDescriptor *>(std::calloc(1, sizeof(ZelArrayDescriptor)));
    if (!desc)
        return nullptr;
    int64_t bytes = count * elemLen;
    desc->data = newBlock(static_cast<size_t>(bytes > 0 ? bytes : 1), zero);
    if (!desc->data) {
        std::free(desc);
        return nullptr;
    }
    desc->elementLength = elemLen;
    desc->byteLength = bytes;
    desc->dimensionCount = static_cast<uint8_t>(ndim == 0 ? 1 : ndim);
    if (ndim == 0)
        desc->dimensions[0] = 1;
    for (int i = 0; i < ndim; ++i)
        desc->dimensions[i] = dims[i];
    return desc;
}

void freeDescriptor(ZelArrayDescriptor *desc) {
    if (!desc)
        return;
    std::free(textPool(desc));
    freeBlock(desc->data, static_cast<size_t>(desc->byteLength > 0 ? desc->byteLength : 1));
    std::free(desc);
}

int64_t descriptorCount(const ZelArrayDescriptor *desc) {
    if (!desc)
        return 0;
    int64_t count = 1;
    for (int i = 0; i < desc->dimensionCount && i < ZEL_MAX_DIMS; ++i)
        count *= desc->dimensions[i];
    return count;
}

int64_t valueCount(const ZelVariable *var) {
    if (!var || var->type == ZEL_TYP_UNDEFINED || var->type > ZEL_MAX_TYPE)
        return 0;
    if (var->type == ZEL_TYP_STRUCTURE || (var->flags & ZEL_V_ARRAY))
        return descriptorCount(var->value.arr);
    return 1;
}

char *valueData(const ZelVariable *var) {
    if (!var || var->type == ZEL_TYP_UNDEFINED || var->type > ZEL_MAX_TYPE)
        return nullptr;
    if (var->type == ZEL_TYP_STRUCTURE || (var->flags & ZEL_V_ARRAY))
        return var->value.arr ? var->value.arr->data : nullptr;
    return const_cast<char *>(reinterpret_cast<const char *>(&var->value));
}

int64_t checkedCount(int ndim, const int64_t *dims, int64_t elemLen, int64_t extraBytes) {
    const int64_t count = extentCount(ndim, dims, 1);
    if (count < 0) {
        setError(
            "Array extents are 1 to 8 numbers, each at least 1, whose product fits in 64 bits.");
        return -1;
    }
    const int64_t most = kMaxArrayBytes;
    if (elemLen < 0 || extraBytes < 0 || extraBytes > most ||
        (elemLen > 0 && count > (most - extraBytes) / elemLen)) {
        setError("The array is too large: " + std::to_string(count) + " elements of " +
                 std::to_string(elemLen) + " bytes" +
                 (extraBytes > 0 ? " and " + std::to_string(extraBytes) + " bytes of text" : "") +
                 " exceed the limit of " + std::to_string(most >> 30) + " GiB for one array.");
        return -1;
    }
    return count;
}

ZelVariable *newArrayTemp(int type, const ZelStructDefinition *def, int ndim, const int64_t *dims,
                          bool zero) {
    int64_t elemLen = elementSize(type, def);
    if (elemLen <= 0 && !(type == ZEL_TYP_STRUCTURE && def)) {
        setError("Arrays of this type cannot be made.");
        return nullptr;
    }
    if (checkedCount(ndim, dims, elemLen, 0) < 0)
        return nullptr;
    ZelArrayDescriptor *desc = newDescriptor(elemLen, ndim, dims, zero || !isNumericType(type));
    if (!desc) {
        setError("Not enough memory for the array.");
        return nullptr;
    }
    ZelVariable *var = newTemp();
    var->type = static_cast<uint8_t>(type);
    var->flags |= ZEL_V_ARRAY;
    var->value.arr = desc;
    if (type == ZEL_TYP_STRUCTURE)
        var->value.s.sdef = const_cast<ZelStructDefinition *>(def);
    return var;
}

}  // namespace zelcore

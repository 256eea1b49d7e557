// values.cpp - variable records and temporaries: making, copying, moving and
// freeing values, and the exported temporary operations.
//
// Every temporary record is registered while it lives, so ZEL_Deltmp and
// ZEL_VarCopy can tell an engine temporary from any other record (a named
// variable, a caller's own view) whatever its TEMPORARY bit says: callers
// clear that bit for a while and set it again.
#include "core_private.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unordered_set>

namespace zelcore {
namespace {

std::unordered_set<const ZelVariable *> &temporaries() {
    static auto *live = new std::unordered_set<const ZelVariable *>;
    return *live;
}

// Copies type and flags of src into dst, keeping dst's TEMPORARY bit.
void takeHeader(ZelVariable *dst, const ZelVariable *src) {
    dst->type = src->type;
    dst->flags =
        static_cast<uint8_t>((src->flags & ~ZEL_V_TEMPORARY) | (dst->flags & ZEL_V_TEMPORARY));
}

}  // namespace

ZelVariable *newTemp() {
    auto *var = static_cast<ZelVariable *>(std::calloc(1, sizeof(ZelVariable)));
    if (!var)
        throw std::bad_alloc();
    var->flags = ZEL_V_TEMPORARY;
    try {
        temporaries().insert(var);
    } catch (...) {
        std::free(var);
        throw;
    }
    return var;
}

bool isTemp(const ZelVariable *var) {
    return var && temporaries().count(var) != 0;
}

void destroyTemp(ZelVariable *var) {
    releaseValue(var);
    temporaries().erase(var);
    std::free(var);
}

void releaseValue(ZelVariable *var) {
    if (!var)
        return;
    if (var->type == ZEL_TYP_STRUCTURE) {
        ZelArrayDescriptor *desc = var->value.s.arr;
        if (desc) {
            releaseBlock(ZEL_TYP_STRUCTURE, var->value.s.sdef, desc->data, descriptorCount(desc));
            freeDescriptor(desc);
        }
    } else if (var->flags & ZEL_V_ARRAY) {
        ZelArrayDescriptor *desc = var->value.arr;
        if (desc) {
            releaseBlock(var->type, nullptr, desc->data, descriptorCount(desc));
            freeDescriptor(desc);
        }
    } else if (var->type == ZEL_TYP_STRING) {
        freeString(&var->value.str);
    } else if (var->type == ZEL_TYP_OBJECT_REFERENCE || var->type == ZEL_TYP_POINTER) {
        HVID id = var->value.hvid;
        var->value.hvid = 0;
        if (id != 0)
            heapDecr(id);
    }
    var->type = ZEL_TYP_UNDEFINED;
    var->flags &= ZEL_V_TEMPORARY;
    std::memset(&var->value, 0, sizeof var->value);
}

bool copyValue(ZelVariable *dst, const ZelVariable *src) {
    bool isStruct = src->type == ZEL_TYP_STRUCTURE;
    if (isStruct || (src->flags & ZEL_V_ARRAY)) {
        const ZelArrayDescriptor *sd = src->value.arr;
        const ZelStructDefinition *def = isStruct ? src->value.s.sdef : nullptr;
        ZelArrayDescriptor *dd =
            sd ? newDescriptor(sd->elementLength, sd->dimensionCount, sd->dimensions,
                               !isNumericType(src->type) || isStruct)
               : nullptr;
        // a text array's copy keeps its texts in one pool, as the original
        const auto texts = [sd](int64_t i) -> const ZelString & {
            return reinterpret_cast<const ZelString *>(sd->data)[i];
        };
        const bool copied =
            dd && (src->type == ZEL_TYP_STRING
                       ? storeTexts(dd, descriptorCount(sd), texts)
                       : copyBlock(src->type, def, dd->data, sd->data, descriptorCount(sd)));
        if (sd && !copied) {
            freeDescriptor(dd);
            return false;
        }
        takeHeader(dst, src);
        dst->value.arr = dd;
        if (isStruct)
            dst->value.s.sdef = src->value.s.sdef;
        return true;
    }
    if (src->type == ZEL_TYP_STRING) {
        const char *text = stringText(src->value.str);
        if (!setString(&dst->value.str, text, std::strlen(text)))
            return false;
        takeHeader(dst, src);
        return true;
    }
    takeHeader(dst, src);
    std::memcpy(&dst->value, &src->value, sizeof dst->value);
    if ((src->type == ZEL_TYP_OBJECT_REFERENCE || src->type == ZEL_TYP_POINTER) && src->value.hvid)
        heapIncr(src->value.hvid);
    return true;
}

void moveValue(ZelVariable *dst, ZelVariable *src) {
    takeHeader(dst, src);
    std::memcpy(&dst->value, &src->value, sizeof dst->value);
    src->type = ZEL_TYP_UNDEFINED;
    src->flags &= ZEL_V_TEMPORARY;
    std::memset(&src->value, 0, sizeof src->value);
}

ZelVariable *duplicate(const ZelVariable *src) {
    ZelVariable *copy = newTemp();
    if (src && !copyValue(copy, src)) {
        destroyTemp(copy);
        setError("Not enough memory to copy the value.");
        return nullptr;
    }
    return copy;
}

}  // namespace zelcore

using namespace zelcore;

// ---- temporaries ----

// An UNDEFINED temporary.
ZelVariable *ZEL_Gettmp(void) try {
    ApiGuard guard;
    return newTemp();
} catch (...) {
    return caughtFault<ZelVariable *>(nullptr);
}

namespace {

// A scalar temporary of type holding the size bytes at value.
ZelVariable *scalarTemp(int type, const void *value, size_t size) try {
    ApiGuard guard;
    ZelVariable *var = newTemp();
    var->type = static_cast<uint8_t>(type);
    std::memcpy(&var->value, value, size);
    return var;
} catch (...) {
    return caughtFault<ZelVariable *>(nullptr);
}

}  // namespace

ZelVariable *ZEL_GettmpByte(uint8_t value) {
    return scalarTemp(ZEL_TYP_BYTE, &value, sizeof value);
}

ZelVariable *ZEL_GettmpLong(int32_t value) {
    return scalarTemp(ZEL_TYP_INT32, &value, sizeof value);
}

ZelVariable *ZEL_GettmpLong64(int64_t value) {
    return scalarTemp(ZEL_TYP_INT64, &value, sizeof value);
}

ZelVariable *ZEL_GettmpDouble(double value) {
    return scalarTemp(ZEL_TYP_FLOAT64, &value, sizeof value);
}

ZelVariable *ZEL_GettmpMEMINT(int64_t value) {
    return scalarTemp(ZEL_TYP_INT64, &value, sizeof value);
}

// OBJECT_REFERENCE temporary; holds one reference when the object exists.
ZelVariable *ZEL_GettmpObjRef(HVID id) try {
    ApiGuard guard;
    ZelVariable *var = newTemp();
    var->type = ZEL_TYP_OBJECT_REFERENCE;
    if (heapFind(id)) {
        heapIncr(id);
        var->value.hvid = id;
    }
    return var;
} catch (...) {
    return caughtFault<ZelVariable *>(nullptr);
}

// STRING temporary with a copy of text (NULL: the empty string).
ZelVariable *ZEL_StrToSTRING(const char *text) try {
    ApiGuard guard;
    ZelVariable *var = newTemp();
    var->type = ZEL_TYP_STRING;
    if (text && !setString(&var->value.str, text, std::strlen(text))) {
        destroyTemp(var);
        setError("Not enough memory for the string.");
        return nullptr;
    }
    return var;
} catch (...) {
    return caughtFault<ZelVariable *>(nullptr);
}

// Releases a temporary; anything else is left alone.
void ZEL_Deltmp(ZelVariable *var) try {
    ApiGuard guard;
    if (isTemp(var))
        destroyTemp(var);
} catch (...) {
    caughtFault();
}

// Frees a variable's value, leaving it UNDEFINED.
void ZEL_Delvar(ZelVariable *var) try {
    ApiGuard guard;
    releaseValue(var);
} catch (...) {
    caughtFault();
}

// dst takes tmp's value; an engine temporary is used up, any other source is
// copied and left as it was.
void ZEL_VarCopy(ZelVariable *tmp, ZelVariable *dst) try {
    ApiGuard guard;
    if (!tmp || !dst || tmp == dst)
        return;
    if (!isTemp(tmp)) {
        ZelVariable *copy = duplicate(tmp);
        if (!copy)
            return;
        tmp = copy;
    }
    releaseValue(dst);
    moveValue(dst, tmp);
    destroyTemp(tmp);
} catch (...) {
    caughtFault();
}

// Element count and first element of var.
void ZEL_VarGetData(ZelVariable *var, int64_t *count, char **data, int zero) {
    (void)zero;
    ApiGuard guard;
    if (count)
        *count = valueCount(var);
    if (data)
        *data = valueData(var);
}

// Bytes of one element of type (STRUCTURE: its 16-byte value slot).
int ZEL_TypeSizeFunc(int type) {
    if (type == ZEL_TYP_STRUCTURE)
        return 16;
    return static_cast<int>(elementSize(type, nullptr));
}

// A numeric scalar as int32, truncated toward zero; 0 for anything else.
int32_t ZEL_LongScalar(ZelVariable *var) {
    if (!var || (var->flags & ZEL_V_ARRAY) || !isNumericType(var->type))
        return 0;
    double d = numberAsDouble(var->type, &var->value);
    if (isIntegerType(var->type)) {
        int32_t out;
        convertNumbers(var->type, &var->value, ZEL_TYP_INT32, &out, 1);
        return out;
    }
    if (std::isnan(d))
        return 0;
    using I32 = std::numeric_limits<int32_t>;
    if (d >= I32::max())
        return I32::max();
    if (d <= I32::min())
        return I32::min();
    return static_cast<int32_t>(d);
}

// Deep copy of any variable as a new temporary.
ZelVariable *zelx_Duplicate(const ZelVariable *var) try {
    ApiGuard guard;
    if (!var) {
        setError("No variable to copy.");
        return nullptr;
    }
    return duplicate(var);
} catch (...) {
    return caughtFault<ZelVariable *>(nullptr);
}

// Number of elements: 1 for a scalar, 0 for undefined or null.
int64_t zelx_Count(const ZelVariable *var) {
    ApiGuard guard;
    return valueCount(var);
}

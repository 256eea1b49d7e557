// arrays.cpp - array temporaries: making them, building them from scalars,
// taking elements out, new extents, and numeric conversion of whole values.
#include "core_private.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelcore {
namespace {

// Folds the type of element next into type, the type of the elements
// before it, of which first is one: numbers take the type they promote to,
// others must be of one defined type (structures of one definition).
// False with the error set when they do not mix.
bool joinType(int &type, const ZelVariable *next, const ZelVariable *first) {
    if (isNumericType(type) && isNumericType(next->type)) {
        type = promoteTypes(type, next->type);
        return true;
    }
    if (type != next->type || next->type == ZEL_TYP_UNDEFINED || next->type > ZEL_MAX_TYPE ||
        (type == ZEL_TYP_STRUCTURE && next->value.s.sdef != first->value.s.sdef)) {
        setError("Array elements must all be numbers, or all of one other type.");
        return false;
    }
    return true;
}

// The element type that items share, or -1 with an error.
int commonType(const std::vector<const ZelVariable *> &items) {
    int type = -1;
    for (const ZelVariable *item : items) {
        if (!item || item->type == ZEL_TYP_UNDEFINED || item->type > ZEL_MAX_TYPE ||
            (item->flags & ZEL_V_ARRAY) || valueCount(item) != 1) {
            setError("Array elements must be defined scalars.");
            return -1;
        }
        if (type < 0)
            type = item->type;
        else if (!joinType(type, item, items[0]))
            return -1;
    }
    if (type < 0)
        setError("An array needs at least one element.");
    return type;
}

// Copies scalar item into element k of out's data; false without memory.
bool storeElement(ZelVariable *out, int64_t k, const ZelVariable *item) {
    const ZelStructDefinition *def = out->type == ZEL_TYP_STRUCTURE ? out->value.s.sdef : nullptr;
    int64_t size = elementSize(out->type, def);
    char *slot = valueData(out) + k * size;
    if (isNumericType(out->type)) {
        convertNumbers(item->type, &item->value, out->type, slot, 1);
        return true;
    }
    return copyBlock(out->type, def, slot, valueData(item), 1);
}

bool parseNumber(const char *text, int type, unsigned char *out) {
    while (*text == ' ' || *text == '\t')
        ++text;
    char *end = nullptr;
    errno = 0;
    if (isIntegerType(type)) {
        long long v = std::strtoll(text, &end, 10);
        while (end && (*end == ' ' || *end == '\t'))
            ++end;
        if (end != text && end && *end == '\0' && errno == 0) {
            convertNumbers(ZEL_TYP_INT64, &v, type, out, 1);
            return true;
        }
    }
    double d = std::strtod(text, &end);
    while (end && (*end == ' ' || *end == '\t'))
        ++end;
    if (end == text || !end || *end != '\0')
        return false;
    convertNumbers(ZEL_TYP_FLOAT64, &d, type, out, 1);
    return true;
}

}  // namespace

ZelVariable *likeShape(const ZelVariable *var, int type) {
    if (var->flags & ZEL_V_ARRAY)
        return newArrayTemp(type, nullptr, var->value.arr->dimensionCount,
                            var->value.arr->dimensions);
    ZelVariable *out = newTemp();
    out->type = static_cast<uint8_t>(type);
    return out;
}

ZelVariable *buildArray(const std::vector<const ZelVariable *> &items, int ndim,
                        const int64_t *dims) {
    int type = commonType(items);
    if (type < 0)
        return nullptr;
    if (extentCount(ndim, dims, 1) != static_cast<int64_t>(items.size())) {
        setError("The extents do not match the number of elements.");
        return nullptr;
    }
    const ZelStructDefinition *def = type == ZEL_TYP_STRUCTURE ? items[0]->value.s.sdef : nullptr;
    if (type == ZEL_TYP_STRING)
        return newTextArray(ndim, dims, [&items](int64_t k) -> const ZelString & {
            return items[static_cast<size_t>(k)]->value.str;
        });
    ZelVariable *out = newArrayTemp(type, def, ndim, dims);
    if (!out)
        return nullptr;
    bool boolean = type == ZEL_TYP_BYTE;
    for (size_t k = 0; k < items.size(); ++k) {
        boolean = boolean && (items[k]->flags & ZEL_V_BOOLEAN);
        if (!storeElement(out, static_cast<int64_t>(k), items[k])) {
            destroyTemp(out);
            setError("Not enough memory for the array.");
            return nullptr;
        }
    }
    if (boolean)
        out->flags |= ZEL_V_BOOLEAN;
    return out;
}

}  // namespace zelcore

using namespace zelcore;

// Array temporary of type with ndim extents (0: one element); its data.
// init 0: the caller writes every element, so numeric data is not zeroed
// first; strings, references and pointers are zeroed all the same, so that
// releasing an array that was not filled frees nothing that is not there.
char *ZEL_MakeTempArray(int type, int ndim, const int64_t *dims, int init, ZelVariable **out) try {
    ApiGuard guard;
    if (out)
        *out = nullptr;
    if (!out || type <= ZEL_TYP_UNDEFINED || type > ZEL_MAX_TYPE || type == ZEL_TYP_STRUCTURE) {
        setError("Arrays of this type cannot be made.");
        return nullptr;
    }
    ZelVariable *var = newArrayTemp(type, nullptr, ndim, dims, init != 0);
    if (!var)
        return nullptr;
    *out = var;
    return var->value.arr->data;
} catch (...) {
    return caughtFault<char *>(nullptr);
}

// Array from n scalar temporaries (consumed, also on failure).
ZelVariable *zelx_MakeArray(int n, ZelVariable **elements, int ndim, const int64_t *dims) {
    ApiGuard guard;
    std::vector<const ZelVariable *> items;
    for (int k = 0; k < n && elements; ++k)
        items.push_back(elements[k]);
    ZelVariable *out = n > 0 && elements ? buildArray(items, ndim, dims) : nullptr;
    if (n <= 0 || !elements)
        setError("An array needs at least one element.");
    for (int k = 0; k < n && elements; ++k)
        ZEL_Deltmp(elements[k]);
    return out;
}

// An array of extents dims whose every element is a copy of the scalar
// value; the size is checked before anything is allocated.
ZelVariable *zelx_Fill(const ZelVariable *value, int ndim, const int64_t *dims) {
    ApiGuard guard;
    if (!value || value->type == ZEL_TYP_UNDEFINED || value->type > ZEL_MAX_TYPE ||
        (value->flags & ZEL_V_ARRAY) || valueCount(value) != 1) {
        setError("Only a defined scalar can fill an array.");
        return nullptr;
    }
    const int type = value->type;
    const ZelStructDefinition *def = type == ZEL_TYP_STRUCTURE ? value->value.s.sdef : nullptr;
    if (type == ZEL_TYP_STRING)  // one copy of the text, shared by every element
        return newTextArray(ndim, dims,
                            [value](int64_t) -> const ZelString & { return value->value.str; });
    // every element is written below: numbers need no zeroing first
    ZelVariable *out = newArrayTemp(type, def, ndim, dims, false);
    if (!out)
        return nullptr;
    const int64_t size = elementSize(type, def), count = valueCount(out);
    char *data = valueData(out);
    for (int64_t k = 0; k < count; ++k) {
        if (isNumericType(type)) {
            std::memcpy(data + k * size, valueData(value), static_cast<size_t>(size));
        } else if (!copyBlock(type, def, data + k * size, valueData(value), 1)) {
            destroyTemp(out);
            setError("Not enough memory for the array.");
            return nullptr;
        }
    }
    out->flags |= value->flags & ZEL_V_BOOLEAN;
    return out;
}

// Element i of an array (or of a scalar, i 0) as a scalar temporary.
ZelVariable *zelx_ArrayElement(const ZelVariable *array, int64_t i) {
    ApiGuard guard;
    if (!array || i < 0 || i >= valueCount(array)) {
        setError("Subscript out of range.");
        return nullptr;
    }
    if (array->type == ZEL_TYP_STRUCTURE) {
        ZelVariable *out = newStructTemp(array->value.s.sdef);
        const ZelStructDefinition *def = array->value.s.sdef;
        if (out && !copyBlock(ZEL_TYP_STRUCTURE, def, valueData(out),
                              valueData(array) + i * def->length, 1)) {
            destroyTemp(out);
            setError("Not enough memory for the element.");
            return nullptr;
        }
        return out;
    }
    ZelVariable *out = newTemp();
    out->type = array->type;
    out->flags |= array->flags & ZEL_V_BOOLEAN;
    int64_t size = elementSize(array->type, nullptr);
    if (!copyBlock(array->type, nullptr, valueData(out), valueData(array) + i * size, 1)) {
        destroyTemp(out);
        setError("Not enough memory for the element.");
        return nullptr;
    }
    return out;
}

// A copy of var with other extents of the same element count.
ZelVariable *zelx_Reshape(const ZelVariable *var, int ndim, const int64_t *dims) {
    ApiGuard guard;
    int64_t count = extentCount(ndim, dims, 1);
    if (!var || ndim < 1 || count < 0 || count != valueCount(var) || count == 0) {
        setError("The new extents must give the same number of elements.");
        return nullptr;
    }
    ZelVariable *out = duplicate(var);
    if (!out)
        return nullptr;
    if (!(out->flags & ZEL_V_ARRAY) && out->type != ZEL_TYP_STRUCTURE) {
        // a scalar becomes a one-element array holding its value
        ZelVariable *arr = newArrayTemp(out->type, nullptr, ndim, dims);
        if (!arr) {
            destroyTemp(out);
            return nullptr;
        }
        std::memcpy(arr->value.arr->data, &out->value,
                    static_cast<size_t>(elementSize(out->type, nullptr)));
        arr->flags |= out->flags & (ZEL_V_BOOLEAN | ZEL_V_ASSOC);
        std::memset(&out->value, 0, sizeof out->value);  // ownership moved to arr
        out->type = ZEL_TYP_UNDEFINED;
        destroyTemp(out);
        return arr;
    }
    ZelArrayDescriptor *desc = out->value.arr;
    desc->dimensionCount = static_cast<uint8_t>(ndim);
    for (int k = 0; k < ZEL_MAX_DIMS; ++k)
        desc->dimensions[k] = k < ndim ? dims[k] : 0;
    out->flags |= ZEL_V_ARRAY;
    return out;
}

// var converted to numeric type (strings parsed).
ZelVariable *zelx_ConvertType(const ZelVariable *var, int type) {
    ApiGuard guard;
    if (!var || !isNumericType(type) ||
        !(isNumericType(var->type) || var->type == ZEL_TYP_STRING)) {
        setError(std::string("Only numbers and texts convert to ") + zelx_TypeName(type) + ".");
        return nullptr;
    }
    ZelVariable *out = likeShape(var, type);
    if (!out)
        return nullptr;
    int64_t count = valueCount(var);
    char *dst = valueData(out);
    int64_t ds = elementSize(type, nullptr);
    if (var->type != ZEL_TYP_STRING) {
        convertNumbers(var->type, valueData(var), type, dst, count);
        if (type == ZEL_TYP_BYTE && var->type == ZEL_TYP_BYTE)
            out->flags |= var->flags & ZEL_V_BOOLEAN;
        return out;
    }
    const ZelString *s = reinterpret_cast<const ZelString *>(valueData(var));
    for (int64_t k = 0; k < count; ++k) {
        if (!parseNumber(stringText(s[k]), type, reinterpret_cast<unsigned char *>(dst + k * ds))) {
            setError("The text '" + std::string(stringText(s[k])).substr(0, 40) +
                     "' does not read as a number of type " + zelx_TypeName(type) + ".");
            destroyTemp(out);
            return nullptr;
        }
    }
    return out;
}

// n arrays of one shape as one array with an outer dimension of n; the
// element type as zelx_MakeArray finds it.  The size is checked before
// anything is made, and the parts are read in place, element by element.
ZelVariable *zelx_StackArrays(int n, const ZelVariable *const *parts) {
    ApiGuard guard;
    if (n < 1 || !parts) {
        setError("An array needs at least one element.");
        return nullptr;
    }
    const ZelVariable *first = parts[0];
    const bool isArray = first && (first->flags & ZEL_V_ARRAY) && first->value.arr;
    const int ndim = isArray ? first->value.arr->dimensionCount : 0;
    if (!isArray || ndim >= ZEL_MAX_DIMS) {
        setError(isArray ? "An array has at most 8 dimensions."
                         : "Only arrays of one shape stack into one array.");
        return nullptr;
    }
    const ZelStructDefinition *def =
        first->type == ZEL_TYP_STRUCTURE ? first->value.s.sdef : nullptr;
    int type = first->type;
    bool boolean = true;
    for (int k = 0; k < n; ++k) {
        const ZelVariable *part = parts[k];
        bool same = part && (part->flags & ZEL_V_ARRAY) && part->value.arr &&
                    part->value.arr->dimensionCount == ndim;
        for (int d = 0; same && d < ndim; ++d)
            same = part->value.arr->dimensions[d] == first->value.arr->dimensions[d];
        if (!same) {
            setError("Only arrays of one shape stack into one array.");
            return nullptr;
        }
        if (!joinType(type, part, first))
            return nullptr;
        boolean = boolean && (part->flags & ZEL_V_BOOLEAN);
    }
    std::vector<int64_t> dims(first->value.arr->dimensions, first->value.arr->dimensions + ndim);
    dims.push_back(n);
    const int64_t per = valueCount(first);
    if (type == ZEL_TYP_STRING)
        return newTextArray(ndim + 1, dims.data(), [parts, per](int64_t i) -> const ZelString & {
            return reinterpret_cast<const ZelString *>(valueData(parts[i / per]))[i % per];
        });
    // numbers are all written below; other types start zeroed
    ZelVariable *out = newArrayTemp(type, def, ndim + 1, dims.data(), false);
    if (!out)
        return nullptr;
    const int64_t size = elementSize(type, def) * per;
    char *data = valueData(out);
    for (int k = 0; k < n; ++k) {
        if (isNumericType(type)) {
            convertNumbers(parts[k]->type, valueData(parts[k]), type, data + k * size, per);
        } else if (!copyBlock(type, def, data + k * size, valueData(parts[k]), per)) {
            destroyTemp(out);
            setError("Not enough memory for the array.");
            return nullptr;
        }
    }
    if (boolean && type == ZEL_TYP_BYTE)
        out->flags |= ZEL_V_BOOLEAN;
    return out;
}

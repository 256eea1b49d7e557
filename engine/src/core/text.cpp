// text.cpp - values as text: type names, one element, one value (as the
// debugger and print show them) and the one-line help description.
#include "core_private.h"

namespace zelcore {
namespace {

// "LIST:5" for an object, "ptr:5" for a pointer; "none" in place of the id
// when the reference names nothing, "object" when the id is no object.
std::string heapText(int type, HVID id) {
    const bool pointer = type == ZEL_TYP_POINTER;
    const std::string number = id == 0 ? "none" : std::to_string(id);
    if (pointer)
        return "ptr:" + number;
    HeapEntry *entry = id == 0 ? nullptr : heapFind(id);
    if (!entry || entry->kind != HeapKind::Object)
        return "object:" + number;
    return std::string(className(entry)) + ":" + number;
}

}  // namespace

std::string elementText(int type, uint8_t flags, const void *p, bool padded) {
    switch (type) {
    case ZEL_TYP_BYTE:
    case ZEL_TYP_INT16:
    case ZEL_TYP_UINT16:
    case ZEL_TYP_INT32:
    case ZEL_TYP_UINT32:
    case ZEL_TYP_INT64:
    case ZEL_TYP_UINT64:
    case ZEL_TYP_FLOAT32:
    case ZEL_TYP_FLOAT64:
    case ZEL_TYP_COMPLEX64:
    case ZEL_TYP_COMPLEX128: {
        char buf[kNumberTextMax];
        return std::string(buf, numberChars(type, flags, p, padded, buf));
    }
    case ZEL_TYP_STRING: return stringText(*static_cast<const ZelString *>(p));
    case ZEL_TYP_POINTER:
    case ZEL_TYP_OBJECT_REFERENCE: return heapText(type, readAs<HVID>(p));
    default: return "?";
    }
}

std::string extentText(const ZelArrayDescriptor *desc) {
    std::string text = "array ";
    for (int k = 0; desc && k < desc->dimensionCount && k < ZEL_MAX_DIMS; ++k)
        text += (k ? "x" : "") + std::to_string(desc->dimensions[k]);
    return text;
}

std::string valueText(const ZelVariable *var) {
    if (!var)
        return "undefined";
    if (var->flags & ZEL_V_NULL_VALUE)
        return "@null";
    if (var->type == ZEL_TYP_UNDEFINED)
        return "undefined";
    if (var->type > ZEL_MAX_TYPE)
        return "?";
    if (var->type == ZEL_TYP_STRUCTURE) {
        const int64_t n = valueCount(var);
        return "structure (" + std::to_string(n) + (n == 1 ? " element)" : " elements)");
    }
    if (var->flags & ZEL_V_ARRAY)
        return extentText(var->value.arr);
    return elementText(var->type, var->flags, &var->value, false);
}

}  // namespace zelcore

using namespace zelcore;

// "BYTE", "INT32", ... "UNDEFINED"; "?" above 15.
const char *zelx_TypeName(int type) {
    static const char *const names[ZEL_MAX_TYPE + 1] = {
        "UNDEFINED", "BYTE",   "INT16",     "INT32",      "FLOAT32", "FLOAT64",
        "COMPLEX64", "STRING", "STRUCTURE", "COMPLEX128", "POINTER", "OBJECT_REFERENCE",
        "UINT16",    "UINT32", "INT64",     "UINT64"};
    return (type >= 0 && type <= ZEL_MAX_TYPE) ? names[type] : "?";
}

// One value as text into buf (at most size - 1 characters and a NUL).
char *zelx_ValueText(const ZelVariable *var, char *buf, size_t size) {
    std::string text;
    {
        ApiGuard guard;
        text = valueText(var);
    }
    ZEL_StrBase_strlcpy(buf, text.c_str(), size);
    return buf;
}

// The one-line description "NAME: TYPE = value" of var, as one output call.
// flags ZEL_HELP_HEAP_MISSING: the heap target is known to be gone.
void ZEL_HelpItem(int flags, const char *name, ZelVariable *var, void *data, int a, int b) {
    (void)data, (void)a, (void)b;
    std::string line;
    {
        ApiGuard guard;
        const char *own = var ? ZEL_VarName(var) : nullptr;
        std::string label = name ? name : own ? own : "(expression)";
        std::string value = valueText(var);
        bool heapScalar = var && !(var->flags & ZEL_V_ARRAY) &&
                          (var->type == ZEL_TYP_POINTER || var->type == ZEL_TYP_OBJECT_REFERENCE);
        if (heapScalar && (flags & ZEL_HELP_HEAP_MISSING) && var->value.hvid != 0)
            value = std::string(var->type == ZEL_TYP_POINTER ? "ptr:" : "object:") +
                    std::to_string(var->value.hvid) + " (freed)";
        else if (var && var->type == ZEL_TYP_STRING && !(var->flags & ZEL_V_ARRAY))
            value = "'" + value + "'";
        const char *type = var ? zelx_TypeName(var->type) : "UNDEFINED";
        line = label + ": " + type + " = " + value;
    }
    emit(ZEL_TOUT_NEWLINE, line.c_str(), static_cast<int>(line.size()));
}

// The stand-in engine core: the output hooks, the one-line description of a
// variable and the string helpers that zel_machine uses.  Hooks are kept per
// thread, as the engine keeps them.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <zel/zel_core.h>

namespace {

thread_local std::vector<ToutHook> tHooks;

// The value of a scalar or the first elements of an array, as text.
std::string valueText(const ZelVariable *var, const void *data) {
    char buffer[64] = "";
    if (var->type == ZEL_TYP_UNDEFINED)
        return "undefined";
    if ((var->flags & ZEL_V_ARRAY) != 0) {
        snprintf(buffer, sizeof buffer, "array %lld",
                 static_cast<long long>(var->value.arr->dimensions[0]));
        return buffer;
    }
    if (var->type == ZEL_TYP_STRING)
        return var->value.str.length > 0
                   ? std::string(var->value.str.text, static_cast<size_t>(var->value.str.length))
                   : std::string();
    if (var->type == ZEL_TYP_INT32)
        snprintf(buffer, sizeof buffer, "%d", *static_cast<const int32_t *>(data));
    return buffer;
}

}  // namespace

ZelHeapRecord *ZEL_HeapVarHashFind(HVID) {
    return nullptr;
}

void ZEL_ToutPush(ToutHook hook) {
    tHooks.push_back(hook);
}

void ZEL_ToutPop(void) {
    if (!tHooks.empty())
        tHooks.pop_back();
}

void ZEL_Tout(int flags, const char *text, int length) {
    if (!tHooks.empty())
        tHooks.back()(flags, const_cast<char *>(text), length);
}

void ZEL_HelpItem(int, const char *name, ZelVariable *var, void *data, int, int) {
    std::string line = std::string(name != nullptr ? name : "X") + ": " + valueText(var, data);
    ZEL_Tout(0, line.c_str(), static_cast<int>(line.size()));
}

size_t ZEL_StrBase_strlcpy(char *dst, const char *src, size_t size) {
    size_t n = strlen(src);
    if (size > 0) {
        size_t k = n < size - 1 ? n : size - 1;
        memcpy(dst, src, k);
        dst[k] = '\0';
    }
    return n;
}

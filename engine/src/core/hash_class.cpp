// hash_class.cpp - methods of HASH and ORDEREDHASH objects: "Set" (key,
// value), "COUNT" and "_OVERLOADFOREACH" (value slot, key slot).  Entries
// keep insertion order for both classes.  Keys compare by value: strings by
// their text, numbers by numeric value whatever their type (INT32 1 and
// FLOAT64 1.0 are one key), object references by heap identifier.
//
// Iteration cursor: the engine bytes of the value slot variable hold the
// position of the next entry and those of the key slot the hash's identifier,
// so a caller's pair of slot variables walks one hash from the start.
#include "core_private.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

namespace zelcore {
namespace {

int fail(MethodCall &call, const std::string &error) {
    call.error = error;
    return METHOD_FAILED;
}

std::string realKey(double re) {
    if (std::isfinite(re) && std::trunc(re) == re && std::fabs(re) < 9.2e18)
        return "i:" + std::to_string(static_cast<int64_t>(re));
    char buf[64];
    std::snprintf(buf, sizeof buf, "d:%a", re);
    return buf;
}

// The comparison text of a key, "" when var cannot be a key.
std::string keyText(const ZelVariable *var) {
    if (!var || (var->flags & ZEL_V_ARRAY))
        return "";
    if (var->type == ZEL_TYP_STRING)
        return std::string("s:") + stringText(var->value.str);
    if (var->type == ZEL_TYP_OBJECT_REFERENCE || var->type == ZEL_TYP_POINTER)
        return (var->type == ZEL_TYP_POINTER ? "p:" : "o:") + std::to_string(var->value.hvid);
    if (var->type == ZEL_TYP_UINT64 &&
        var->value.ul64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return "u:" + std::to_string(var->value.ul64);
    if (isIntegerType(var->type)) {
        int64_t v;
        convertNumbers(var->type, &var->value, ZEL_TYP_INT64, &v, 1);
        return "i:" + std::to_string(v);
    }
    if (var->type == ZEL_TYP_FLOAT32 || var->type == ZEL_TYP_FLOAT64)
        return realKey(numberAsDouble(var->type, &var->value));
    if (isComplexType(var->type)) {
        double parts[2];
        convertNumbers(var->type, &var->value, ZEL_TYP_COMPLEX128, parts, 1);
        if (parts[1] == 0)
            return realKey(parts[0]);
        char buf[96];
        std::snprintf(buf, sizeof buf, "c:%a,%a", parts[0], parts[1]);
        return buf;
    }
    return "";
}

bool defined(const ZelVariable *var) {
    return var && (var->type != ZEL_TYP_UNDEFINED || (var->flags & ZEL_V_NULL_VALUE));
}

int setEntry(HeapEntry *hash, MethodCall &call) {
    if (call.argc != 2 || !call.keywords[0].empty() || !call.keywords[1].empty())
        return fail(call, "Set takes a key and a value.");
    std::string text = keyText(call.argv[0]);
    if (text.empty())
        return fail(call, "Keys must be string, number or object scalars.");
    if (!defined(call.argv[1]))
        return fail(call, "The value is undefined.");
    ZelVariable *value = duplicate(call.argv[1]);
    if (!value)
        throw std::bad_alloc();
    auto it = hash->index.find(text);
    if (it != hash->index.end()) {
        destroyTemp(hash->entries[it->second].value);
        hash->entries[it->second].value = value;
        return METHOD_OK;
    }
    ZelVariable *key = duplicate(call.argv[0]);
    if (!key) {
        destroyTemp(value);
        throw std::bad_alloc();
    }
    try {
        hash->entries.push_back({key, value});
    } catch (...) {
        destroyTemp(key);
        destroyTemp(value);
        throw;
    }
    try {
        hash->index.emplace(text, hash->entries.size() - 1);
    } catch (...) {
        hash->entries.pop_back();
        destroyTemp(key);
        destroyTemp(value);
        throw;
    }
    updateObjectCount(hash);
    return METHOD_OK;
}

uint32_t readCursor(const ZelVariable *var) {
    uint32_t v;
    std::memcpy(&v, var->engine_, sizeof v);
    return v;
}

void writeCursor(ZelVariable *var, uint32_t v) {
    std::memcpy(var->engine_, &v, sizeof v);
}

int nextEntry(HeapEntry *hash, MethodCall &call) {
    if (call.argc != 2 || !call.argv[0] || !call.argv[1] || call.argv[0] == call.argv[1])
        return fail(call, "_OVERLOADFOREACH takes a value variable and a key variable.");
    ZelVariable *valueSlot = call.argv[0], *keySlot = call.argv[1];
    uint32_t pos = readCursor(keySlot) == hash->rec.heapId ? readCursor(valueSlot) : 0;
    call.result = newTemp();
    call.result->type = ZEL_TYP_INT32;
    if (pos >= hash->entries.size()) {
        writeCursor(valueSlot, 0);
        writeCursor(keySlot, 0);
        return METHOD_OK;  // result 0: done
    }
    const HashEntry &entry = hash->entries[pos];
    releaseValue(valueSlot);
    releaseValue(keySlot);
    if (!copyValue(valueSlot, entry.value) || !copyValue(keySlot, entry.key))
        throw std::bad_alloc();
    writeCursor(valueSlot, pos + 1);
    writeCursor(keySlot, hash->rec.heapId);
    call.result->value.l = 1;
    return METHOD_OK;
}

}  // namespace

int hashMethod(HeapEntry *hash, const std::string &method, MethodCall &call) {
    if (method == "SET")
        return setEntry(hash, call);
    if (method == "COUNT") {
        if (call.argc != 0)
            return fail(call, "COUNT takes no arguments.");
        call.result = newTemp();
        call.result->type = ZEL_TYP_INT32;
        call.result->value.l = static_cast<int32_t>(hash->entries.size());
        return METHOD_OK;
    }
    if (method == "_OVERLOADFOREACH")
        return nextEntry(hash, call);
    return METHOD_UNKNOWN;
}

}  // namespace zelcore

// list_class.cpp - methods of LIST objects: "Add", "COUNT", "GET" (position
// positional or by the keyword "POSITION", counted from 0) and "ToArray"
// (a list of scalars, or nested lists of them, as one array; the innermost
// list is the first dimension).
#include "core_private.h"

#include <limits>
#include <new>

namespace zelcore {
namespace {

ZelVariable *countResult(size_t count) {
    ZelVariable *out = newTemp();
    out->type = ZEL_TYP_INT32;
    out->value.l = static_cast<int32_t>(count);
    return out;
}

int fail(MethodCall &call, const std::string &error) {
    call.error = error;
    return METHOD_FAILED;
}

// The single argument of GET: positional, or the keyword POSITION.
const ZelVariable *positionArgument(const MethodCall &call) {
    // Gives nullptr, so that getItem fails, when there is not exactly one argument or when the
    // argument's keyword is neither empty nor POSITION.
    if (call.argc != 1 || !(call.keywords[0].empty() || call.keywords[0] == "POSITION"))
        return nullptr;
    return call.argv[0];
}

int getItem(HeapEntry *list, MethodCall &call) {
    const ZelVariable *pos = positionArgument(call);
    if (!pos || (pos->flags & ZEL_V_ARRAY) || !isIntegerType(pos->type))
        return fail(call, "POSITION must be an integer scalar.");
    int64_t index = 0;
    convertNumbers(pos->type, &pos->value, ZEL_TYP_INT64, &index, 1);
    // A UINT64 past the INT64 range can come out negative here. It is raised to the largest index,
    // so the range check below reports it as out of range rather than as a negative position.
    if (pos->type == ZEL_TYP_UINT64 && index < 0)
        index = std::numeric_limits<int64_t>::max();
    if (index < 0 || index >= static_cast<int64_t>(list->items.size()))
        return fail(call, "Position is out of range: " + std::to_string(index) + ".");
    // The caller gets its own deep copy, so changing the result leaves the list's item as it was.
    call.result = duplicate(list->items[static_cast<size_t>(index)]);
    if (!call.result)
        throw std::bad_alloc();
    return METHOD_OK;
}

// Extents and leaves (in memory order) of a list that may hold lists.
bool collectLeaves(HeapEntry *list, int depth, std::vector<int64_t> &dims,
                   std::vector<const ZelVariable *> &leaves, std::string &error) {
    // Example: [[1,2,3],[4,5,6]] gives leaves 1..6 in that order and dims {3,2}, because each
    // inner list adds its extents ahead of the outer list's length.
    if (list->items.empty() || depth > ZEL_MAX_DIMS) {
        error = list->items.empty() ? "Nested lists must not be empty."
                                    : "Lists nest more than 8 deep.";
        return false;
    }
    // The first item decides whether this level holds only lists or only leaves; any item of the
    // other kind fails below.
    bool nested = listOf(list->items[0]) != nullptr;
    std::vector<int64_t> inner;
    for (size_t k = 0; k < list->items.size(); ++k) {
        HeapEntry *sub = listOf(list->items[k]);
        if ((sub != nullptr) != nested) {
            error = "Lists and other values cannot be mixed.";
            return false;
        }
        if (!nested) {
            leaves.push_back(list->items[k]);
            continue;
        }
        std::vector<int64_t> subDims;
        if (!collectLeaves(sub, depth + 1, subDims, leaves, error))
            return false;
        // Every sublist must give the same extents as the first one, so the result stays
        // rectangular.
        if (k > 0 && subDims != inner) {
            error = "Nested lists must all have the same lengths.";
            return false;
        }
        inner = subDims;
    }
    dims = inner;
    dims.push_back(static_cast<int64_t>(list->items.size()));
    if (dims.size() > ZEL_MAX_DIMS) {
        error = "Lists nest more than 8 deep.";
        return false;
    }
    return true;
}

int toArray(HeapEntry *list, MethodCall &call) {
    if (call.argc != 0)
        return fail(call, "ToArray takes no arguments.");
    if (list->items.empty()) {
        call.result = newTemp();
        // The result is a null-value temporary rather than an UNDEFINED one.
        call.result->flags |= ZEL_V_NULL_VALUE;  // an empty list has no array form
        return METHOD_OK;
    }
    std::vector<int64_t> dims;
    std::vector<const ZelVariable *> leaves;
    std::string error;
    if (!collectLeaves(list, 1, dims, leaves, error))
        return fail(call, error);
    // buildArray promotes the numbers to one type and rejects mixed kinds. On failure it sets the
    // thread's error, which becomes the method's error text.
    call.result = buildArray(leaves, static_cast<int>(dims.size()), dims.data());
    return call.result ? METHOD_OK : fail(call, zelx_LastError());
}

}  // namespace

int listMethod(HeapEntry *list, const std::string &method, MethodCall &call) {
    if (method == "ADD") {
        if (call.argc != 1 || !call.argv[0] || !call.keywords[0].empty() ||
            (call.argv[0]->type == ZEL_TYP_UNDEFINED && !(call.argv[0]->flags & ZEL_V_NULL_VALUE)))
            return fail(call, "Add takes one defined value.");
        // The list owns a copy of the argument. If push_back throws, the copy is freed before
        // rethrowing, so the list is left unchanged.
        ZelVariable *copy = duplicate(call.argv[0]);
        if (!copy)
            throw std::bad_alloc();
        try {
            list->items.push_back(copy);
        } catch (...) {
            destroyTemp(copy);
            throw;
        }
        // Runs only after a successful add, so the COUNT tag in the instance data always matches
        // items.size().
        updateObjectCount(list);
        return METHOD_OK;
    }
    if (method == "COUNT") {
        if (call.argc != 0)
            return fail(call, "COUNT takes no arguments.");
        call.result = countResult(list->items.size());
        return METHOD_OK;
    }
    if (method == "GET")
        return getItem(list, call);
    if (method == "TOARRAY")
        return toArray(list, call);
    return METHOD_UNKNOWN;
}

}  // namespace zelcore

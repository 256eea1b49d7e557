// Helpers shared by the conversions to and from the engine.
#include "convert_common.h"

#include <cstdio>
#include <cstring>

namespace {
constexpr size_t kMessageSize = 1024;
// ZEL_ObjCallMethodByString's result when memory ran out.
constexpr int kEngineOutOfMemory = -2;
}  // namespace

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

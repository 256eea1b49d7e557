// Small pieces shared by the two conversion directions: owned references
// that release themselves on every way out, the "%s: %s" messages, object
// method calls that report their failure, and the OrderedDict class.
// Everything here runs with the GIL held.
#pragma once

#include "numpy_api.h"
#include <zel/zel_core.h>

// One new Python reference, dropped when the holder goes out of scope unless
// it has been handed on with release().
class PyRef {
public:
    explicit PyRef(PyObject *obj = nullptr) : obj_(obj) {}
    ~PyRef() { Py_XDECREF(obj_); }
    PyRef(const PyRef &) = delete;
    PyRef &operator=(const PyRef &) = delete;
    PyObject *get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Hands the reference to the caller.
    PyObject *release() {
        PyObject *obj = obj_;
        obj_ = nullptr;
        return obj;
    }
    // Drops the held reference and takes obj instead.
    void reset(PyObject *obj = nullptr) {
        Py_XDECREF(obj_);
        obj_ = obj;
    }

private:
    PyObject *obj_;
};

// One engine temporary, released with ZEL_Deltmp when the holder goes out of
// scope unless it has been handed on with release().  Variables without the
// TEMPORARY flag are never released (method results may be the engine's own).
class ZelTmp {
public:
    explicit ZelTmp(ZelVariable *var = nullptr) : var_(var) {}
    ~ZelTmp() { reset(); }
    ZelTmp(const ZelTmp &) = delete;
    ZelTmp &operator=(const ZelTmp &) = delete;
    ZelVariable *get() const { return var_; }
    ZelVariable *operator->() const { return var_; }
    explicit operator bool() const { return var_ != nullptr; }
    ZelVariable *release() {
        ZelVariable *var = var_;
        var_ = nullptr;
        return var;
    }
    void reset(ZelVariable *var = nullptr) {
        if (var_ && (var_->flags & ZEL_V_TEMPORARY))
            ZEL_Deltmp(var_);
        var_ = var;
    }

private:
    ZelVariable *var_;
};

// Copies n bytes of an array's numbers from src to dst (memcpy), at the
// same speed whatever the two buffers' places in their pages.
void zel_CopyArrayBytes(char *dst, const char *src, size_t n);

// var, or NULL with MemoryError set when the engine could make no
// temporary.
ZelVariable *zel_MadeTemp(ZelVariable *var);

// True when length bytes of text hold no NUL byte; else false with
// ValueError set.  An engine text ends at its first NUL, so text holding one
// would arrive cut short.
bool zel_TextWithoutNul(const char *text, Py_ssize_t length);

// Raises exc with "message: detail" formatted into 1024 bytes, or with the
// message alone when detail is NULL.
void zel_RaiseWithDetail(PyObject *exc, const char *message, const char *detail);

// Raises RuntimeError with message, naming var when the engine knows a name
// for it (ZEL_VarName).
void zel_RaiseNamingVariable(const char *message, ZelVariable *var);

// Calls method of heap object id (ZEL_ObjCallMethodByString).  0 on success;
// -1 with RuntimeError "Unable to call ZEL method: <method>" when the engine
// refuses the call, or with MemoryError when the engine ran out of memory.
int zel_CallObjectMethod(const char *method, HVID id, ZelVariable **result, int argc,
                         ZelVariable **argv, const ZelKeywordBlock *kw);

// The class collections.OrderedDict as a new reference, or NULL with the
// import error set.
PyObject *zel_OrderedDictClass(void);

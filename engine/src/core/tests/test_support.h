// Helpers shared by the core's tests: owning holders for temporaries, typed
// scalars, byte reads, and an output capture for the calling thread.
#ifndef ZEL_CORE_TEST_SUPPORT_H
#define ZEL_CORE_TEST_SUPPORT_H

#include "zel_core_internal.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct TmpDeleter {
    void operator()(ZelVariable *v) const { ZEL_Deltmp(v); }
};
using Tmp = std::unique_ptr<ZelVariable, TmpDeleter>;

inline Tmp hold(ZelVariable *v) {
    return Tmp(v);
}

// A scalar temporary of a numeric type holding value.
inline ZelVariable *number(int type, double value) {
    ZelVariable *d = ZEL_GettmpDouble(value);
    ZelVariable *out = zelx_ConvertType(d, type);
    ZEL_Deltmp(d);
    return out;
}

template <typename T>
T readAt(const void *base, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const char *>(base) + offset, sizeof v);
    return v;
}

// An INT32 array temporary with the given extents and values 0, 1, 2, ...
inline ZelVariable *indexArray(std::vector<int64_t> dims) {
    ZelVariable *out = nullptr;
    char *data =
        ZEL_MakeTempArray(ZEL_TYP_INT32, static_cast<int>(dims.size()), dims.data(), 1, &out);
    int64_t n = 1;
    for (int64_t d : dims)
        n *= d;
    for (int32_t k = 0; k < n; ++k)
        std::memcpy(data + 4 * k, &k, 4);
    return out;
}

// Collects the output hook calls made on this thread while it lives.
class Capture {
public:
    struct Call {
        int flags;
        std::string text;
        int length;
    };
    Capture() {
        ZEL_ToutPush(&Capture::hook);
        calls().clear();
    }
    ~Capture() { ZEL_ToutPop(); }
    static std::vector<Call> &calls() {
        static thread_local std::vector<Call> list;
        return list;
    }
    static std::string joined() {
        std::string all;
        for (const Call &c : calls())
            all += c.text + "\n";
        return all;
    }

private:
    static void hook(int flags, char *text, int length) {
        calls().push_back(
            {flags, text && length > 0 ? std::string(text, length) : std::string(), length});
    }
};

// Calls a method; the result temporary (or NULL) and the return code.
inline int callMethod(HVID id, const char *method, Tmp *result, std::vector<ZelVariable *> args,
                      const ZelKeywordBlock *kw = nullptr) {
    ZelVariable *res = nullptr;
    int rc = ZEL_ObjCallMethodByString(method, id, result ? &res : nullptr,
                                       static_cast<int>(args.size()), args.data(), kw);
    if (result)
        result->reset(res);
    return rc;
}

// A new object of class name: its OBJECT_REFERENCE temporary.
inline Tmp newObject(const char *name) {
    ZelVariable *cls = ZEL_StrToSTRING(name);
    ZelVariable *obj = ZEL_ObjNew(1, &cls, nullptr);
    ZEL_Deltmp(cls);
    return hold(obj);
}

#endif

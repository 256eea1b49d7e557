// kov_value.cpp - ownership of interpreter values.
#include "kov_value.h"

#include "zel_core_internal.h"

namespace kov {

// Throws the core's last error text (fallback when it gave none).
void throwCoreError(const char *fallback) {
    const char *why = zelx_LastError();
    throw KovError{(why && *why) ? std::string(why) : std::string(fallback)};
}

// Move assignment: releases what this held first.
Val &Val::operator=(Val &&o) noexcept {
    if (this != &o) {
        reset();
        var_ = o.var_;
        owned_ = o.owned_;
        o.var_ = nullptr;
        o.owned_ = false;
    }
    return *this;
}

// Takes a temporary over.
Val Val::own(ZelVariable *tmp) {
    if (!tmp)
        throwCoreError("the engine could not make the value");
    Val v;
    v.var_ = tmp;
    v.owned_ = true;
    return v;
}

// Refers to a variable owned elsewhere.
Val Val::borrow(ZelVariable *var) {
    Val v;
    v.var_ = var;
    v.owned_ = false;
    return v;
}

// Hands the value out as a temporary of the caller's.
ZelVariable *Val::release() {
    if (!var_)
        throw KovError{"the expression has no value"};
    ZelVariable *out = var_;
    if (owned_) {
        var_ = nullptr;
        owned_ = false;
        return out;
    }
    out = zelx_Duplicate(var_);
    if (!out)
        throwCoreError("the value cannot be copied");
    var_ = nullptr;
    return out;
}

// Releases an owned temporary and forgets the value.
void Val::reset() {
    if (owned_ && var_)
        ZEL_Deltmp(var_);
    var_ = nullptr;
    owned_ = false;
}

// The core's text of one value.
std::string valueText(const ZelVariable *var) {
    char buf[4096];
    buf[0] = '\0';
    zelx_ValueText(var, buf, sizeof buf);
    return buf;
}

}  // namespace kov

// kov_builtins.cpp - the table of built-ins, argument readers, and the
// functions that make values (arrays, structures' helpers, objects).
#include "kov_builtins.h"

#include <cctype>
#include <cstring>
#include <limits>

#include "zel_core_internal.h"

namespace kov {

// ---- argument readers ----

size_t Call::positionalCount() const {
    // Keyword arguments do not count, only those with an empty keyword.
    size_t n = 0;
    for (const Arg &a : args)
        if (a.keyword.empty())
            ++n;
    return n;
}

// Returns the i-th positional argument and skips keyword arguments. For (a, K=b, c), optPos(1) is
// c. The pointer is borrowed from the Arg, and NULL means there are too few.
ZelVariable *Call::optPos(size_t i) const {
    for (const Arg &a : args)
        if (a.keyword.empty() && i-- == 0)
            return a.value.get();
    return nullptr;
}

// Same as optPos, but a missing argument throws a KovError instead of returning NULL.
ZelVariable *Call::pos(size_t i) const {
    ZelVariable *v = optPos(i);
    if (!v)
        fail("too few arguments");
    return v;
}

// Compares the stored keyword exactly, so callers pass it in the case it is stored with. When a
// keyword repeats, the first one wins.
ZelVariable *Call::kw(const char *keyword) const {
    for (const Arg &a : args)
        if (a.keyword == keyword)
            return a.value.get();
    return nullptr;
}

// Checks the count of positional arguments and that every keyword is in the list. An empty list
// therefore rejects any keyword.
void Call::accept(size_t maxPositional, std::initializer_list<const char *> keywords) const {
    if (positionalCount() > maxPositional)
        fail("too many arguments");
    for (const Arg &a : args) {
        if (a.keyword.empty())
            continue;
        bool known = false;
        for (const char *k : keywords)
            known = known || a.keyword == k;
        if (!known)
            fail("unknown keyword " + a.keyword);
    }
}

// Errors take the form "NAME: why", with the built-in's name taken from the call.
void Call::fail(const std::string &why) const {
    throw KovError{name + ": " + why};
}

// A STRING scalar's text.
std::string textArg(const Call &c, ZelVariable *v) {
    // Only a STRING scalar passes. A length of 0 or less gives an empty text, and no bytes are
    // read.
    if (!v || v->type != ZEL_TYP_STRING || (v->flags & ZEL_V_ARRAY))
        c.fail("a text is expected");
    return v->value.str.length > 0
               ? std::string(v->value.str.text, static_cast<size_t>(v->value.str.length))
               : std::string();
}

// A numeric scalar as a whole number.
// A numeric scalar converted to type (INT64 or FLOAT64), as a temporary.
Val numericAs(const Call &c, ZelVariable *v, int type) {
    // Non-numeric types are rejected before conversion, so a text such as '5' is not parsed here
    // even though zelx_ConvertType could parse it. The converted copy is returned as an owned
    // temporary.
    if (!v || (v->flags & ZEL_V_ARRAY) || v->type == ZEL_TYP_STRING ||
        v->type == ZEL_TYP_UNDEFINED || v->type == ZEL_TYP_STRUCTURE ||
        v->type == ZEL_TYP_POINTER || v->type == ZEL_TYP_OBJECT_REFERENCE)
        c.fail("a number is expected");
    ZelVariable *w = zelx_ConvertType(v, type);
    if (!w)
        c.fail("a number is expected");
    return Val::own(w);
}

int64_t intArg(const Call &c, ZelVariable *v) {
    // The temporary Val lives until the end of the full expression, so reading its value before it
    // is released is valid.
    return numericAs(c, v, ZEL_TYP_INT64).get()->value.l64;
}

// A numeric scalar as a double.
double realArg(const Call &c, ZelVariable *v) {
    return numericAs(c, v, ZEL_TYP_FLOAT64).get()->value.d;
}

// Truth of a condition: a nonzero number or a non-empty text.
bool truthOf(const ZelVariable *v) {
    // Arrays, undefined values and structures count as false. Pointers and object references are
    // true when their heap id is nonzero.
    if (!v || (v->flags & ZEL_V_ARRAY))
        return false;
    switch (v->type) {
    case ZEL_TYP_STRING: return v->value.str.length > 0;
    case ZEL_TYP_BYTE: return v->value.c != 0;
    case ZEL_TYP_INT16: return v->value.i != 0;
    case ZEL_TYP_INT32: return v->value.l != 0;
    case ZEL_TYP_FLOAT32: return v->value.f != 0;
    case ZEL_TYP_FLOAT64: return v->value.d != 0;
    case ZEL_TYP_COMPLEX64: return v->value.cmp.r != 0 || v->value.cmp.i != 0;
    case ZEL_TYP_COMPLEX128: return v->value.dcmp.r != 0 || v->value.dcmp.i != 0;
    case ZEL_TYP_UINT16: return v->value.ui != 0;
    case ZEL_TYP_UINT32: return v->value.ul != 0;
    case ZEL_TYP_INT64: return v->value.l64 != 0;
    case ZEL_TYP_UINT64: return v->value.ul64 != 0;
    case ZEL_TYP_POINTER:
    case ZEL_TYP_OBJECT_REFERENCE: return v->value.hvid != 0;
    default: return false;
    }
}

// Extents: positional arguments from first on, each at least 1.
std::vector<int64_t> extentsArg(const Call &c, size_t first) {
    // Reads positional arguments from first up to the first missing one. Each extent is read as
    // INT64 and must be at least 1. Example: zeros(4, 3, 2) with first 1 gives extents {3, 2}.
    std::vector<int64_t> dims;
    for (size_t i = first; c.optPos(i); ++i) {
        const int64_t d = intArg(c, c.optPos(i));
        if (d < 1)
            c.fail("extents must be at least 1");
        dims.push_back(d);
    }
    if (dims.empty())
        c.fail("extents expected");
    if (dims.size() > ZEL_MAX_DIMS)
        c.fail("at most 8 extents");
    return dims;
}

// ---- scalars ----

Val makeScalar(int type, long double real, long double imag) {
    // The raw value is zeroed first, so bytes a smaller type leaves unused are 0. imag is used
    // only by the complex types. A non-numeric type throws, and the Val releases the temporary.
    Val v = Val::own(ZEL_Gettmp());
    ZelVariable *x = v.get();
    x->type = static_cast<uint8_t>(type);
    std::memset(x->value.raw, 0, sizeof x->value.raw);
    switch (type) {
    case ZEL_TYP_BYTE: x->value.c = static_cast<uint8_t>(real); break;
    case ZEL_TYP_INT16: x->value.i = static_cast<int16_t>(real); break;
    case ZEL_TYP_INT32: x->value.l = static_cast<int32_t>(real); break;
    case ZEL_TYP_FLOAT32: x->value.f = static_cast<float>(real); break;
    case ZEL_TYP_FLOAT64: x->value.d = static_cast<double>(real); break;
    case ZEL_TYP_COMPLEX64:
        x->value.cmp = {static_cast<float>(real), static_cast<float>(imag)};
        break;
    case ZEL_TYP_COMPLEX128:
        x->value.dcmp = {static_cast<double>(real), static_cast<double>(imag)};
        break;
    case ZEL_TYP_UINT16: x->value.ui = static_cast<uint16_t>(real); break;
    case ZEL_TYP_UINT32: x->value.ul = static_cast<uint32_t>(real); break;
    case ZEL_TYP_INT64: x->value.l64 = static_cast<int64_t>(real); break;
    case ZEL_TYP_UINT64: x->value.ul64 = static_cast<uint64_t>(real); break;
    default: throw KovError{"not a numeric type"};
    }
    return v;
}

Val makeInt64(int64_t v) {
    return Val::own(ZEL_GettmpLong64(v));
}

namespace {

// ---- arrays ----

// 0, 1, 2 ... of one type over the given extents.
Val rampArray(Call &c, int type) {
    // The Val takes out before data is checked, so the array is released when the throw happens.
    // Elements are numbered in memory order. For example, ints(3, 2) holds 0 to 5.
    c.accept(ZEL_MAX_DIMS);
    std::vector<int64_t> dims = extentsArg(c, 0);
    ZelVariable *out = nullptr;
    char *data = ZEL_MakeTempArray(type, static_cast<int>(dims.size()), dims.data(), 1, &out);
    Val v = Val::own(out);
    if (!data)
        throwCoreError("the array cannot be made");
    const int64_t n = zelx_Count(out);
    for (int64_t i = 0; i < n; ++i) {
        if (type == ZEL_TYP_INT32)
            reinterpret_cast<int32_t *>(data)[i] = static_cast<int32_t>(i);
        else if (type == ZEL_TYP_FLOAT32)
            reinterpret_cast<float *>(data)[i] = static_cast<float>(i);
        else
            reinterpret_cast<double *>(data)[i] = static_cast<double>(i);
    }
    return v;
}

Val fnInts(Call &c) {
    return rampArray(c, ZEL_TYP_INT32);
}
Val fnFloats(Call &c) {
    return rampArray(c, ZEL_TYP_FLOAT32);
}
Val fnDoubles(Call &c) {
    return rampArray(c, ZEL_TYP_FLOAT64);
}

// zeros(type_code, extents...)
Val fnZeros(Call &c) {
    // One more positional argument is allowed because the type code comes before the extents.
    // Types with no element size, and STRUCTURE, are refused.
    c.accept(ZEL_MAX_DIMS + 1);
    const int64_t type = intArg(c, c.pos(0));
    if (ZEL_TypeSizeFunc(static_cast<int>(type)) <= 0 || type == ZEL_TYP_STRUCTURE)
        c.fail("no array of type " + std::to_string(type));
    std::vector<int64_t> dims = extentsArg(c, 1);
    ZelVariable *out = nullptr;
    // The data pointer is not needed, so success is judged by whether out was made.
    ZEL_MakeTempArray(static_cast<int>(type), static_cast<int>(dims.size()), dims.data(), 1, &out);
    if (!out)
        throwCoreError("the array cannot be made");
    return Val::own(out);
}

// texts(extents...): empty strings.
Val fnTexts(Call &c) {
    c.accept(ZEL_MAX_DIMS);
    std::vector<int64_t> dims = extentsArg(c, 0);
    ZelVariable *out = nullptr;
    ZEL_MakeTempArray(ZEL_TYP_STRING, static_cast<int>(dims.size()), dims.data(), 1, &out);
    if (!out)
        throwCoreError("the array cannot be made");
    return Val::own(out);
}

// fill(value, extents...): the core checks the size before it allocates.
Val fnFill(Call &c) {
    // Only a scalar may fill. The extents are checked before zelx_Fill is called.
    c.accept(ZEL_MAX_DIMS + 1);
    ZelVariable *value = c.pos(0);
    if (value->flags & ZEL_V_ARRAY)
        c.fail("the value must be a scalar");
    std::vector<int64_t> dims = extentsArg(c, 1);
    ZelVariable *out = zelx_Fill(value, static_cast<int>(dims.size()), dims.data());
    if (!out)
        throwCoreError("fill: the array cannot be made");
    return Val::own(out);
}

// reshape(x, extents...)
Val fnReshape(Call &c) {
    // Extents are read from the second positional argument on; the element count must match, as
    // zelx_Reshape requires.
    c.accept(ZEL_MAX_DIMS + 1);
    std::vector<int64_t> dims = extentsArg(c, 1);
    return Val::own(zelx_Reshape(c.pos(0), static_cast<int>(dims.size()), dims.data()));
}

Val fnCount(Call &c) {
    c.accept(1);
    return makeInt64(zelx_Count(c.pos(0)));
}

Val fnSum(Call &c) {
    c.accept(1);
    return Val::own(zelx_Sum(c.pos(0)));
}

// The text is the one valueText gives for the value, turned into a STRING scalar.
Val fnStr(Call &c) {
    c.accept(1);
    return Val::own(ZEL_StrToSTRING(valueText(c.pos(0)).c_str()));
}

// c64(re, im) and c128(re, im)
Val fnC64(Call &c) {
    // A missing second argument makes the imaginary part 0.
    c.accept(2);
    return makeScalar(ZEL_TYP_COMPLEX64, realArg(c, c.pos(0)),
                      c.optPos(1) ? realArg(c, c.pos(1)) : 0);
}

Val fnC128(Call &c) {
    c.accept(2);
    return makeScalar(ZEL_TYP_COMPLEX128, realArg(c, c.pos(0)),
                      c.optPos(1) ? realArg(c, c.pos(1)) : 0);
}

// The flag is set on a copy, so the argument itself is left unchanged.
Val fnAssoc(Call &c) {
    c.accept(1);
    Val v = Val::own(zelx_Duplicate(c.pos(0)));
    v.get()->flags |= ZEL_V_ASSOC;
    return v;
}

// ---- heap and objects ----

Val fnPtr(Call &c) {
    // The copy is handed over with release because zelx_PointerNew consumes its value. The heap
    // variable thus gets its own copy, and the caller's argument stays untouched.
    c.accept(1);
    Val copy = Val::own(zelx_Duplicate(c.pos(0)));
    return Val::own(zelx_PointerNew(copy.release()));
}

// A new object of class name (further core arguments in extra).
Val newObject(const Call &c, const char *className, ZelVariable *extra) {
    // Passes the class name, plus extra when it is given, as the core arguments; the argument
    // count is 1 or 2 to match.
    Val name = Val::own(ZEL_StrToSTRING(className));
    ZelVariable *argv[2] = {name.get(), extra};
    ZelVariable *obj = ZEL_ObjNew(extra ? 2 : 1, argv, nullptr);
    if (!obj)
        c.fail(std::string("cannot make an object of class ") + className);
    return Val::own(obj);
}

// Calls a method whose result is not needed.
void callForEffect(HVID id, const char *method, ZelVariable *a, ZelVariable *b) {
    // The arguments are borrowed, not copied. The method's result is released when ignored leaves
    // scope.
    std::vector<Arg> args;
    args.push_back(Arg{"", Val::borrow(a)});
    if (b)
        args.push_back(Arg{"", Val::borrow(b)});
    Val ignored = callObjectMethod(id, method, args);
}

Val fnList(Call &c) {
    // Accepts any number of positional arguments and no keywords. Each one is added in order with
    // the list's Add method.
    c.accept(std::numeric_limits<size_t>::max());
    Val obj = newObject(c, "LIST", nullptr);
    for (size_t i = 0; c.optPos(i); ++i)
        callForEffect(obj.get()->value.hvid, "Add", c.optPos(i), nullptr);
    return obj;
}

// hash(k1, v1, ...) and orderedhash(...)
Val hashOf(Call &c, const char *className) {
    // An odd count fails before any object is made. hash('a', 1, 'b', 2) calls Set('a', 1), then
    // Set('b', 2).
    c.accept(std::numeric_limits<size_t>::max());
    if (c.positionalCount() % 2 != 0)
        c.fail("keys and values come in pairs");
    Val obj = newObject(c, className, nullptr);
    for (size_t i = 0; c.optPos(i); i += 2)
        callForEffect(obj.get()->value.hvid, "Set", c.optPos(i), c.optPos(i + 1));
    return obj;
}

Val fnHash(Call &c) {
    return hashOf(c, "HASH");
}
Val fnOrderedHash(Call &c) {
    return hashOf(c, "ORDEREDHASH");
}

Val fnNew(Call &c) {
    c.accept(1);
    return newObject(c, textArg(c, c.pos(0)).c_str(), nullptr);
}

// python(): the PYTHON object of Python's main module.
Val fnPython(Call &c) {
    c.accept(0);
    // The INT64 -1 goes to the PYTHON class as its second core argument.
    Val main = makeInt64(-1);
    return newObject(c, "PYTHON", main.get());
}

// pref('NAME'): a preference's value, "" when unset.
Val fnPref(Call &c) {
    c.accept(1);
    // The preference name is read as a text, and the result is always a STRING scalar.
    return Val::own(ZEL_StrToSTRING(preference(c.ctx.session(), textArg(c, c.pos(0))).c_str()));
}

}  // namespace

// Procedures of kov_procs.cpp.
Val builtinPrint(Call &c);
Val builtinWait(Call &c);
Val builtinDescribe(Call &c);
Val builtinHelpTopic(Call &c);
Val builtinDelete(Call &c);
Val builtinCd(Call &c);
Val builtinFail(Call &c);
Val builtinModal(Call &c);
Val builtinCrash(Call &c);
Val builtinExit(Call &c);

namespace {

// Names are stored in upper case because findBuiltin compares them exactly. Entries are searched
// in this order.
const Builtin kBuiltins[] = {
    {"INTS", fnInts, false},
    {"FLOATS", fnFloats, false},
    {"DOUBLES", fnDoubles, false},
    {"ZEROS", fnZeros, false},
    {"TEXTS", fnTexts, false},
    {"FILL", fnFill, false},
    {"RESHAPE", fnReshape, false},
    {"COUNT", fnCount, false},
    {"SUM", fnSum, false},
    {"STR", fnStr, false},
    {"C64", fnC64, false},
    {"C128", fnC128, false},
    {"ASSOC", fnAssoc, false},
    {"PTR", fnPtr, false},
    {"LIST", fnList, false},
    {"HASH", fnHash, false},
    {"ORDEREDHASH", fnOrderedHash, false},
    {"NEW", fnNew, false},
    {"PYTHON", fnPython, false},
    {"PREF", fnPref, false},
    {"INPUT", builtinInput, false},
    {"INPUT_PROGRAM", builtinInputProgram, false},
    {"KEY", builtinKey, false},
    {"ASK", builtinAsk, false},
    {"PRINT", builtinPrint, true},
    {"WAIT", builtinWait, true},
    {"DESCRIBE", builtinDescribe, true},
    {"HELPTOPIC", builtinHelpTopic, true},
    {"DELETE", builtinDelete, true},
    {"CD", builtinCd, true},
    {"FAIL", builtinFail, true},
    {"MODAL", builtinModal, true},
    {"EDIT", builtinEdit, true},
    {"COMPILE", builtinCompile, true},
    {"RUN", builtinRun, true},
    {"RESUME", builtinResume, true},
    {"STOP", builtinStop, true},
    {"RAISE_WINDOW", builtinRaiseWindow, true},
    {"RESET", builtinReset, true},
    {"CRASH", builtinCrash, true},
    {"EXIT", builtinExit, true},
};

}  // namespace

// Runs a linear, exact search. The caller must pass the name already upper-cased, and NULL means
// there is no such built-in.
const Builtin *findBuiltin(const std::string &upperName) {
    for (const Builtin &b : kBuiltins)
        if (upperName == b.name)
            return &b;
    return nullptr;
}

}  // namespace kov

// Engine variables into new Python objects.
//
// The null value becomes None; strings str (string arrays flat lists of
// str); structures OrderedDicts, one per element; numeric scalars numpy
// scalars and numeric arrays new numpy arrays with the extents reversed and
// the data copied; object references their Python counterparts: a PYTHON
// object the very object it wraps, LIST a list, HASH a dict, ORDEREDHASH an
// OrderedDict, and any other object a zelpy.ZEL holding its HVID.  The
// variable given is only read.  Every function returns a new reference, or
// NULL with a Python exception set, and releases every temporary and every
// reference it obtained on every path.
#include "conversions.h"
#include "convert_common.h"

#include "kept_block.h"

#include <cstdlib>
#include <cstring>
#include <malloc.h>

namespace {

// Keyword block of the LIST method "GET": no positional argument, then the
// keyword "POSITION" for its single argument.
const ZelKeywordBlock kPositionKeyword = {0, "POSITION"};

const char kNoneKey[] = "__PyNone__";
constexpr size_t kNoneKeyLength = sizeof kNoneKey - 1;

const char kZelpyMissing[] =
    "Cannot convert ZEL object: Unable to load module 'zelpy'. Is PYTHONPATH set correctly?";
const char kZelClassMissing[] = "Cannot convert ZEL object: module 'zelpy' defines no class 'ZEL'";

}  // namespace

static PyObject *zel_ConvertZELNumericToPython(ZelVariable *var);
static PyObject *zel_ConvertZELObjectToPython(ZelVariable *var);

// ---- strings ----

// The text of one engine string as a str (UTF-8); empty when its length is 0.
static PyObject *zel_StringToPython(const ZelString *str) {
    return PyUnicode_FromString(str->length == 0 || !str->text ? "" : str->text);
}

// A STRING scalar as a str, a STRING array as a flat list of str in memory
// order.
static PyObject *zel_ConvertZELStringToPython(ZelVariable *var) {
    int64_t count = 0;
    char *data = nullptr;
    ZEL_VarGetData(var, &count, &data, 0);
    const ZelString *strings = reinterpret_cast<const ZelString *>(data);
    if (!(var->flags & ZEL_V_ARRAY))
        return zel_StringToPython(strings);
    PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list)
        return nullptr;
    for (int64_t i = 0; i < count; ++i) {
        PyObject *text = zel_StringToPython(&strings[i]);
        if (!text)
            return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
}

// ---- structures ----

// Tag t of the structure element at element, converted through a view made
// in our own memory: the tag's descriptor variable, given the tag's data.
static PyObject *zel_StructTagToPython(ZelStructDefinition *def, int t, char *element) {
    ZelVariable *descriptor = nullptr;
    int64_t offset = ZEL_StructTagInfoByIndex(def, t, 2, &descriptor);
    if (offset < 0 || !descriptor) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to convert ZEL variable");
        return nullptr;
    }
    char *tag = element + offset;
    ZelVariable view;
    ZelArrayDescriptor viewArray;
    memcpy(&view, descriptor, sizeof view);
    bool described = (descriptor->flags & ZEL_V_ARRAY) ||
                     (descriptor->type == ZEL_TYP_STRUCTURE && descriptor->value.s.arr);
    if (described) {
        // An array or a nested structure: its own descriptor, pointing at
        // this element's data; bytes 8-15 (a structure's definition) stay.
        memcpy(&viewArray, descriptor->value.arr, sizeof viewArray);
        viewArray.data = tag;
        view.value.arr = &viewArray;
    } else {
        size_t size = static_cast<size_t>(ZEL_TypeSizeFunc(descriptor->type));
        memcpy(&view.value, tag, size < sizeof view.value ? size : sizeof view.value);
    }
    return ZEL_ConvertZELToPython(&view);
}

// One structure element as an OrderedDict of its tags in definition order.
static PyObject *zel_StructElementToPython(ZelStructDefinition *def, int tags, char *element,
                                           PyObject *orderedDict) {
    PyRef dict(PyObject_CallNoArgs(orderedDict));
    if (!dict)
        return nullptr;
    for (int t = 0; t < tags; ++t) {
        const char *name = ZEL_StructTagNameByIndex(def, t, 2, nullptr);
        PyRef key(PyUnicode_FromString(name ? name : ""));
        if (!key)
            return nullptr;
        PyRef value(zel_StructTagToPython(def, t, element));
        if (!value)
            return nullptr;
        PyRef stored(PyObject_CallMethod(dict.get(), "setdefault", "OO", key.get(), value.get()));
        if (!stored)
            return nullptr;
    }
    return dict.release();
}

// A structure: one element gives its OrderedDict, any other count a list of
// them in element order (empty for none), the extents not kept.
static PyObject *zel_ConvertZELStructureToPython(ZelVariable *var) {
    ZelStructDefinition *def = var->value.s.sdef;
    int64_t count = 0;
    char *data = nullptr;
    ZEL_VarGetData(var, &count, &data, 0);
    int64_t elementLength = var->value.s.arr ? var->value.s.arr->elementLength : 0;
    int tags = ZEL_StructNumTags(def);
    PyRef orderedDict(zel_OrderedDictClass());
    if (!orderedDict)
        return nullptr;
    if (count == 1)
        return zel_StructElementToPython(def, tags, data, orderedDict.get());
    PyRef list(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list)
        return nullptr;
    for (int64_t e = 0; e < count; ++e) {
        PyObject *element =
            zel_StructElementToPython(def, tags, data + e * elementLength, orderedDict.get());
        if (!element)
            return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(e), element);
    }
    return list.release();
}

// ---- numbers ----

// The numpy type number of a numeric engine variable or object array, -1
// for any other type.
static int zel_NumpyTypeForEngine(const ZelVariable *var) {
    switch (var->type) {
    case ZEL_TYP_BYTE: return (var->flags & ZEL_V_BOOLEAN) ? NPY_BOOL : NPY_UBYTE;
    case ZEL_TYP_INT16: return NPY_SHORT;
    case ZEL_TYP_INT32: return NPY_INT;
    case ZEL_TYP_FLOAT32: return NPY_FLOAT;
    case ZEL_TYP_FLOAT64: return NPY_DOUBLE;
    case ZEL_TYP_COMPLEX64: return NPY_CFLOAT;
    case ZEL_TYP_COMPLEX128: return NPY_CDOUBLE;
    case ZEL_TYP_OBJECT_REFERENCE: return NPY_OBJECT;
    case ZEL_TYP_UINT16: return NPY_USHORT;
    case ZEL_TYP_UINT32: return NPY_UINT;
    case ZEL_TYP_INT64: return NPY_INT64;
    case ZEL_TYP_UINT64: return NPY_UINT64;
    default: return -1;
    }
}

// A numeric scalar as a numpy scalar: a 0-d array reads the value slot in
// place, and PyArray_Return copies it into the scalar.
static PyObject *zel_NumericScalarToPython(int npyType, char *data) {
    npy_intp dims[1] = {0};
    PyObject *view =
        PyArray_New(&PyArray_Type, 0, dims, npyType, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr);
    if (!view)
        return nullptr;
    return PyArray_Return(reinterpret_cast<PyArrayObject *>(view));
}

// Element i of an OBJECT_REFERENCE array, converted through a scalar view.
static PyObject *zel_ObjectElementToPython(const char *data, int64_t i) {
    ZelVariable view;
    memset(&view, 0, sizeof view);
    view.type = ZEL_TYP_OBJECT_REFERENCE;
    memcpy(&view.value.hvid, data + i * sizeof(HVID), sizeof(HVID));
    return zel_ConvertZELObjectToPython(&view);
}

// ---- buffers of the numeric arrays made here ----
//
// The last big buffer that numpy frees of an array made here is kept for
// the next array of its very size, as the engine keeps its last big block:
// a loop that fetches an array of one size then writes into memory that is
// already there, instead of growing the C library's heap or mapping a
// buffer, faulting the pages in (a huge page is zeroed whole) and trimming
// or unmapping it again when the array goes.  From 128 KB (the C library's
// first mapping threshold: below it the heap recycles buffers well), of
// any size: a buffer of another size is given back, and one past 32 MB is
// left to the kernel to take back when memory runs short (kept_block.h).
namespace {

// The kept buffer, never destroyed: arrays may outlive exit.
zelkept::KeptBlock &keptBuffer() {
    static auto *kept = new zelkept::KeptBlock(size_t{128} << 10, SIZE_MAX);
    return *kept;
}

void *keptMalloc(void *, size_t bytes) {
    return keptBuffer().allocate(bytes);  // advised for huge pages as numpy advises its own
}

void *keptCalloc(void *, size_t count, size_t size) {
    return std::calloc(count, size);
}

void *keptRealloc(void *, void *p, size_t bytes) {
    return std::realloc(p, bytes);
}

// numpy gives the size it asked for; a buffer that a resize made smaller
// than that is not kept.
void keptFree(void *, void *p, size_t bytes) {
    if (p && malloc_usable_size(p) >= bytes)
        keptBuffer().release(p, bytes);
    else
        std::free(p);
}

PyDataMem_Handler keptHandler = {
    "pythonzel313_kept", 1, {nullptr, keptMalloc, keptCalloc, keptRealloc, keptFree}};

// The handler's capsule, made once and kept; NULL when it could not be made.
PyObject *keptHandlerCapsule() {
    static PyObject *capsule = PyCapsule_New(&keptHandler, "mem_handler", nullptr);
    return capsule;
}

}  // namespace

// A new numpy array of shape and type, for bytes bytes of numbers, whose
// buffer comes through the kept buffer when it is big (else, and when the
// handler could not be made, numpy's own); its elements are not written.
static PyObject *zel_NewNumpyArray(int nd, npy_intp *shape, int npyType, int64_t bytes) {
    bool big = npyType != NPY_OBJECT && bytes >= 0 && keptBuffer().fits(static_cast<size_t>(bytes));
    PyObject *capsule = big ? keptHandlerCapsule() : nullptr;
    if (!capsule) {
        if (big)
            PyErr_Clear();  // a capsule that could not be made only costs the reuse
        return PyArray_New(&PyArray_Type, nd, shape, npyType, nullptr, nullptr, 0, 0, nullptr);
    }
    PyRef previous(PyDataMem_SetHandler(capsule));
    if (!previous)
        return nullptr;
    PyObject *array =
        PyArray_New(&PyArray_Type, nd, shape, npyType, nullptr, nullptr, 0, 0, nullptr);
    PyRef restored(PyDataMem_SetHandler(previous.get()));
    if (!restored) {
        Py_XDECREF(array);
        return nullptr;
    }
    return array;
}

// A numeric (or OBJECT_REFERENCE) engine array as a new row-major numpy
// array of the reversed extents, its data copied.
static PyObject *zel_NumericArrayToPython(ZelVariable *var, int npyType, int64_t count,
                                          char *data) {
    const ZelArrayDescriptor *desc = var->value.arr;
    int nd = desc->dimensionCount > ZEL_MAX_DIMS ? ZEL_MAX_DIMS : desc->dimensionCount;
    npy_intp shape[ZEL_MAX_DIMS];
    for (int i = 0; i < nd; ++i)
        shape[nd - 1 - i] = (npy_intp)desc->dimensions[i];
    PyRef array(zel_NewNumpyArray(nd, shape, npyType, desc->byteLength));
    if (!array)
        return nullptr;
    PyArrayObject *arr = (PyArrayObject *)array.get();
    if (npyType != NPY_OBJECT) {
        // Never past numpy's buffer, whatever byteLength claims.
        npy_intp room = PyArray_NBYTES(arr);
        zel_CopyArrayBytes(static_cast<char *>(PyArray_DATA(arr)), desc->data,
                           (size_t)(desc->byteLength < room ? desc->byteLength : room));
        return array.release();
    }
    PyObject **items = static_cast<PyObject **>(PyArray_DATA(arr));
    npy_intp size = PyArray_SIZE(arr);
    for (int64_t i = 0; i < count && i < size; ++i) {
        PyObject *item = zel_ObjectElementToPython(data, i);
        if (!item)
            return nullptr;
        Py_XSETREF(items[i], item);
    }
    return array.release();
}

// A numeric scalar or array, or an OBJECT_REFERENCE array, as numpy.
static PyObject *zel_ConvertZELNumericToPython(ZelVariable *var) {
    if (var->flags & ZEL_V_ASSOC) {
        zel_RaiseNamingVariable("Unable to wrap an ASSOC variable", var);
        return nullptr;
    }
    int64_t count = 0;
    char *data = nullptr;
    ZEL_VarGetData(var, &count, &data, 0);
    int npyType = zel_NumpyTypeForEngine(var);
    if (npyType < 0) {
        zel_RaiseNamingVariable("Unable to convert ZEL variable", var);
        return nullptr;
    }
    if (!(var->flags & ZEL_V_ARRAY))
        return zel_NumericScalarToPython(npyType, data);
    return zel_NumericArrayToPython(var, npyType, count, data);
}

// ---- objects ----

// 1 when the object var is of className (ORDEREDHASH counts as a HASH).
static bool zel_IsA(ZelVariable *var, const char *className) {
    ZelTmp name(ZEL_StrToSTRING(className));
    ZelVariable *argv[2] = {var, name.get()};
    ZelTmp answer(ZEL_ObjIsA(2, argv));
    return answer && ZEL_LongScalar(answer.get()) != 0;
}

// The Python object that the engine PYTHON object id wraps (its tag
// "PYID"), or the module __main__ for a negative address.
static PyObject *zel_PythonObjectFromZEL(ZelVariable *var, HVID id) {
    ZelHeapRecord *record = ZEL_HeapVarHashFind(id);
    const ZelArrayDescriptor *instance = record ? record->variable.value.s.arr : nullptr;
    int64_t offset =
        instance ? ZEL_StructTagInfoByName(record->variable.value.s.sdef, "PYID", 2, nullptr) : -1;
    if (offset < 0) {
        zel_RaiseNamingVariable("Unable to convert ZEL variable", var);
        return nullptr;
    }
    int64_t address = 0;
    memcpy(&address, instance->data + offset, sizeof address);
    if (address < 0)
        return PyImport_ImportModule("__main__");
    PyObject *wrapped = reinterpret_cast<PyObject *>(static_cast<intptr_t>(address));
    Py_INCREF(wrapped);
    return wrapped;
}

// Item i of the engine LIST id, through its method "GET".
static PyObject *zel_ListItemToPython(HVID id, int32_t i) {
    ZelTmp index(ZEL_GettmpLong(i));
    ZelVariable *argv[1] = {index.get()};
    ZelVariable *result = nullptr;
    if (zel_CallObjectMethod("GET", id, &result, 1, argv, &kPositionKeyword) < 0)
        return nullptr;
    ZelTmp item(result);
    return ZEL_ConvertZELToPython(item.get());
}

// An engine LIST as a list of its converted items.
static PyObject *zel_ListToPython(HVID id) {
    ZelVariable *result = nullptr;
    if (zel_CallObjectMethod("COUNT", id, &result, 0, nullptr, nullptr) < 0)
        return nullptr;
    ZelTmp counted(result);
    int32_t count = ZEL_LongScalar(result);
    PyRef list(PyList_New(count > 0 ? count : 0));
    if (!list)
        return nullptr;
    for (int32_t i = 0; i < count; ++i) {
        PyObject *item = zel_ListItemToPython(id, i);
        if (!item)
            return nullptr;
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list.release();
}

// The two variables that "_OVERLOADFOREACH" fills with one entry per call
// (value first, key second).  They are temporaries with the TEMPORARY bit
// cleared while the engine writes into them; it is set again before they
// are released.
class HashCursor {
public:
    HashCursor() : slots_{ZEL_Gettmp(), ZEL_Gettmp()} {
        for (ZelVariable *slot : slots_)
            if (slot)
                slot->flags &= static_cast<uint8_t>(~ZEL_V_TEMPORARY);
    }
    ~HashCursor() {
        for (ZelVariable *slot : slots_) {
            if (!slot)
                continue;
            slot->flags |= ZEL_V_TEMPORARY;
            ZEL_Deltmp(slot);
        }
    }
    HashCursor(const HashCursor &) = delete;
    HashCursor &operator=(const HashCursor &) = delete;
    ZelVariable **slots() { return slots_; }
    ZelVariable *value() const { return slots_[0]; }
    ZelVariable *key() const { return slots_[1]; }

private:
    ZelVariable *slots_[2];
};

// Advances the cursor over hash id: 1 with an entry in its slots, 0 after the
// last, -1 with the engine's refusal set.
static int zel_NextHashEntry(HVID id, HashCursor &cursor) {
    ZelVariable *result = nullptr;
    if (zel_CallObjectMethod("_OVERLOADFOREACH", id, &result, 2, cursor.slots(), nullptr) < 0)
        return -1;
    ZelTmp more(result);
    return more && ZEL_LongScalar(more.get()) != 0 ? 1 : 0;
}

// A hash key: None for a STRING scalar starting with "__PyNone__", else the
// whole conversion.
static PyObject *zel_HashKeyToPython(ZelVariable *key) {
    bool noneKey = key->type == ZEL_TYP_STRING && !(key->flags & ZEL_V_ARRAY) &&
                   key->value.str.length >= 1 && key->value.str.text &&
                   strncmp(key->value.str.text, kNoneKey, kNoneKeyLength) == 0;
    if (noneKey)
        Py_RETURN_NONE;
    return ZEL_ConvertZELToPython(key);
}

// An engine HASH as a dict, an ORDEREDHASH as an OrderedDict, in the
// engine's iteration order; of equal Python keys the first value stays.
static PyObject *zel_HashToPython(HVID id, bool ordered) {
    PyRef container;
    if (ordered) {
        PyRef orderedDict(zel_OrderedDictClass());
        if (orderedDict)
            container.reset(PyObject_CallNoArgs(orderedDict.get()));
    } else {
        container.reset(PyDict_New());
    }
    if (!container)
        return nullptr;
    HashCursor cursor;
    if (!zel_MadeTemp(cursor.value()) || !zel_MadeTemp(cursor.key()))
        return nullptr;
    int more;
    while ((more = zel_NextHashEntry(id, cursor)) > 0) {
        PyRef key(zel_HashKeyToPython(cursor.key()));
        if (!key)
            return nullptr;
        PyRef value(ZEL_ConvertZELToPython(cursor.value()));
        if (!value)
            return nullptr;
        PyRef stored(
            PyObject_CallMethod(container.get(), "setdefault", "OO", key.get(), value.get()));
        if (!stored)
            return nullptr;
    }
    return more < 0 ? nullptr : container.release();
}

// An object of any other class as zelpy.ZEL(hvid), or None when no heap
// variable has that identifier.
static PyObject *zel_WrapZELObject(HVID id) {
    if (!ZEL_HeapVarHashFind(id))
        Py_RETURN_NONE;
    PyRef zelpy(PyImport_ImportModule("zelpy"));
    if (!zelpy) {
        PyErr_SetString(PyExc_RuntimeError, kZelpyMissing);
        return nullptr;
    }
    PyObject *zelClass = PyDict_GetItemString(PyModule_GetDict(zelpy.get()), "ZEL");  // borrowed
    if (!zelClass) {
        PyErr_SetString(PyExc_RuntimeError, kZelClassMissing);
        return nullptr;
    }
    return PyObject_CallFunction(zelClass, "i", static_cast<int>(static_cast<int32_t>(id)));
}

// An OBJECT_REFERENCE scalar by its class; an array goes to the numeric
// conversion as an object array.
static PyObject *zel_ConvertZELObjectToPython(ZelVariable *var) {
    if (var->flags & ZEL_V_ARRAY)
        return zel_ConvertZELNumericToPython(var);
    HVID id = var->value.hvid;
    if (zel_IsA(var, "PYTHON"))
        return zel_PythonObjectFromZEL(var, id);
    if (zel_IsA(var, "LIST"))
        return zel_ListToPython(id);
    if (zel_IsA(var, "HASH"))
        return zel_HashToPython(id, zel_IsA(var, "ORDEREDHASH"));
    return zel_WrapZELObject(id);
}

// The conversion by type of ZEL_ConvertZELToPython for a non-null variable.
static PyObject *zel_ConvertZELValue(ZelVariable *var) {
    if (var->type == ZEL_TYP_UNDEFINED && !(var->flags & ZEL_V_NULL_VALUE)) {
        zel_RaiseNamingVariable("Variable is undefined", var);
        return nullptr;
    }
    if (var->flags & ZEL_V_NULL_VALUE)
        Py_RETURN_NONE;
    switch (var->type) {
    case ZEL_TYP_STRING: return zel_ConvertZELStringToPython(var);
    case ZEL_TYP_STRUCTURE: return zel_ConvertZELStructureToPython(var);
    case ZEL_TYP_POINTER:
        zel_RaiseNamingVariable("Type POINTER is not supported", var);
        return nullptr;
    case ZEL_TYP_OBJECT_REFERENCE: return zel_ConvertZELObjectToPython(var);
    case ZEL_TYP_BYTE:
    case ZEL_TYP_INT16:
    case ZEL_TYP_INT32:
    case ZEL_TYP_FLOAT32:
    case ZEL_TYP_FLOAT64:
    case ZEL_TYP_COMPLEX64:
    case ZEL_TYP_COMPLEX128:
    case ZEL_TYP_UINT16:
    case ZEL_TYP_UINT32:
    case ZEL_TYP_INT64:
    case ZEL_TYP_UINT64: return zel_ConvertZELNumericToPython(var);
    default: zel_RaiseNamingVariable("Unable to convert ZEL variable", var); return nullptr;
    }
}

// One engine variable as a new Python object (see the top of this file).
// Lists, hashes and structures nest through here, so an engine list that
// holds itself ends in RecursionError instead of exhausting the stack.
PyObject *ZEL_ConvertZELToPython(ZelVariable *var) {
    if (!var) {
        PyErr_SetString(PyExc_RuntimeError, "Variable is undefined");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while converting a ZEL value to Python"))
        return nullptr;
    PyObject *result = zel_ConvertZELValue(var);
    Py_LeaveRecursiveCall();
    return result;
}

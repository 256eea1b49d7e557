// Python and numpy values into new engine temporaries.
//
// numpy arrays and scalars are copied into engine arrays and scalars; text
// becomes STRING; bool, int, float and complex become BYTE (boolean), INT32
// or INT64, FLOAT64 and COMPLEX128; lists, tuples and dicts become engine
// LIST, HASH and ORDEREDHASH objects; an object with an "hvid" attribute
// names an engine heap object; None is the engine's null value; anything
// else crosses as a PYTHON object holding its address.  Every function here
// returns a temporary owned by its caller, or NULL with a Python exception
// set, and releases everything else it obtained on every path.
#include "conversions.h"
#include "convert_common.h"

#include <cstring>

namespace {

// Engine type for a numpy element that converts element by element or
// through another route rather than by copying bytes.
enum NumpyRoute { kUnsupported = -1, kObjectArray = -2, kStringArray = -3, kRecordArray = -4 };

const char kNoneKey[] = "__PyNone__";
const char kNoExtentsMessage[] = "Unable to make a ZEL array of these extents";
constexpr size_t kNameSize = 1024;

}  // namespace

static ZelVariable *zel_ConvertPythonObjectToZELObject(PyObject *obj);
static ZelVariable *zel_ConvertPyListToZELList(PyObject *seq);

// A new engine object of className (ZEL_ObjNew with the class name and, when
// extra is not NULL, that one further argument, which stays the caller's).
// The OBJECT_REFERENCE temporary, or NULL with RuntimeError set.
static ZelVariable *zel_NewEngineObject(const char *className, ZelVariable *extra) {
    ZelTmp name(ZEL_StrToSTRING(className));
    ZelVariable *argv[2] = {name.get(), extra};
    // the engine takes every class name given here: no object means no memory
    ZelVariable *object = ZEL_ObjNew(extra ? 2 : 1, argv, nullptr);
    if (!object)
        PyErr_Format(PyExc_MemoryError,
                     "Unable to create a ZEL %s object: the engine ran out of "
                     "memory",
                     className);
    return object;
}

// MemoryError for an engine array of bytes bytes that could not be made:
// its extents are valid (at least one element, at most 8 dimensions), so
// the engine had no memory for it.  Returns NULL.
static ZelVariable *zel_RaiseArrayMemory(int64_t bytes) {
    PyErr_Format(PyExc_MemoryError, "%s: memory ran out (%lld bytes)", kNoExtentsMessage,
                 static_cast<long long>(bytes));
    return nullptr;
}

// The PYTHON wrapper: an engine PYTHON object holding obj's address.  No
// Python reference is taken here; the engine's PYTHON class keeps obj alive.
static ZelVariable *zel_WrapPythonObject(PyObject *obj) {
    ZelTmp address(ZEL_GettmpMEMINT(static_cast<int64_t>(reinterpret_cast<intptr_t>(obj))));
    return zel_NewEngineObject("PYTHON", address.get());
}

// A STRING temporary of length bytes of text; text that holds a NUL is
// refused with ValueError rather than cut short.
static ZelVariable *zel_TextToSTRING(const char *text, Py_ssize_t length) {
    if (!text)
        return nullptr;  // the Python call that gave no text set the error
    if (!zel_TextWithoutNul(text, length))
        return nullptr;
    return ZEL_StrToSTRING(text);
}

// A str as a STRING of its UTF-8 bytes.
static ZelVariable *zel_UnicodeToSTRING(PyObject *obj) {
    PyRef utf8(PyUnicode_AsUTF8String(obj));
    if (!utf8)
        return nullptr;
    return zel_TextToSTRING(PyBytes_AS_STRING(utf8.get()), PyBytes_GET_SIZE(utf8.get()));
}

// An int: INT32 when it fits, else INT64, else (beyond 64 bits) a PYTHON
// object wrapping it.
static ZelVariable *zel_IntToZEL(PyObject *obj) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow)
        return zel_WrapPythonObject(obj);
    if (value == -1 && PyErr_Occurred())
        return nullptr;
    if (value >= INT32_MIN && value <= INT32_MAX)
        return ZEL_GettmpLong(static_cast<int32_t>(value));
    return ZEL_GettmpLong64(static_cast<int64_t>(value));
}

// A complex as COMPLEX128.
static ZelVariable *zel_ComplexToZEL(PyObject *obj) {
    Py_complex value = PyComplex_AsCComplex(obj);
    if (PyErr_Occurred())
        return nullptr;
    ZelVariable *result = zel_MadeTemp(ZEL_Gettmp());
    if (!result)
        return nullptr;
    result->type = ZEL_TYP_COMPLEX128;
    result->value.dcmp.r = value.real;
    result->value.dcmp.i = value.imag;
    return result;
}

// ---- numpy ----

// The engine integer of a numpy integer element by its size and signedness
// (a signed byte keeps its bit pattern in BYTE), so that every C integer
// type that numpy names (int, long, long long) meets the engine integer of
// its width.
static int zel_EngineIntegerType(bool isSigned, npy_intp elsize) {
    switch (elsize) {
    case 1: return ZEL_TYP_BYTE;
    case 2: return isSigned ? ZEL_TYP_INT16 : ZEL_TYP_UINT16;
    case 4: return isSigned ? ZEL_TYP_INT32 : ZEL_TYP_UINT32;
    case 8: return isSigned ? ZEL_TYP_INT64 : ZEL_TYP_UINT64;
    default: return kUnsupported;
    }
}

// The engine type of a numpy element type and size (the type table), or one
// of the NumpyRoute values.
static int zel_EngineTypeForNumpy(int typeNum, npy_intp elsize) {
    switch (typeNum) {
    case NPY_BOOL: return ZEL_TYP_BYTE;
    case NPY_BYTE:
    case NPY_SHORT:
    case NPY_INT:
    case NPY_LONG:
    case NPY_LONGLONG: return zel_EngineIntegerType(true, elsize);
    case NPY_UBYTE:
    case NPY_USHORT:
    case NPY_UINT:
    case NPY_ULONG:
    case NPY_ULONGLONG: return zel_EngineIntegerType(false, elsize);
    case NPY_FLOAT: return ZEL_TYP_FLOAT32;
    case NPY_DOUBLE: return ZEL_TYP_FLOAT64;
    case NPY_CFLOAT: return ZEL_TYP_COMPLEX64;
    case NPY_CDOUBLE: return ZEL_TYP_COMPLEX128;
    case NPY_OBJECT: return kObjectArray;
    case NPY_STRING:
    case NPY_UNICODE: return kStringArray;
    case NPY_VOID: return kRecordArray;
    default: return kUnsupported;
    }
}

// Copies the dtype's "name" into name (kNameSize bytes, "<unknown>" when
// there is none); leaves no Python error behind.
static void zel_NumpyTypeName(PyArray_Descr *descr, char *name) {
    ZEL_StrBase_strbcopy(name, "<unknown>", kNameSize);
    PyRef attr(PyObject_GetAttrString(reinterpret_cast<PyObject *>(descr), "name"));
    PyRef text;
    if (attr) {
        text.reset(PyObject_Bytes(attr.get()));
        if (!text) {
            PyErr_Clear();
            PyRef str(PyObject_Str(attr.get()));
            if (str)
                text.reset(PyUnicode_AsUTF8String(str.get()));
        }
    }
    PyErr_Clear();
    if (text && PyBytes_Size(text.get()) > 0)
        ZEL_StrBase_strbcopy(name, PyBytes_AsString(text.get()), kNameSize);
}

// RuntimeError "Unable to convert Python type: <dtype name>".
static void zel_RaiseUnsupportedNumpyType(PyArray_Descr *descr) {
    char name[kNameSize];
    zel_NumpyTypeName(descr, name);
    zel_RaiseWithDetail(PyExc_RuntimeError, "Unable to convert Python type", name);
}

// Engine dimension count and extents of a numpy array: the shape reversed
// (the engine's first extent varies fastest, numpy's last axis does).  The
// engine keeps at most 8 dimensions, so a deeper array becomes one
// dimension holding all its elements in row-major order, unreported.
static int zel_EngineExtents(PyArrayObject *arr, int64_t *dims) {
    int nd = PyArray_NDIM(arr);
    npy_intp *shape = PyArray_DIMS(arr);
    if (nd > ZEL_MAX_DIMS) {
        dims[0] = static_cast<int64_t>(PyArray_SIZE(arr));
        return 1;
    }
    for (int i = 0; i < nd; ++i)
        dims[i] = static_cast<int64_t>(shape[nd - 1 - i]);
    return nd;
}

// arr itself (a new reference) when it is C-contiguous in the machine's
// byte order, else one row-major copy, whose elements are also swapped into
// the machine's byte order when arr's are not (data read from a big-endian
// file, for example); NULL with numpy's error when the copy fails.
static PyArrayObject *zel_RowMajor(PyArrayObject *arr) {
    if (PyArray_ISBYTESWAPPED(arr)) {
        PyArray_Descr *native = PyArray_DescrNewByteorder(PyArray_DESCR(arr), NPY_NATIVE);
        if (!native)
            return nullptr;
        // FromArray takes the descriptor's reference.
        return reinterpret_cast<PyArrayObject *>(
            PyArray_FromArray(arr, native, NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED));
    }
    if (PyArray_IS_C_CONTIGUOUS(arr)) {
        Py_INCREF(arr);
        return arr;
    }
    return reinterpret_cast<PyArrayObject *>(PyArray_NewCopy(arr, NPY_CORDER));
}

// A numeric numpy array (or the 0-d array of a scalar) as an engine scalar
// or array of engine type, its bytes copied unchanged.
static ZelVariable *zel_NumpyNumericToZEL(PyArrayObject *arr, int type, npy_intp elsize,
                                          bool scalar) {
    if (elsize != ZEL_TypeSizeFunc(type)) {
        PyErr_SetString(PyExc_RuntimeError, "Python type size does not match ZEL type size");
        return nullptr;
    }
    PyArrayObject *ordered = zel_RowMajor(arr);
    if (!ordered)
        return nullptr;
    PyRef owner((PyObject *)ordered);
    ZelVariable *result = nullptr;
    if (scalar) {
        result = zel_MadeTemp(ZEL_Gettmp());
        if (!result)
            return nullptr;
        result->type = (uint8_t)type;
        memcpy(&result->value, PyArray_DATA(ordered), (size_t)elsize);
    } else {
        int64_t dims[ZEL_MAX_DIMS];
        int nd = zel_EngineExtents(ordered, dims);
        // init 0: every byte is written just below, so none is zeroed first.
        char *data = ZEL_MakeTempArray(type, nd, dims, 0, &result);
        if (!data)
            return zel_RaiseArrayMemory(elsize * PyArray_SIZE(ordered));
        zel_CopyArrayBytes(data, static_cast<const char *>(PyArray_DATA(ordered)),
                           (size_t)(elsize * PyArray_SIZE(ordered)));
    }
    if (PyArray_TYPE(ordered) == NPY_BOOL)
        result->flags |= ZEL_V_BOOLEAN;
    return result;
}

// Element i of an object array given as an engine temporary: its HVID is
// moved into slot, and the temporary, no longer holding a reference, is
// released.  -1 with the element's exception when it does not convert.
static int zel_MoveObjectElement(PyObject *element, char *slot) {
    ZelVariable *item = zel_ConvertPythonObjectToZELObject(element);
    if (!item)
        return -1;
    memcpy(slot, &item->value, sizeof(HVID));
    item->value.hvid = 0;
    ZEL_Deltmp(item);
    return 0;
}

// The elements of a C-contiguous numpy object array as an OBJECT_REFERENCE
// temporary: a scalar when n is 0, else an array of n extents.  Each
// element goes through the object conversion.
static ZelVariable *zel_ConvertNPYObjectToZEL(PyObject **elements, int n, const int64_t *dims) {
    ZelVariable *made = nullptr;
    if (n == 0) {
        made = zel_MadeTemp(ZEL_Gettmp());
        if (!made)
            return nullptr;
        made->type = ZEL_TYP_OBJECT_REFERENCE;
    } else if (!ZEL_MakeTempArray(ZEL_TYP_OBJECT_REFERENCE, n, dims, 0, &made)) {
        int64_t count = 1;
        for (int i = 0; i < n; ++i)
            count *= dims[i];
        return zel_RaiseArrayMemory(count * static_cast<int64_t>(sizeof(HVID)));
    }
    ZelTmp result(made);
    int64_t count = 0;
    char *data = nullptr;
    ZEL_VarGetData(result.get(), &count, &data, 0);
    for (int64_t i = 0; i < count; ++i) {
        if (zel_MoveObjectElement(elements[i], data + i * sizeof(HVID)) < 0) {
            // The elements not yet written hold no reference to give back.
            memset(data + i * sizeof(HVID), 0, static_cast<size_t>(count - i) * sizeof(HVID));
            return nullptr;
        }
    }
    return result.release();
}

// Owned references to the elements of an object array, taken before any
// element converts: an element's conversion runs Python code (the "hvid"
// probe), which may resize the array or assign its elements, and another
// thread may do so too once the GIL is let go.  A missing element is None.
class ElementSnapshot {
public:
    explicit ElementSnapshot(PyArrayObject *arr) : count_(PyArray_SIZE(arr)) {
        elements_ = PyMem_New(PyObject *, static_cast<size_t>(count_));
        if (!elements_) {
            PyErr_NoMemory();
            return;
        }
        PyObject **items = static_cast<PyObject **>(PyArray_DATA(arr));
        for (npy_intp i = 0; i < count_; ++i)
            elements_[i] = Py_NewRef(items[i] ? items[i] : Py_None);
    }
    ~ElementSnapshot() {
        if (!elements_)
            return;
        for (npy_intp i = 0; i < count_; ++i)
            Py_DECREF(elements_[i]);
        PyMem_Free(elements_);
    }
    ElementSnapshot(const ElementSnapshot &) = delete;
    ElementSnapshot &operator=(const ElementSnapshot &) = delete;
    // The elements, or NULL with MemoryError set.
    PyObject **data() { return elements_; }

private:
    npy_intp count_;
    PyObject **elements_ = nullptr;
};

// A numpy object array through zel_ConvertNPYObjectToZEL.
static ZelVariable *zel_NumpyObjectsToZEL(PyArrayObject *arr, bool scalar) {
    PyArrayObject *ordered = zel_RowMajor(arr);
    if (!ordered)
        return nullptr;
    PyRef owner(reinterpret_cast<PyObject *>(ordered));
    int64_t dims[ZEL_MAX_DIMS];
    int n = scalar ? 0 : zel_EngineExtents(ordered, dims);
    ElementSnapshot elements(ordered);
    if (!elements.data())
        return nullptr;
    return zel_ConvertNPYObjectToZEL(elements.data(), n, dims);
}

// A numpy bytes or str array as an engine STRING array, built as a LIST of
// its nested list form and made into an array by the LIST's "ToArray".  A 0-d
// array (and so a numpy str_ or bytes_ scalar) has no list form: its one
// item converts to a STRING scalar.
static ZelVariable *zel_NumpyStringsToZEL(PyArrayObject *arr) {
    PyRef items(PyArray_ToList(arr));
    if (!items)
        return nullptr;
    if (!PyList_Check(items.get()))
        return ZEL_ConvertPythonToZEL(items.get());
    ZelTmp list(zel_ConvertPyListToZELList(items.get()));
    if (!list)
        return nullptr;
    ZelVariable *result = nullptr;
    if (zel_CallObjectMethod("ToArray", list->value.hvid, &result, 0, nullptr, nullptr) < 0)
        return nullptr;
    if (!result)
        zel_RaiseWithDetail(PyExc_RuntimeError, "Unable to call ZEL method", "ToArray");
    return result;
}

// The numpy route for an array, or for the 0-d array of a numpy scalar
// (scalar true).  A numeric 0-d array converts as a scalar too.
static ZelVariable *zel_NumpyArrayToZEL(PyArrayObject *arr, bool scalar) {
    PyArray_Descr *descr = PyArray_DESCR(arr);
    npy_intp elsize = PyArray_ITEMSIZE(arr);
    int type = zel_EngineTypeForNumpy(descr->type_num, elsize);
    // The engine has no array without elements: one error for every element
    // type (a LIST of no strings would otherwise become the null value).
    if (type != kUnsupported && type != kRecordArray && PyArray_SIZE(arr) == 0) {
        PyErr_SetString(PyExc_RuntimeError, kNoExtentsMessage);
        return nullptr;
    }
    switch (type) {
    case kUnsupported: zel_RaiseUnsupportedNumpyType(descr); return nullptr;
    case kObjectArray: return zel_NumpyObjectsToZEL(arr, scalar || PyArray_NDIM(arr) == 0);
    case kStringArray: return zel_NumpyStringsToZEL(arr);
    case kRecordArray: return zel_WrapPythonObject(reinterpret_cast<PyObject *>(arr));
    default: return zel_NumpyNumericToZEL(arr, type, elsize, scalar || PyArray_NDIM(arr) == 0);
    }
}

// Writes the numbers of arr into var's block when var holds an array of
// exactly the type, flags and extents that arr's conversion makes: var then
// ends as the conversion and a replacement would leave it, without a new
// block (and the heap and cache traffic of one).  Only for a plain
// variable's array (not associated with a file) and an array of numbers in
// the machine's byte order, row-major, whose buffer is not var's own.
bool zel_WriteArrayInPlace(PyObject *obj, ZelVariable *var) {
    if (!var || !PyArray_CheckExact(obj))
        return false;
    PyArrayObject *arr = reinterpret_cast<PyArrayObject *>(obj);
    const npy_intp elsize = PyArray_ITEMSIZE(arr);
    const int type = zel_EngineTypeForNumpy(PyArray_TYPE(arr), elsize);
    const uint8_t flags = ZEL_V_ARRAY | (PyArray_TYPE(arr) == NPY_BOOL ? ZEL_V_BOOLEAN : 0);
    const ZelArrayDescriptor *desc = var->value.arr;
    if (type < 0 || elsize != ZEL_TypeSizeFunc(type) || var->type != type || var->flags != flags ||
        !desc || !desc->data || PyArray_NDIM(arr) == 0 || PyArray_SIZE(arr) == 0 ||
        PyArray_ISBYTESWAPPED(arr) || !PyArray_IS_C_CONTIGUOUS(arr))
        return false;
    int64_t dims[ZEL_MAX_DIMS];
    const int nd = zel_EngineExtents(arr, dims);
    const npy_intp bytes = PyArray_NBYTES(arr);
    if (desc->dimensionCount != nd || desc->elementLength != elsize || desc->byteLength != bytes)
        return false;
    for (int i = 0; i < nd; ++i)
        if (desc->dimensions[i] != dims[i])
            return false;
    const char *src = static_cast<const char *>(PyArray_DATA(arr));
    if (src < desc->data + bytes && desc->data < src + bytes)
        return false;
    zel_CopyArrayBytes(desc->data, src, static_cast<size_t>(bytes));
    return true;
}

// True when obj, an array of a subclass, is a numpy masked array: its mask
// would be lost, so it is refused with TypeError.  -1 with an import error.
static int zel_RefuseMaskedArray(PyObject *obj) {
    PyRef ma(PyImport_ImportModule("numpy.ma"));
    PyRef masked(ma ? PyObject_GetAttrString(ma.get(), "MaskedArray") : nullptr);
    int isMasked = masked ? PyObject_IsInstance(obj, masked.get()) : -1;
    if (isMasked > 0)
        PyErr_SetString(PyExc_TypeError,
                        "A numpy masked array cannot cross to ZEL: its mask would be lost. Pass "
                        "a.filled(value) to give the masked elements a value, or a.data for the "
                        "data as it is.");
    return isMasked;
}

// A numpy array or numpy scalar; a scalar is first made into a 0-d array,
// released when the conversion ends.  A masked array is refused.
static ZelVariable *zel_NumpyToZEL(PyObject *obj) {
    if (PyArray_Check(obj) && !PyArray_CheckExact(obj) && zel_RefuseMaskedArray(obj) != 0)
        return nullptr;
    if (PyArray_Check(obj))
        return zel_NumpyArrayToZEL(reinterpret_cast<PyArrayObject *>(obj), false);
    PyRef arr(PyArray_FromScalar(obj, nullptr));
    if (!arr)
        return nullptr;
    return zel_NumpyArrayToZEL(reinterpret_cast<PyArrayObject *>(arr.get()), true);
}

// ---- objects ----

// Calls method (no result) on the engine object held by target.
static int zel_CallSetter(const char *method, ZelVariable *target, int argc, ZelVariable **argv) {
    return zel_CallObjectMethod(method, target->value.hvid, nullptr, argc, argv, nullptr);
}

// A list or tuple (or subclass) as a new engine LIST of its converted items,
// in order.
static ZelVariable *zel_ConvertPyListToZELList(PyObject *seq) {
    ZelTmp list(zel_NewEngineObject("LIST", nullptr));
    if (!list)
        return nullptr;
    bool isList = PyList_Check(seq);
    Py_ssize_t size = isList ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject *item = isList ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
        Py_INCREF(item);  // a list may change while its item converts
        ZelTmp value(ZEL_ConvertPythonToZEL(item));
        Py_DECREF(item);
        if (!value)
            return nullptr;
        ZelVariable *argv[1] = {value.get()};
        if (zel_CallSetter("Add", list.get(), 1, argv) < 0)
            return nullptr;
        if (isList)
            size = PyList_GET_SIZE(seq);
    }
    return list.release();
}

// A dict key as an engine temporary; None becomes the STRING "__PyNone__".
static ZelVariable *zel_ConvertDictKey(PyObject *key) {
    ZelVariable *converted = ZEL_ConvertPythonToZEL(key);
    if (converted && (converted->flags & ZEL_V_NULL_VALUE)) {
        ZEL_Deltmp(converted);
        converted = ZEL_StrToSTRING(kNoneKey);
    }
    return converted;
}

// The engine class for a dict: "HASH" for a plain dict or any dict that is
// no OrderedDict, "ORDEREDHASH" for an OrderedDict or subclass; NULL with
// the import error set.
static const char *zel_HashClassName(PyObject *dict) {
    if (Py_IS_TYPE(dict, &PyDict_Type))
        return "HASH";
    PyRef ordered(zel_OrderedDictClass());
    if (!ordered)
        return nullptr;
    int isOrdered = PyObject_IsInstance(dict, ordered.get());
    if (isOrdered < 0)
        return nullptr;
    return isOrdered ? "ORDEREDHASH" : "HASH";
}

// Refuses a dict key that would come back as another key: a tuple
// (TypeError: it crosses as a LIST, which comes back as a list, no dict
// key), and text starting with "__PyNone__" (ValueError: such keys come
// back as None).  0 when the key may cross.
static int zel_CheckDictKey(PyObject *key) {
    if (PyTuple_Check(key)) {
        PyErr_Format(PyExc_TypeError,
                     "The dict key %R cannot cross to ZEL: a tuple becomes a ZEL LIST, which "
                     "comes back as a list, and a list cannot be a dict key.",
                     key);
        return -1;
    }
    const char *text = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_Check(key)) {
        text = PyBytes_AS_STRING(key);
        length = PyBytes_GET_SIZE(key);
    } else if (PyUnicode_Check(key)) {
        text = PyUnicode_AsUTF8AndSize(key, &length);
        if (!text)
            return -1;
    }
    if (text && length >= static_cast<Py_ssize_t>(sizeof kNoneKey - 1) &&
        memcmp(text, kNoneKey, sizeof kNoneKey - 1) == 0) {
        PyErr_Format(PyExc_ValueError,
                     "The dict key %R cannot cross to ZEL: keys starting with '%s' stand for "
                     "the key None.",
                     key, kNoneKey);
        return -1;
    }
    return 0;
}

// The number of entries of the engine hash held by hash, -1 with the
// engine's refusal set.
static int64_t zel_HashCount(ZelVariable *hash) {
    ZelVariable *result = nullptr;
    if (zel_CallObjectMethod("COUNT", hash->value.hvid, &result, 0, nullptr, nullptr) < 0)
        return -1;
    ZelTmp counted(result);
    return ZEL_LongScalar(result);
}

// Stores one dict entry in the engine hash held by hash, which holds
// stored entries already.  Two keys that become one engine key (b'k' and
// 'k', or numbers that the engine takes as equal) would lose a value: the
// second raises ValueError naming it.
static int zel_SetHashEntry(ZelVariable *hash, PyObject *dict, PyObject *key, int64_t stored) {
    PyRef value(PyObject_GetItem(dict, key));
    if (!value) {
        PyErr_SetString(PyExc_RuntimeError, "Unable to retrieve value for key");
        return -1;
    }
    if (zel_CheckDictKey(key) < 0)
        return -1;
    ZelTmp zkey(zel_ConvertDictKey(key));
    if (!zkey)
        return -1;
    ZelTmp zvalue(ZEL_ConvertPythonToZEL(value.get()));
    if (!zvalue)
        return -1;
    ZelVariable *argv[2] = {zkey.get(), zvalue.get()};
    if (zel_CallSetter("Set", hash, 2, argv) < 0)
        return -1;
    int64_t count = zel_HashCount(hash);
    if (count < 0)
        return -1;
    if (count != stored + 1) {
        PyErr_Format(PyExc_ValueError,
                     "The dict key %R becomes the same ZEL key as an earlier key of the dict; "
                     "one of their values would be lost.",
                     key);
        return -1;
    }
    return 0;
}

// The hash builder: a dict (or subclass) as a new engine HASH or
// ORDEREDHASH, its entries in the dict's iteration order.
static ZelVariable *zel_ConvertPyDictToZELHash(PyObject *dict) {
    const char *className = zel_HashClassName(dict);
    if (!className)
        return nullptr;
    ZelTmp hash(zel_NewEngineObject(className, nullptr));
    if (!hash)
        return nullptr;
    PyRef iter(PyObject_GetIter(dict));
    if (!iter)
        return nullptr;
    int64_t stored = 0;
    while (PyRef key{PyIter_Next(iter.get())}) {
        if (zel_SetHashEntry(hash.get(), dict, key.get(), stored++) < 0)
            return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    return hash.release();
}

// An object with an "hvid" attribute: a reference to that engine heap
// object, or (hvid None) the PYTHON wrapper of the object itself.
static ZelVariable *zel_ConvertHvidHolder(PyObject *obj) {
    PyRef hvid(PyObject_GetAttrString(obj, "hvid"));
    if (!hvid)
        return nullptr;
    if (hvid.get() == Py_None)
        return zel_WrapPythonObject(obj);
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(hvid.get(), &overflow);
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "HVID does not fit in 64 bits.");
        return nullptr;
    }
    if (value == -1 && PyErr_Occurred())
        return nullptr;
    return ZEL_GettmpObjRef(
        static_cast<HVID>(static_cast<unsigned long long>(value) & 0xFFFFFFFFu));
}

// 1 when obj has an "hvid" attribute, 0 when it has none (AttributeError),
// -1 with the exception that looking it up raised otherwise (a property
// that fails is reported, not taken as "none").
static int zel_HasHvid(PyObject *obj) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_HasAttrStringWithError(obj, "hvid");
#else
    PyRef hvid(PyObject_GetAttrString(obj, "hvid"));
    if (hvid)
        return 1;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return -1;
    PyErr_Clear();
    return 0;
#endif
}

// The object conversion: hvid holders, lists and tuples, dicts, None, and
// the PYTHON wrapper for everything else.
static ZelVariable *zel_ConvertPythonObjectToZELObject(PyObject *obj) {
    int holdsHvid = zel_HasHvid(obj);
    if (holdsHvid < 0)
        return nullptr;
    if (holdsHvid)
        return zel_ConvertHvidHolder(obj);
    if (PyList_Check(obj) || PyTuple_Check(obj))
        return zel_ConvertPyListToZELList(obj);
    if (PyDict_Check(obj))
        return zel_ConvertPyDictToZELHash(obj);
    if (obj == Py_None) {
        ZelVariable *null = zel_MadeTemp(ZEL_Gettmp());
        if (null)
            null->flags |= ZEL_V_NULL_VALUE;
        return null;
    }
    return zel_WrapPythonObject(obj);
}

// The order of tests of ZEL_ConvertPythonToZEL for a non-null object.
static ZelVariable *zel_ConvertPythonValue(PyObject *obj) {
    if (PyArray_Check(obj) || PyArray_IsScalar(obj, Generic))
        return zel_NumpyToZEL(obj);
    if (PyBytes_Check(obj))
        return zel_TextToSTRING(PyBytes_AS_STRING(obj), PyBytes_GET_SIZE(obj));
    if (PyByteArray_Check(obj))
        return zel_TextToSTRING(PyByteArray_AS_STRING(obj), PyByteArray_GET_SIZE(obj));
    if (PyUnicode_Check(obj))
        return zel_UnicodeToSTRING(obj);
    if (PyBool_Check(obj)) {
        ZelVariable *flag = zel_MadeTemp(ZEL_GettmpByte(obj == Py_True ? 1 : 0));
        if (flag)
            flag->flags |= ZEL_V_BOOLEAN;
        return flag;
    }
    if (PyLong_Check(obj))
        return zel_IntToZEL(obj);
    if (PyFloat_Check(obj)) {
        double value = PyFloat_AsDouble(obj);
        return (value == -1.0 && PyErr_Occurred()) ? nullptr : ZEL_GettmpDouble(value);
    }
    if (PyComplex_Check(obj))
        return zel_ComplexToZEL(obj);
    return zel_ConvertPythonObjectToZELObject(obj);
}

// One Python object as a new engine temporary (see the top of this file).
// Containers nest through here, so a container that holds itself ends in
// RecursionError instead of exhausting the stack.
ZelVariable *ZEL_ConvertPythonToZEL(PyObject *obj) {
    if (!obj) {
        PyErr_SetString(PyExc_RuntimeError, "Undefined python object");
        return nullptr;
    }
    if (Py_EnterRecursiveCall(" while converting a Python value to ZEL"))
        return nullptr;
    ZelVariable *result = zel_ConvertPythonValue(obj);
    Py_LeaveRecursiveCall();
    if (!result && !PyErr_Occurred())
        PyErr_NoMemory();  // an engine constructor that made nothing
    return result;
}

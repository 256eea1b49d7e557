// Engine routine and method calls from Python: callFunction, callMethod and
// their shared body.
//
// Threads.  Python threads call in holding the GIL; it is released around
// the engine call itself (the routine may run Python code or write output
// through the session callbacks, which take the GIL) and while the call
// bracket is opened (another thread may hold the bracket and want the GIL).
// In a hosted session the bracket KOV_CallBegin/KOV_CallEnd encloses the
// conversion of the arguments, the call and the conversion of the result;
// inside an engine process only KOV_CallEnd comes, and the engine's
// notification forwarding is switched on around the call.  A call that the
// engine reports as failed raises ZELError with the engine's message.
#include "bridge_state.h"
#include "conversions.h"
#include "convert_common.h"

#include <cctype>
#include <cstring>

namespace {

// What one call holds between its steps.
struct CallRecords {
    ZelCallArgument *args = NULL;  // positional records, then keyword records
    Py_ssize_t positionalCount = 0;
    Py_ssize_t keywordCount = 0;
};

// The positional arguments must come as a tuple and the keywords, when
// given, as a dict; else TypeError naming what was expected.
bool checkCallShapes(PyObject *positional, PyObject *keywords) {
    if (!PyTuple_Check(positional)) {
        PyErr_Format(PyExc_TypeError, "The arguments must be a tuple, not %s.",
                     Py_TYPE(positional)->tp_name);
        return false;
    }
    if (keywords != NULL && !PyDict_Check(keywords)) {
        PyErr_Format(PyExc_TypeError, "The keyword arguments must be a dict, not %s.",
                     Py_TYPE(keywords)->tp_name);
        return false;
    }
    return true;
}

// The heap identifier in the first item of a method's argument tuple: a
// scalar integer converted by the engine's rules.  False with an exception
// set when it is missing or not such an integer.
bool methodHeapId(PyObject *positional, HVID *id) {
    if (PyTuple_GET_SIZE(positional) < 1) {
        PyErr_SetString(PyExc_Exception, "Missing HVID.");
        return false;
    }
    ZelVariable *tmp = ZEL_ConvertPythonToZEL(PyTuple_GET_ITEM(positional, 0));
    if (tmp == NULL)
        return false;
    bool ok = (tmp->flags & ZEL_V_ARRAY) == 0;
    if (ok) {
        switch (tmp->type) {
        case ZEL_TYP_INT16: *id = static_cast<HVID>(static_cast<int32_t>(tmp->value.i)); break;
        case ZEL_TYP_UINT16: *id = tmp->value.ui; break;
        case ZEL_TYP_INT32:
        case ZEL_TYP_UINT32: *id = tmp->value.ul; break;
        case ZEL_TYP_INT64:
        case ZEL_TYP_UINT64: *id = static_cast<HVID>(tmp->value.ul64 & 0xFFFFFFFFu); break;
        default: ok = false; break;
        }
    }
    if (!ok)
        PyErr_SetString(PyExc_Exception, "HVID must be a scalar integer.");
    ZEL_Deltmp(tmp);
    return ok;
}

// A NUL-terminated upper-case copy of a keyword name (PyMem), or NULL with
// an exception set.  Keys are str (taken as UTF-8) or bytes, holding no NUL
// (the engine's name would end there).
char *upperKeywordCopy(PyObject *key) {
    PyObject *encoded = NULL;
    const char *text = NULL;
    Py_ssize_t length = 0;
    char *copy = NULL;
    if (PyUnicode_Check(key)) {
        encoded = PyUnicode_AsUTF8String(key);
        if (encoded == NULL)
            return NULL;
        text = PyBytes_AS_STRING(encoded);
        length = PyBytes_GET_SIZE(encoded);
    } else if (PyBytes_Check(key)) {
        text = PyBytes_AS_STRING(key);
        length = PyBytes_GET_SIZE(key);
    } else {
        PyErr_SetString(PyExc_TypeError, "Keyword names must be str or bytes.");
        return NULL;
    }
    if (zel_TextWithoutNul(text, length)) {
        copy = static_cast<char *>(PyMem_Malloc(static_cast<size_t>(length) + 1));
        if (copy == NULL)
            PyErr_NoMemory();
    }
    if (copy != NULL) {
        for (Py_ssize_t i = 0; i < length; ++i)
            copy[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
        copy[length] = '\0';
    }
    Py_XDECREF(encoded);
    return copy;
}

// Fills the positional records from items first.. of the tuple.  A failed
// conversion leaves its error pending and a NULL value; nothing is converted
// once an error is pending, so the first error is the one raised.
void buildPositionalRecords(CallRecords *call, PyObject *positional, Py_ssize_t first) {
    for (Py_ssize_t i = 0; i < call->positionalCount && !PyErr_Occurred(); ++i) {
        ZelVariable *value = ZEL_ConvertPythonToZEL(PyTuple_GET_ITEM(positional, first + i));
        call->args[i] = KOV_CreateArg(NULL, value);
    }
}

// Fills the keyword records from the (key, value) pairs of the keyword
// dict, taken before any argument converted (a conversion runs Python
// code, which may change or clear the dict), names upper-cased.  Stops at
// the first key or value that fails (its error pending), and does nothing
// when an error is pending already.
void buildKeywordRecords(CallRecords *call, PyObject *items) {
    for (Py_ssize_t i = 0; i < call->keywordCount && !PyErr_Occurred(); ++i) {
        PyObject *pair = PyList_GET_ITEM(items, i);
        char *name = upperKeywordCopy(PyTuple_GET_ITEM(pair, 0));
        if (name == NULL)
            break;
        ZelVariable *value = ZEL_ConvertPythonToZEL(PyTuple_GET_ITEM(pair, 1));
        call->args[call->positionalCount + i] = KOV_CreateArg(name, value);
    }
}

// Frees the keyword-name copies and the record array.
void freeRecords(CallRecords *call) {
    if (call->args == NULL)
        return;
    for (Py_ssize_t i = call->positionalCount; i < call->positionalCount + call->keywordCount; ++i)
        PyMem_Free(call->args[i].keyword);
    PyMem_Free(call->args);
    call->args = NULL;
}

// Makes the engine call, GIL released; skipped when an error is pending.
// A failure that the engine reports leaves ZELError pending (a Python error
// raised by Python code that the routine ran is kept instead).
ZelVariable *invoke(bool method, HVID object, const char *name, CallRecords *call) {
    ZelVariable *result = NULL;
    if (PyErr_Occurred())
        return NULL;
    int argc = static_cast<int>(call->positionalCount + call->keywordCount);
    ClientId id = ZELProcessID.load();
    int status = 0;
    PyThreadState *save = PyEval_SaveThread();
    if (method)
        status = KOV_CallMethod(id, object, name, argc, call->args, &result);
    else
        status = KOV_CallRoutine(id, name, argc, call->args, &result);
    PyEval_RestoreThread(save);
    if (status != 0 && !PyErr_Occurred())
        raiseEngineFailure(method ? "The ZEL method call failed." : "The ZEL routine call failed.");
    return status != 0 ? NULL : result;
}

// The call's Python result: the converted return value when it is defined,
// else the pending error, else None.
PyObject *callResult(ZelVariable *result) {
    if (result != NULL &&
        (result->type != ZEL_TYP_UNDEFINED || (result->flags & ZEL_V_NULL_VALUE) != 0))
        return ZEL_ConvertZELToPython(result);
    if (PyErr_Occurred())
        return NULL;
    Py_RETURN_NONE;
}

// Shared body of callFunction (method 0) and callMethod (method 1):
// (name, args[, kwargs]) with args a tuple (for a method, its first item is
// the object's heap identifier) and kwargs a dict of keyword arguments.
PyObject *callZELRoutineInternal(PyObject *args, int method) {
    CommonFrame frame;
    if (!frame.ok())
        return NULL;
    Py_ssize_t size = PyTuple_Size(args);
    if (size != 2 && size != 3) {
        PyErr_Clear();
        PyErr_SetString(PyExc_Exception, "Incorrect number of arguments.");
        return NULL;
    }
    const char *name = NULL;
    PyObject *positional = NULL;
    PyObject *keywords = NULL;
    if (!PyArg_ParseTuple(args, size == 3 ? "sOO" : "sO", &name, &positional, &keywords)) {
        frameParseFailed();
        return NULL;
    }

    if (!checkCallShapes(positional, keywords))
        return NULL;

    CallRecords call;
    HVID object = 0;
    Py_ssize_t first = 0;
    if (method) {
        if (!methodHeapId(positional, &object))
            return NULL;
        first = 1;  // the method's own arguments follow the heap identifier
    }
    call.positionalCount = PyTuple_GET_SIZE(positional) - first;
    PyRef keywordItems(keywords != NULL ? PyDict_Items(keywords) : NULL);
    if (keywords != NULL && !keywordItems)
        return NULL;
    call.keywordCount = keywordItems ? PyList_GET_SIZE(keywordItems.get()) : 0;
    Py_ssize_t total = call.positionalCount + call.keywordCount;
    if (total > 0) {
        call.args = static_cast<ZelCallArgument *>(
            PyMem_Calloc(static_cast<size_t>(total), sizeof(ZelCallArgument)));
        if (call.args == NULL)
            return PyErr_NoMemory();
    }

    ClientId id = ZELProcessID.load();
    zelCallBegin();
    buildPositionalRecords(&call, positional, first);
    if (call.keywordCount > 0)
        buildKeywordRecords(&call, keywordItems.get());
    if (ZELwithinZEL)
        KOV_SetZELNotify(1);
    ZelVariable *result = invoke(method != 0, object, name, &call);
    freeRecords(&call);
    PyObject *value = callResult(result);
    KOV_CallEnd(id);
    if (ZELwithinZEL)
        KOV_SetZELNotify(0);
    return value;
}

}  // namespace

// callFunction(name, args[, kwargs]): calls an engine function or procedure.
PyObject *callZELFunction(PyObject *, PyObject *args) {
    return callZELRoutineInternal(args, 0);
}

// callMethod(name, (hvid, ...)[, kwargs]): calls a method of a heap object.
PyObject *callZELMethod(PyObject *, PyObject *args) {
    return callZELRoutineInternal(args, 1);
}

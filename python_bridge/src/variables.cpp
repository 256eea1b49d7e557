// Engine variables by name (get, has, set), heap reference counts, and the
// engine side's hook that drops a heap reference.
//
// Threads.  The module functions run on Python threads holding the GIL and
// wait for the session's data lock with the GIL released (zelDataLock): a
// thread that holds the lock may be waiting for the GIL.  In a hosted
// session every engine access, the conversion of the value included, runs
// under the data lock, so a command on another thread cannot free a
// variable while it is read or half replaced.  Within an engine process
// the same holds: another thread's command may run beside the engine's
// thread there too.
// ZEL_PythonFreeZELArrayCB may be called on any thread and takes no lock.
#include "bridge_state.h"
#include "conversions.h"

#include <cstdio>

namespace {

const int kLevelMain = 0;
const int kLevelCaller = -2;

// Scope of every named look-up: the main level, or the running routine's
// caller when Python runs inside the engine.
int lookupLevel() {
    return ZELwithinZEL ? kLevelCaller : kLevelMain;
}

// A variable is defined when it has a type or is the engine's null value.
bool isDefined(const ZelVariable *var) {
    return var->type != ZEL_TYP_UNDEFINED || (var->flags & ZEL_V_NULL_VALUE) != 0;
}

// Clears a fetched variable's TEMPORARY flag for the conversion; true when
// it was set (the caller then gives the temporary back).
bool takeTemporaryFlag(ZelVariable *var) {
    if (var == NULL || (var->flags & ZEL_V_TEMPORARY) == 0)
        return false;
    var->flags &= ~ZEL_V_TEMPORARY;
    return true;
}

// Gives back a temporary whose flag takeTemporaryFlag cleared.
void releaseTemporary(ZelVariable *var) {
    var->flags |= ZEL_V_TEMPORARY;
    ZEL_Deltmp(var);
}

// The system variable of that name, or NULL.  *wasTemporary tells whether
// the value is a temporary to give back.
ZelVariable *fetchSystemVariable(const char *name, bool *wasTemporary) {
    ZelVariable *var = NULL;
    ZelSysvarHandle handle = ZEL_SysvarLookup(ZEL_IdentHash(name, 0, 1, 2, 0));
    if (handle != NULL)
        var = ZEL_SysvarGet(handle);
    *wasTemporary = takeTemporaryFlag(var);
    return var;
}

// True when a system variable of that name exists.
bool systemVariableExists(const char *name) {
    return ZEL_SysvarLookup(ZEL_IdentHash(name, 0, 1, 2, 0)) != NULL;
}

// Shared body of the two heap functions: one reference more (increment 1)
// or fewer (0) for the heap variable named by the low 32 bits of the
// argument.
PyObject *heapRefCount(PyObject *args, int increment) {
    CommonFrame frame;
    long value = 0;
    if (!frame.ok() || !frameParseArgs(args, 1, "l", &value))
        return NULL;
    HVID id = static_cast<HVID>(static_cast<unsigned long>(value) & 0xFFFFFFFFul);
    zelDataLock();
    if (increment == 1)
        ZEL_HeapIncrRefCount(&id, 1);
    else
        ZEL_HeapDecrRefCount(&id, 1);
    zelDataUnlock();
    Py_RETURN_NONE;
}

}  // namespace

// getVariable(name): the named variable's value, else the system
// variable's, converted to Python.
PyObject *getZELVariable(PyObject *, PyObject *args) {
    CommonFrame frame;
    const char *name = NULL;
    if (!frame.ok() || !frameParseArgs(args, 1, "s", &name))
        return NULL;
    zelDataLock();
    ZelVariable *var = ZEL_FindNamedVariableLevel(name, 0, lookupLevel());
    bool wasTemporary = takeTemporaryFlag(var);
    if (var == NULL)
        var = fetchSystemVariable(name, &wasTemporary);

    PyObject *result = NULL;
    if (var == NULL || !isDefined(var))
        PyErr_SetString(PyExc_Exception, "ZEL variable does not exist.");
    else
        result = ZEL_ConvertZELToPython(var);
    if (wasTemporary)
        releaseTemporary(var);
    zelDataUnlock();
    return result;
}

// hasVariable(name): True when a defined named variable or a system
// variable of that name exists.
PyObject *hasZELVariable(PyObject *, PyObject *args) {
    CommonFrame frame;
    const char *name = NULL;
    if (!frame.ok() || !frameParseArgs(args, 1, "s", &name))
        return NULL;
    zelDataLock();
    ZelVariable *var = ZEL_FindNamedVariableLevel(name, 0, lookupLevel());
    bool found = (var != NULL && isDefined(var)) || systemVariableExists(name);
    zelDataUnlock();
    return PyBool_FromLong(found);
}

// setVariable(name, value): the named variable, made when missing, takes
// the converted value.  The value is converted first: when it does not
// convert, the conversion's error is raised and the variable is left as it
// was (not made when missing).
PyObject *setZELVariable(PyObject *, PyObject *args) {
    CommonFrame frame;
    const char *name = NULL;
    PyObject *value = NULL;
    if (!frame.ok() || !frameParseArgs(args, 2, "sO", &name, &value))
        return NULL;
    zelDataLock();
    // The numbers of a numpy array go straight into the variable's block
    // when it holds an array of their very type and extents.
    if (PyArray_Check(value) &&
        zel_WriteArrayInPlace(value, ZEL_FindNamedVariableLevel(name, 0, lookupLevel()))) {
        zelDataUnlock();
        Py_RETURN_NONE;
    }
    ZelVariable *converted = ZEL_ConvertPythonToZEL(value);
    if (converted != NULL) {
        ZelVariable *var = ZEL_FindNamedVariableLevel(name, 1, lookupLevel());
        if (var == NULL) {
            PyErr_SetString(PyExc_Exception, "Invalid ZEL variable name.");
            ZEL_Deltmp(converted);
        } else {
            ZEL_Delvar(var);
            ZEL_VarCopy(converted, var);
        }
    }
    zelDataUnlock();
    if (PyErr_Occurred())
        return NULL;
    Py_RETURN_NONE;
}

// heapIncrRefCount(hvid): one reference more.
PyObject *heapIncrRefCount(PyObject *, PyObject *args) {
    return heapRefCount(args, 1);
}

// heapDecrRefCount(hvid): one reference fewer; the engine frees the heap
// variable at 0.
PyObject *heapDecrRefCount(PyObject *, PyObject *args) {
    return heapRefCount(args, 0);
}

// For the engine side: drops one reference of a heap variable that Python
// held, when it still exists.  No state, no lock, no GIL.
extern "C" ZEL_EXPORT void ZEL_PythonFreeZELArrayCB(void *, HVID id) {
    ZelHeapRecord *record = ZEL_HeapVarHashFind(id);
    if (record != NULL)
        ZEL_HeapDecrRefCount(&record->heapId, 1);
}

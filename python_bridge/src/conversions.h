// Value conversions between Python/numpy and engine variables.  Both run with
// the GIL held and need numpy bound (initialize).
#pragma once

#include "numpy_api.h"
#include <zel/zel_core.h>

// A new engine temporary owned by the caller, or NULL with a Python
// exception set.  obj is borrowed and may be NULL.
ZelVariable *ZEL_ConvertPythonToZEL(PyObject *obj);

// True when obj, a numpy array, was written into the block of var, an
// array of the very type, flags and extents that obj converts to (nothing
// is changed otherwise, and no exception is set).  The caller holds the
// engine's data lock.
bool zel_WriteArrayInPlace(PyObject *obj, ZelVariable *var);

// A new Python reference, or NULL with a Python exception set.  var is only
// read; the caller keeps it.
PyObject *ZEL_ConvertZELToPython(ZelVariable *var);

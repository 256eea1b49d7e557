// Value conversions between Python/numpy and engine variables.  Both run with
// the GIL held and need numpy bound (initialize).
#pragma once

#include "numpy_api.h"
#include <zel/zel_core.h>

// A new engine temporary owned by the caller, or NULL with a Python
// exception set.  obj is borrowed and may be NULL.
ZelVariable *ZEL_ConvertPythonToZEL(PyObject *obj);

// A new Python reference, or NULL with a Python exception set.  var is only
// read; the caller keeps it.
PyObject *ZEL_ConvertZELToPython(ZelVariable *var);

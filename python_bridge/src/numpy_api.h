// numpy's C interface for every file of the module.  The function table is
// bound at run time by initialize() (the one file that defines
// ZEL_NUMPY_BINDING_FILE owns the table); the module is compiled at the
// NumPy 1.22 API level so one binary serves numpy 1.22 and later and 2.x.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL PyArray_API
#ifndef ZEL_NUMPY_BINDING_FILE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

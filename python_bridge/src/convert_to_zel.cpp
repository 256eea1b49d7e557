// Placeholder until the Python-to-engine conversion lands.
#include "conversions.h"

ZelVariable *ZEL_ConvertPythonToZEL(PyObject *) {
    PyErr_SetString(PyExc_RuntimeError, "Conversion to ZEL is not available yet");
    return NULL;
}

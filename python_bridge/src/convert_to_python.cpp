// Placeholder until the engine-to-Python conversion lands.
#include "conversions.h"

PyObject *ZEL_ConvertZELToPython(ZelVariable *) {
    PyErr_SetString(PyExc_RuntimeError, "Conversion from ZEL is not available yet");
    return NULL;
}

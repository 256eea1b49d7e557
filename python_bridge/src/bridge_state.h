// Session state of pythonzel313 shared by the module functions, and the
// common frame that every module function but initialize and cleanup runs in.
//
// The three state words are exported for the engine side of the process as
// signed 32-bit integers.  ZELstate and ZELProcessID are also read by the
// engine's thread (the session callbacks), so they are atomics of the same
// size and layout; ZELwithinZEL is only touched with the GIL held.
#pragma once

#include "numpy_api.h"

#include <zel/zel_kov.h>

#include <atomic>
#include <cstdint>

enum ZelBridgeState : int32_t {
    ZELSTATE_NOT_STARTED = 0,
    ZELSTATE_READY = 2,
    ZELSTATE_BUSY = 3,
    ZELSTATE_EXITED = 4
};

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "state words stay 32-bit integers");
static_assert(std::atomic<int32_t>::is_always_lock_free, "state words need no hidden lock");

extern "C" {
ZEL_EXPORT extern std::atomic<int32_t> ZELstate;
ZEL_EXPORT extern std::atomic<int32_t> ZELProcessID;
ZEL_EXPORT extern int32_t ZELwithinZEL;
}

// True once initialize has bound numpy's C interface.
bool zelNumpyBound();

// The frame of a module function.  Constructing it refuses an exited or
// unusable session (exception set, ok() false) or marks the session busy;
// destroying it marks the session ready again unless the engine reported
// its exit meanwhile.
class CommonFrame {
public:
    CommonFrame();
    ~CommonFrame();
    CommonFrame(const CommonFrame &) = delete;
    CommonFrame &operator=(const CommonFrame &) = delete;

    // True when the function may go on.
    bool ok() const { return entered_; }

private:
    bool entered_ = false;
};

// Frame steps 3 and 4: exactly count arguments, parsed with format into the
// addresses that follow.  False with the frame's message set otherwise.
bool frameParseArgs(PyObject *args, Py_ssize_t count, const char *format, ...);

// Replaces the argument parser's error by "Unable to parse arguments.".
void frameParseFailed();

// Module functions defined beside the module's own (calls.cpp, variables.cpp).
PyObject *callZELFunction(PyObject *self, PyObject *args);
PyObject *callZELMethod(PyObject *self, PyObject *args);
PyObject *getZELVariable(PyObject *self, PyObject *args);
PyObject *hasZELVariable(PyObject *self, PyObject *args);
PyObject *setZELVariable(PyObject *self, PyObject *args);
PyObject *heapIncrRefCount(PyObject *self, PyObject *args);
PyObject *heapDecrRefCount(PyObject *self, PyObject *args);

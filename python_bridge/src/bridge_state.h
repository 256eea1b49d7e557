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

// The frame's argument checks: the tuple must hold exactly count arguments
// (else "Incorrect number of arguments."), which are then parsed with format
// into the addresses that follow (else "Unable to parse arguments.").  False
// with that message set otherwise.
bool frameParseArgs(PyObject *args, Py_ssize_t count, const char *format, ...);

// Replaces the argument parser's error by "Unable to parse arguments.".
void frameParseFailed();

// pythonzel313.ZELError, the exception of a command, routine or method call
// that the engine reports as failed; derived from Exception.  Made with the
// module.
extern PyObject *ZELError;

// Raises ZELError with the engine's message for the failure that the calling
// thread's last command or call reported, or with fallback when the engine
// gave no text.  Returns NULL.
PyObject *raiseEngineFailure(const char *fallback);

// The session's data lock (both modes) and the opening of a call bracket
// (hosted mode; nothing in within-engine mode).  Both may wait for another
// thread that is inside the engine and wants the GIL, so the wait happens
// with the GIL released.
void zelDataLock();
void zelDataUnlock();
void zelCallBegin();

// Module functions defined beside the module's own (calls.cpp, variables.cpp).
PyObject *callZELFunction(PyObject *self, PyObject *args);
PyObject *callZELMethod(PyObject *self, PyObject *args);
PyObject *getZELVariable(PyObject *self, PyObject *args);
PyObject *hasZELVariable(PyObject *self, PyObject *args);
PyObject *setZELVariable(PyObject *self, PyObject *args);
PyObject *heapIncrRefCount(PyObject *self, PyObject *args);
PyObject *heapDecrRefCount(PyObject *self, PyObject *args);

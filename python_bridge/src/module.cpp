// pythonzel313: the module definition, the engine session that it starts or
// joins, the session callbacks and the binding of numpy's C interface.
//
// Threads.  Python threads call the module functions holding the GIL; they
// release it around every engine call that may wait for another thread
// (executing a command, starting and stopping the session, routine and
// method calls, taking the session's data lock or opening a call bracket).
// A thread inside the engine may itself wait for the GIL (output callbacks,
// Python objects used by engine code), so waiting for the engine with the
// GIL held could freeze both.  The engine's thread calls the session
// callbacks: the ready and exit-done callbacks only store a state number,
// the output and modal-message callbacks take the GIL before they write to
// sys.stdout.
// ZELstate is the only word both sides write; every store is atomic, and the
// frame's final store is a compare-and-swap from busy to ready, so an exit
// reported while a function runs is kept.
#define ZEL_NUMPY_BINDING_FILE
#include "bridge_state.h"

#include <condition_variable>
#include <cstdarg>
#include <mutex>

#include <unistd.h>

PyObject *ZELError = NULL;

extern "C" {
ZEL_EXPORT std::atomic<int32_t> ZELstate{ZELSTATE_NOT_STARTED};
ZEL_EXPORT std::atomic<int32_t> ZELProcessID{-1};
ZEL_EXPORT int32_t ZELwithinZEL = 0;
}

namespace {

// Set once numpy's table is bound and checked; conversions need it.
bool gNumpyBound = false;

const int kToutLineEnd = 0x04;
const useconds_t kReadyPollMicros = 100000;

// A start of the session in progress: initialize calls of other threads
// wait for it and return as it did.  The flag is guarded by the mutex; the
// outcome (NULL, or the exception of a failed start) by the GIL.
std::mutex gStartMutex;
std::condition_variable gStartDone;
bool gStarting = false;
PyObject *gStartFailure = NULL;

}  // namespace

bool zelNumpyBound() {
    return gNumpyBound;
}

// ---- common frame ----

// Refuses an exited session, then a session that cannot serve calls yet (or
// any more): no client id, or numpy not bound.  Otherwise marks it busy.
CommonFrame::CommonFrame() {
    if (ZELstate.load() == ZELSTATE_EXITED) {
        PyErr_SetString(PyExc_Exception, "ZEL has exited.");
        return;
    }
    if (ZELProcessID.load() == -1 || !gNumpyBound) {
        PyErr_SetString(PyExc_Exception, "ZEL is not initialized.");
        return;
    }
    ZELstate.store(ZELSTATE_BUSY);
    entered_ = true;
}

// Back to ready, unless the engine has reported exit in the meantime.
CommonFrame::~CommonFrame() {
    if (!entered_)
        return;
    int32_t busy = ZELSTATE_BUSY;
    ZELstate.compare_exchange_strong(busy, ZELSTATE_READY);
}

// True when args is a tuple of exactly count items; else sets
// "Incorrect number of arguments.".
static bool frameCheckCount(PyObject *args, Py_ssize_t count) {
    if (PyTuple_Size(args) == count)
        return true;
    PyErr_Clear();
    PyErr_SetString(PyExc_Exception, "Incorrect number of arguments.");
    return false;
}

bool frameParseArgs(PyObject *args, Py_ssize_t count, const char *format, ...) {
    if (!frameCheckCount(args, count))
        return false;
    va_list values;
    va_start(values, format);
    int parsed = PyArg_VaParse(args, format, values);
    va_end(values);
    if (!parsed)
        frameParseFailed();
    return parsed != 0;
}

void frameParseFailed() {
    PyErr_Clear();
    PyErr_SetString(PyExc_Exception, "Unable to parse arguments.");
}

// ---- engine failures and waits ----

// An engine's libzel_kov that has no KOV_GetErrorText still links and runs:
// its failures then raise with the fallback text.
#pragma weak KOV_GetErrorText

PyObject *raiseEngineFailure(const char *fallback) {
    const char *text = KOV_GetErrorText != NULL ? KOV_GetErrorText() : NULL;
    PyErr_SetString(ZELError, (text != NULL && text[0] != '\0') ? text : fallback);
    return NULL;
}

// Takes the data lock at once when it is free, else waits for it with the
// GIL released.  Also within an engine process: there another thread's
// command may run beside the engine's thread (the lock is recursive, so the
// engine's own thread, inside a command, takes it again at once).
void zelDataLock() {
    ClientId id = ZELProcessID.load();
    if (KOV_AtomicLock(id, 0) == 0)
        return;
    PyThreadState *save = PyEval_SaveThread();
    KOV_AtomicLock(id, 1);
    PyEval_RestoreThread(save);
}

void zelDataUnlock() {
    KOV_AtomicUnlock(ZELProcessID.load());
}

void zelCallBegin() {
    if (ZELwithinZEL)
        return;
    ClientId id = ZELProcessID.load();
    PyThreadState *save = PyEval_SaveThread();
    KOV_CallBegin(id);
    PyEval_RestoreThread(save);
}

// ---- session callbacks (engine's thread) ----

// Writes one formatted text to sys.stdout, taking the GIL for it.
static void writeToPythonStdout(const char *format, const char *text) {
    PyGILState_STATE gil = PyGILState_Ensure();
    PySys_FormatStdout(format, text);
    PyGILState_Release(gil);
}

// The session's interpreter is ready.
static void PyZEL_HandleServerReady(ClientId) {
    ZELstate.store(ZELSTATE_READY);
}

// The session's interpreter has exited; every later call is refused.
static void PyZEL_HandleExitDone(ClientId, int) {
    ZELstate.store(ZELSTATE_EXITED);
}

// A modal message of our session: its text as one line on sys.stdout.
static void PyZEL_ModalMsgFunc(ClientId id, const char *, const char *text, int, int) {
    if (id != ZELProcessID.load())
        return;
    writeToPythonStdout("%s\n", text != NULL ? text : "");
}

// Text output of our session.  Bit 0x04 asks for a line end after the text;
// the text is written up to its NUL, the length only decides whether
// anything is written.
static void PyZEL_ToutFunc(ClientId id, int flags, const char *text, int length) {
    if (id != ZELProcessID.load())
        return;
    bool lineEnd = (flags & kToutLineEnd) != 0;
    if (length == 0 && !lineEnd)
        return;
    if (lineEnd) {
        writeToPythonStdout("%s\n", (text != NULL && length != 0) ? text : "");
        return;
    }
    if (text == NULL)
        return;
    writeToPythonStdout("%s", text);
}

// Registration callback of KOV_Create: the session's four callbacks.
static void registerCallbacks(ClientId id) {
    KOV_RegServerReady(id, PyZEL_HandleServerReady);
    KOV_RegExitDone(id, PyZEL_HandleExitDone);
    KOV_RegModalMsg(id, PyZEL_ModalMsgFunc);
    KOV_ToutPush(id, PyZEL_ToutFunc);
}

// ---- session start-up ----

// Binds numpy's C table through its capsule with numpy's own checks.
// False with ImportError set (numpy's reason printed first) on failure.
static bool bindNumpy() {
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy._core.multiarray failed to import");
        return false;
    }
    gNumpyBound = true;
    return true;
}

// Hosted mode: creates the session with "-compile", starts its interpreter
// and waits, GIL released, until it is ready or has exited.  False with an
// exception set when the engine gives no session.
static bool startHostedSession() {
    int argc = 0;
    char **argv = NULL;
    bool started = false;
    if (KOV_AddArg(&argc, &argv, "%s", "-compile") != 0) {
        PyErr_SetString(PyExc_MemoryError, "Unable to start a ZEL session: no memory for its "
                                           "arguments.");
        return false;
    }
    ClientId id = KOV_Create(registerCallbacks, argc, argv);
    if (id < 0) {
        PyErr_SetString(PyExc_Exception, "Unable to start a ZEL session.");
    } else {
        ZELProcessID.store(id);
        PyThreadState *save = PyEval_SaveThread();
        KOV_StartThreaded(id);
        while (ZELstate.load() == ZELSTATE_NOT_STARTED)
            usleep(kReadyPollMicros);
        PyEval_RestoreThread(save);
        started = true;
    }
    KOV_FreeArgs(argc, argv);
    return started;
}

// Starts or joins the engine session, then binds numpy.  False with an
// exception set on failure.
static bool startOrJoinSession() {
    ClientId host = KOV_GetClientID();
    if (host >= 0) {
        // Within an engine process: use that engine directly.
        ZELProcessID.store(host);
        ZELstate.store(ZELSTATE_READY);
        ZELwithinZEL = 1;
    } else if (!startHostedSession()) {
        return false;
    }
    return ZELstate.load() != ZELSTATE_READY || bindNumpy();
}

// Marks the start as running (true), or finds another thread's start
// running and waits for it with the GIL released (false).
static bool claimStart() {
    {
        std::lock_guard<std::mutex> held(gStartMutex);
        if (!gStarting) {
            gStarting = true;
            return true;
        }
    }
    PyThreadState *save = PyEval_SaveThread();
    {
        std::unique_lock<std::mutex> held(gStartMutex);
        gStartDone.wait(held, [] { return !gStarting; });
    }
    PyEval_RestoreThread(save);
    return false;
}

// A new reference to the pending exception, which stays pending.
static PyObject *pendingExceptionCopy() {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *exc = PyErr_GetRaisedException();
    PyErr_SetRaisedException(Py_NewRef(exc));
    return exc;
#else
    PyObject *type = NULL, *value = NULL, *traceback = NULL;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject *exc = Py_XNewRef(value);
    PyErr_Restore(type, value, traceback);
    return exc;
#endif
}

// Ends the start: keeps its outcome for the threads that waited, and wakes
// them.
static void finishStart(bool ok) {
    Py_CLEAR(gStartFailure);
    if (!ok)
        gStartFailure = pendingExceptionCopy();
    std::lock_guard<std::mutex> held(gStartMutex);
    gStarting = false;
    gStartDone.notify_all();
}

// The outcome of the start another thread made: None, or a new exception
// of the same class and arguments as the one that it raised.
static PyObject *startOutcome() {
    if (gStartFailure == NULL)
        Py_RETURN_NONE;
    PyObject *args = PyObject_GetAttrString(gStartFailure, "args");
    if (args == NULL)
        return NULL;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(gStartFailure)), args);
    Py_DECREF(args);
    return NULL;
}

// initialize(): starts or joins the engine session once per process, then
// binds numpy.  Arguments are ignored.  A call made while another thread
// starts the session waits for that start and returns as it does.
static PyObject *initialize(PyObject *, PyObject *) {
    if (!claimStart())
        return startOutcome();
    bool ok = true;
    int32_t state = ZELstate.load();
    if (state == ZELSTATE_EXITED) {
        PyErr_SetString(PyExc_Exception, "ZEL has exited.");
        ok = false;
    } else if (state == ZELSTATE_NOT_STARTED && ZELProcessID.load() == -1) {
        ok = startOrJoinSession();
    }
    finishStart(ok);
    if (!ok)
        return NULL;
    Py_RETURN_NONE;
}

// cleanup(): stops the client id in use, also a joined engine's.  Runs no
// frame: it works in every state and leaves ZELstate alone.
static PyObject *cleanup(PyObject *, PyObject *) {
    ClientId id = ZELProcessID.load();
    if (id != -1) {
        PyThreadState *save = PyEval_SaveThread();
        KOV_Stop(id);
        PyEval_RestoreThread(save);
        ZELProcessID.store(-1);
    }
    Py_RETURN_NONE;
}

// execute(command, silent=0): runs one command line; it has run when the
// engine call returns.  Silent runs keep the line out of the history.  A
// command that fails raises ZELError with the engine's message.
static PyObject *execute(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *keywords[] = {"command", "silent", NULL};
    CommonFrame frame;
    if (!frame.ok())
        return NULL;
    const char *command = NULL;
    int silent = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|i", const_cast<char **>(keywords), &command,
                                     &silent)) {
        frameParseFailed();
        return NULL;
    }
    int flags = silent != 0 ? KOV_EXEC_SILENT : 0;
    ClientId id = ZELProcessID.load();
    PyThreadState *save = PyEval_SaveThread();
    int status = KOV_ExecuteString(id, command, flags);
    PyEval_RestoreThread(save);
    if (PyErr_Occurred())
        return NULL;
    if (status == 1)
        return raiseEngineFailure("The ZEL command failed.");
    if (status != 0)
        return raiseEngineFailure("ZEL did not run the command.");
    Py_RETURN_NONE;
}

// ---- module definition ----

static PyMethodDef PythonZELMethods[] = {
    {"execute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(execute)),
     METH_VARARGS | METH_KEYWORDS, "Execute a command using the ZEL interpreter."},
    {"initialize", initialize, METH_VARARGS, "Initialize the ZEL process."},
    {"cleanup", cleanup, METH_VARARGS, "Cleanup the ZEL process."},
    {"callFunction", callZELFunction, METH_VARARGS, "Call an ZEL function."},
    {"callMethod", callZELMethod, METH_VARARGS, "Call an ZEL method."},
    {"getVariable", getZELVariable, METH_VARARGS, "Retrieve a variable from ZEL."},
    {"hasVariable", hasZELVariable, METH_VARARGS, "Test if an ZEL variable exists."},
    {"setVariable", setZELVariable, METH_VARARGS, "Set a variable in ZEL."},
    {"heapIncrRefCount", heapIncrRefCount, METH_VARARGS,
     "Increment the ref count of an ZEL heap var."},
    {"heapDecrRefCount", heapDecrRefCount, METH_VARARGS,
     "Decrement the ref count of an ZEL heap var."},
    {NULL, NULL, 0, NULL}};

static struct PyModuleDef pythonzel313Module = {PyModuleDef_HEAD_INIT,
                                                "pythonzel313",
                                                "Bridge from Python to ZEL.",
                                                -1,
                                                PythonZELMethods,
                                                NULL,
                                                NULL,
                                                NULL,
                                                NULL};

// The module's entry point: makes the module object and its exception
// class ZELError, and nothing else.
PyMODINIT_FUNC PyInit_pythonzel313(void) {
    PyObject *module = PyModule_Create2(&pythonzel313Module, 1013);
    if (module == NULL)
        return NULL;
    if (ZELError == NULL) {
        ZELError = PyErr_NewExceptionWithDoc(
            "pythonzel313.ZELError",
            "A ZEL command, routine or method call failed; the message is the engine's.",
            PyExc_Exception, NULL);
        if (ZELError == NULL) {
            Py_DECREF(module);
            return NULL;
        }
    }
    if (PyModule_AddObjectRef(module, "ZELError", ZELError) < 0) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}

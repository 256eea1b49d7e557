// zel_host.cpp - the engine-process host: `zel_host script.py [args]`.
//
// Threads.  The main thread creates the session, marks the process as
// hosted by it, starts its engine thread and hands it the script; Python is
// initialised, runs the script and is finalised on the engine thread, so
// that the Python bridge's calls run nested on the engine's own thread.
// The main thread waits for that, stops the session and exits with the
// script's status: 0, or 1 after an uncaught exception (SystemExit gives
// its own code).
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <zel/zel_kov.h>

#include "kov_host.h"

namespace {

struct ScriptRun {
    int argc;
    char **argv; /* argv[0] is the script */
    int status = 1;
};

// Session output: through Python's sys.stdout while Python runs, so that
// it keeps its order with the script's own prints.
void hostTout(ClientId, int flags, const char *text, int length) {
    const char *t = (text && length > 0) ? text : "";
    const char *end = (flags & 0x04) ? "\n" : "";
    if (Py_IsInitialized()) {
        PyGILState_STATE g = PyGILState_Ensure();
        PySys_FormatStdout("%s%s", t, end);
        PyGILState_Release(g);
        return;
    }
    std::fputs(t, stdout);
    std::fputs(end, stdout);
    std::fflush(stdout);
}

void hostModal(ClientId id, const char *, const char *text, int, int) {
    hostTout(id, 0x04, text ? text : "", text ? static_cast<int>(std::strlen(text)) : 0);
}

void registerHost(ClientId id) {
    KOV_ToutPush(id, hostTout);
    KOV_RegModalMsg(id, hostModal);
}

// The Python that the venv (or the build) gives: its prefix and
// site-packages then come from its pyvenv.cfg.
std::string pythonExecutable() {
    const char *venv = std::getenv("VIRTUAL_ENV");
    if (venv && *venv)
        return std::string(venv) + "/bin/python";
    return ZEL_PYTHON_EXECUTABLE;
}

// The exception being raised, taken off the error indicator (before 3.12
// through the type, value, traceback triple).
PyObject *takeRaisedException() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Exit status of a SystemExit being raised.
int systemExitStatus(PyObject *exc) {
    int status = 1;
    PyObject *code = PyObject_GetAttrString(exc, "code");
    if (!code) {
        PyErr_Clear();
        return 1;
    }
    if (code == Py_None) {
        status = 0;
    } else if (PyLong_Check(code)) {
        status = static_cast<int>(PyLong_AsLong(code));
    } else {
        PyObject *text = PyObject_Str(code);
        if (text)
            std::fprintf(stderr, "%s\n", PyUnicode_AsUTF8(text));
        Py_XDECREF(text);
        PyErr_Clear();
    }
    Py_DECREF(code);
    return status;
}

// Runs the script in __main__; returns the exit status.
int runMain(const char *script) {
    FILE *f = std::fopen(script, "rb");
    if (!f) {
        std::fprintf(stderr, "zel_host: cannot open %s\n", script);
        return 2;
    }
    PyObject *mainModule = PyImport_AddModule("__main__");
    PyObject *globals = mainModule ? PyModule_GetDict(mainModule) : nullptr;
    if (!globals) {
        std::fclose(f);
        PyErr_Print();
        return 1;
    }
    PyObject *file = PyUnicode_DecodeFSDefault(script);
    if (file) {
        PyDict_SetItemString(globals, "__file__", file);
        Py_DECREF(file);
    }
    PyObject *result = PyRun_FileExFlags(f, script, Py_file_input, globals, globals, 1, nullptr);
    if (result) {
        Py_DECREF(result);
        return 0;
    }
    if (!PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Print();
        return 1;
    }
    PyObject *exc = takeRaisedException();
    const int status = systemExitStatus(exc);
    Py_XDECREF(exc);
    return status;
}

// On the engine thread: Python up, the script, Python down.
void runScript(void *arg) {
    ScriptRun &run = *static_cast<ScriptRun *>(arg);
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    const std::string exe = pythonExecutable();
    PyStatus st = PyConfig_SetBytesString(&config, &config.program_name, exe.c_str());
    if (!PyStatus_Exception(st))
        st = PyConfig_SetBytesArgv(&config, run.argc, run.argv);
    if (!PyStatus_Exception(st))
        st = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(st)) {
        std::fprintf(stderr, "zel_host: Python does not start: %s\n",
                     st.err_msg ? st.err_msg : "?");
        run.status = 1;
        return;
    }
    run.status = runMain(run.argv[0]);
    std::fflush(stdout);
    if (Py_FinalizeEx() < 0 && run.status == 0)
        run.status = 120;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: zel_host script.py [args]\n");
        return 2;
    }
    int kargc = 0;
    char **kargv = nullptr;
    KOV_AddArg(&kargc, &kargv, "%s", argv[0]);
    const ClientId id = KOV_Create(registerHost, kargc, kargv);
    KOV_FreeArgs(kargc, kargv);
    if (id < 0) {
        std::fprintf(stderr, "zel_host: no engine session\n");
        return 1;
    }
    zelk_SetHostClient(id);
    KOV_StartThreaded(id);
    ScriptRun run{argc - 1, argv + 1};
    if (zelk_RunOnEngineThread(id, runScript, &run) != 0) {
        std::fprintf(stderr, "zel_host: the engine ended before the script ran\n");
        run.status = 1;
    }
    KOV_Stop(id);
    std::fflush(stdout);
    return run.status;
}

// python_runtime.cpp - references to Python objects held by PYTHON engine
// objects, taken through the Python runtime already loaded in the process
// (looked up with dlsym; the core never links against Python).
//
// Threads: reference drops are queued under the table lock by whichever
// thread frees a PYTHON object and carried out by that thread once it holds
// no table lock.  A thread that holds Python's GIL drops the reference at
// once; any other thread hands it to Python's pending-call queue, which
// needs no GIL, so an engine thread never waits for the GIL.  A drop that
// the pending-call queue refuses stays queued for the next attempt.
#include "core_private.h"

#include <dlfcn.h>

#include <mutex>

namespace zelcore {
namespace {

struct PythonApi {
    void (*incRef)(void *) = nullptr;
    void (*decRef)(void *) = nullptr;
    int (*gilCheck)() = nullptr;
    int (*gilEnsure)() = nullptr;
    void (*gilRelease)(int) = nullptr;
    int (*addPendingCall)(int (*)(void *), void *) = nullptr;
    int (*isInitialized)() = nullptr;
};

template <typename F>
void bind(F &fn, const char *name) {
    fn = reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// The runtime's entry points, looked up on each use so that a runtime
// loaded after the core is still found; NULL members when absent.
PythonApi lookupApi() {
    PythonApi api;
    bind(api.incRef, "Py_IncRef");
    bind(api.decRef, "Py_DecRef");
    bind(api.gilCheck, "PyGILState_Check");
    bind(api.gilEnsure, "PyGILState_Ensure");
    bind(api.gilRelease, "PyGILState_Release");
    bind(api.addPendingCall, "Py_AddPendingCall");
    bind(api.isInitialized, "Py_IsInitialized");
    return api;
}

bool usable(const PythonApi &api) {
    return api.incRef && api.decRef && api.gilCheck && api.isInitialized && api.isInitialized();
}

std::mutex &queueMutex() {
    static std::mutex *mutex = new std::mutex;
    return *mutex;
}

std::vector<void *> &queue() {
    static std::vector<void *> *drops = new std::vector<void *>;
    return *drops;
}

// Pending-call body: runs on a thread that holds the GIL.
int dropReference(void *object) {
    PythonApi api = lookupApi();
    if (api.decRef)
        api.decRef(object);
    return 0;
}

}  // namespace

void pythonIncRef(void *object) {
    PythonApi api = lookupApi();
    if (!object || !usable(api))
        return;
    if (api.gilCheck()) {
        api.incRef(object);
    } else if (api.gilEnsure && api.gilRelease) {
        int state = api.gilEnsure();
        api.incRef(object);
        api.gilRelease(state);
    }
}

void pythonQueueDecRef(void *object) {
    if (!object)
        return;
    std::lock_guard<std::mutex> hold(queueMutex());
    queue().push_back(object);
}

void pythonRunQueued() {
    std::vector<void *> drops;
    {
        std::lock_guard<std::mutex> hold(queueMutex());
        if (queue().empty())
            return;
        drops.swap(queue());
    }
    PythonApi api = lookupApi();
    if (!usable(api))
        return;  // no runtime: nothing was taken either
    std::vector<void *> refused;
    bool haveGil = api.gilCheck() != 0;
    for (void *object : drops) {
        if (haveGil)
            api.decRef(object);
        else if (!api.addPendingCall || api.addPendingCall(dropReference, object) != 0)
            refused.push_back(object);
    }
    if (!refused.empty()) {
        std::lock_guard<std::mutex> hold(queueMutex());
        queue().insert(queue().end(), refused.begin(), refused.end());
    }
}

}  // namespace zelcore

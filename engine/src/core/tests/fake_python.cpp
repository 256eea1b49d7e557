// Stand-ins for the Python runtime's reference calls, exported from the test
// binary so that the core finds them with dlsym as it finds the real ones.
#include "fake_python.h"

namespace fakepy {
std::vector<void *> increfs;
std::vector<void *> decrefs;
std::vector<std::pair<int (*)(void *), void *>> pending;
int gilHeld = 1;

void reset() {
    increfs.clear();
    decrefs.clear();
    pending.clear();
    gilHeld = 1;
}

void runPending() {
    auto calls = pending;
    pending.clear();
    for (auto &call : calls)
        call.first(call.second);
}
}  // namespace fakepy

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT void Py_IncRef(void *o) {
    fakepy::increfs.push_back(o);
}
FAKE_EXPORT void Py_DecRef(void *o) {
    fakepy::decrefs.push_back(o);
}
FAKE_EXPORT int PyGILState_Check() {
    return fakepy::gilHeld;
}
FAKE_EXPORT int PyGILState_Ensure() {
    return 0;
}
FAKE_EXPORT void PyGILState_Release(int) {}
FAKE_EXPORT int Py_IsInitialized() {
    return 1;
}
FAKE_EXPORT int Py_AddPendingCall(int (*fn)(void *), void *arg) {
    fakepy::pending.push_back({fn, arg});
    return 0;
}

// lock.cpp - the table lock and the per-thread error text.
//
// Threads: any thread may enter the core.  The table lock is one recursive
// mutex over every engine table (variables, heap, definitions, system
// variables).  Each thread counts its nested guards; when its outermost guard
// ends it unlocks first and only then drops queued Python references, so the
// core never waits for Python's lock while holding its own.
#include "core_private.h"

#include <mutex>

namespace zelcore {
namespace {

std::recursive_mutex &tableMutex() {
    static std::recursive_mutex *mutex = new std::recursive_mutex;  // usable until the process ends
    return *mutex;
}

thread_local int guardDepth = 0;
thread_local std::string lastError;

}  // namespace

ApiGuard::ApiGuard() {
    tableMutex().lock();
    ++guardDepth;
}

ApiGuard::~ApiGuard() {
    --guardDepth;
    tableMutex().unlock();
    if (guardDepth == 0)
        pythonRunQueued();
}

void setError(const std::string &text) {
    lastError = text;
}

void clearError() {
    lastError.clear();
}

void reportFault(const char *reason) noexcept {
    try {
        lastError = reason;
    } catch (...) {
        lastError.clear();  // no room even for the reason
    }
}

}  // namespace zelcore

// Text of the last failure on this thread.
extern "C" const char *zelx_LastError(void) {
    return zelcore::lastError.c_str();
}

// What the stand-in Python runtime of the tests has seen.
#ifndef ZEL_CORE_FAKE_PYTHON_H
#define ZEL_CORE_FAKE_PYTHON_H

#include <utility>
#include <vector>

namespace fakepy {
extern std::vector<void *> increfs;
extern std::vector<void *> decrefs;
extern std::vector<std::pair<int (*)(void *), void *>> pending;
extern int gilHeld;  // what PyGILState_Check answers
void reset();
void runPending();  // runs the queued pending calls, as Python's main thread would
}  // namespace fakepy

#endif

// kov_lock.h - the session data lock.
//
// Recursive: the thread that holds it may take it again.  The engine's
// thread can give up every level it holds while it waits for a client's
// answer (releaseAll) and take them back afterwards (reacquire), so that a
// client thread that waits for the lock is never blocked behind a callback.
#ifndef KOV_LOCK_H
#define KOV_LOCK_H

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kov {

class DataLock {
public:
    // Takes one level; wait false: only when free or already ours.
    // Returns whether the level was taken.
    bool lock(bool wait);
    // Gives back one level; no-op when this thread holds none.
    void unlock();
    // Gives back every level this thread holds; returns how many.
    int releaseAll();
    // Takes count levels back (count 0: nothing).
    void reacquire(int count);
    // Whether the calling thread holds at least one level.
    bool heldByMe();

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::thread::id owner_;
    int count_ = 0;
};

// Scoped level of the data lock.
class DataLockGuard {
public:
    explicit DataLockGuard(DataLock &lock) : lock_(lock) { lock_.lock(true); }
    ~DataLockGuard() { lock_.unlock(); }
    DataLockGuard(const DataLockGuard &) = delete;
    DataLockGuard &operator=(const DataLockGuard &) = delete;

private:
    DataLock &lock_;
};

}  // namespace kov

#endif

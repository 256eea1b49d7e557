// kov_lock.cpp - the recursive session data lock.
//
// Threads: any.  The owner and the level count are guarded by mutex_;
// waiters sleep on freed_ until the count drops to 0.
#include "kov_lock.h"

namespace kov {

// Takes one level, waiting for the owner to let go when wait is true.
bool DataLock::lock(bool wait) {
    std::unique_lock<std::mutex> guard(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    if (count_ > 0 && owner_ != me) {
        if (!wait)
            return false;
        freed_.wait(guard, [this] { return count_ == 0; });
    }
    owner_ = me;
    ++count_;
    return true;
}

// Gives back one level held by the calling thread.
void DataLock::unlock() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (count_ == 0 || owner_ != std::this_thread::get_id())
        return;
    if (--count_ == 0) {
        owner_ = std::thread::id();
        freed_.notify_all();
    }
}

// Gives back all levels of the calling thread; returns their number.
int DataLock::releaseAll() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (count_ == 0 || owner_ != std::this_thread::get_id())
        return 0;
    const int held = count_;
    count_ = 0;
    owner_ = std::thread::id();
    freed_.notify_all();
    return held;
}

// Takes count levels at once, waiting until the lock is free.
void DataLock::reacquire(int count) {
    if (count <= 0)
        return;
    std::unique_lock<std::mutex> guard(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    freed_.wait(guard, [this, me] { return count_ == 0 || owner_ == me; });
    owner_ = me;
    count_ += count;
}

// True when the calling thread holds a level.
bool DataLock::heldByMe() {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_ > 0 && owner_ == std::this_thread::get_id();
}

}  // namespace kov

// read, write and tee straight to the kernel, for the path every message
// takes.  The C library's own wrappers of these are cancellation points: in
// a process with threads each call switches the thread's cancellation type
// on and off around the system call.  No thread of the server is ever
// cancelled, so that switch is only cost.  Each returns what the C
// library's function returns and sets errno as it does.
#pragma once

#include <cstddef>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

inline ssize_t plainRead(int fd, void *buffer, size_t count) {
    return syscall(SYS_read, fd, buffer, count);
}

inline ssize_t plainWrite(int fd, const void *data, size_t count) {
    return syscall(SYS_write, fd, data, count);
}

inline ssize_t plainTee(int in, int out, size_t count, unsigned int flags) {
    return syscall(SYS_tee, in, out, count, flags);
}

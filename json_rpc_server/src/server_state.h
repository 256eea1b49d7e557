// The server life-state word: written by the engine's thread (ready, exit
// done, death hint, server exit), polled by the main thread.
#pragma once

#include <atomic>
#include <cstdint>

enum : int32_t {
    ZEL_STATE_READY = 4,
    ZEL_STATE_EXIT_DONE = 16,
    ZEL_STATE_DEATH_HINT = 32,
    ZEL_STATE_SERVER_EXIT = 64,
    ZEL_STATE_ENDED_MASK = 0x70,
};

extern std::atomic<int32_t> zel_state;

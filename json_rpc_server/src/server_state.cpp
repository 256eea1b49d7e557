/*
 * Defines the life-state word shared by the engine and main threads.
 */
#include "server_state.h"

// Starts at 0 with no bit set, so it is neither ready nor ended.
std::atomic<int32_t> zel_state{0};

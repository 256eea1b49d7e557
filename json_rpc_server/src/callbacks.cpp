// Placeholder until the engine callbacks land: registers nothing.
#include "callbacks.h"

void registerForCallbacks(ClientId) {}

// Rendering of engine values and the interpreter state for the debugger.
// The writers take no lock: their caller holds the output mutex.
#pragma once

#include <zel/zel_types.h>

const char *vptrToString(const ZelVariable *var);
void jsonifyState(int level, const ZelInterpreterState *state);
void jsonifyFrame(int level, const ZelFrameInfo *frame, int hasNext);
void jsonifyVariable(int level, const ZelVariableInfo *info, int isHeap, int hasNext);

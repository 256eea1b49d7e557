// The engine's argument vector: at most kArgRoom entries, entry 0 the
// program's path or name, no terminating null entry.
#pragma once

constexpr int kArgRoom = 64;

// Appends a heap copy of s at entry [*count]; 1 when stored, 0 when the
// vector is full or the copy cannot be made (nothing changes then).
int appendArg(int *count, char **argv, const char *s);
// Splits a command string into argv (room kArgRoom): entry 0 "zel_machine",
// then heap copies.  Entry count; 0 for null; -1 out of memory; -2 when more
// than kArgRoom - 1 arguments are given.
int parseCommandLine(const char *command, char **argv);
// Frees entries 1 .. count - 1 that are not null.
void freeArgs(int count, char **argv);
// The vector for the engine: the program's own arguments (as many as leave
// room for one more) followed by "-compile"; returns the count.
int buildEngineArgs(int argc, char **ownArgs, char **argv);

// The engine's argument vector and the command-line splitter.
#include "command_line.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// A heap copy of the n bytes at s, NUL-terminated; nullptr when out of memory.
char *copyText(const char *s, size_t n) {
    char *copy = static_cast<char *>(malloc(n + 1));
    if (copy != nullptr) {
        memcpy(copy, s, n);
        copy[n] = '\0';
    }
    return copy;
}

// The extent of the argument at s: its text start and length, and where the
// next argument may begin.  A quoted argument runs to its matching quote.
const char *scanArgument(const char *s, const char **start, size_t *length) {
    if (*s == '"' || *s == '\'') {
        const char *close = strchr(s + 1, *s);
        *start = s + 1;
        *length = close != nullptr ? static_cast<size_t>(close - s - 1) : strlen(s + 1);
        return close != nullptr ? close + 1 : s + 1 + *length;
    }
    const char *end = s;
    while (*end != '\0' && !isspace(static_cast<unsigned char>(*end)))
        ++end;
    *start = s;
    *length = static_cast<size_t>(end - s);
    return end;
}

}  // namespace

int appendArg(int *count, char **argv, const char *s) {
    if (*count < 0 || *count >= kArgRoom)
        return 0;
    char *copy = copyText(s, strlen(s));
    if (copy == nullptr)
        return 0;
    argv[(*count)++] = copy;
    return 1;
}

int parseCommandLine(const char *command, char **argv) {
    if (command == nullptr)
        return 0;
    static char programName[] = "zel_machine";
    argv[0] = programName;
    int count = 1;
    const char *s = command;
    for (;;) {
        if (count == kArgRoom && *s != '\0') {
            freeArgs(count, argv);
            return -2;
        }
        while (isspace(static_cast<unsigned char>(*s)))
            ++s;
        if (*s == '\0')
            return count;
        const char *start = nullptr;
        size_t length = 0;
        s = scanArgument(s, &start, &length);
        argv[count] = copyText(start, length);
        if (argv[count] == nullptr) {
            freeArgs(count, argv);
            return -1;
        }
        ++count;
    }
}

void freeArgs(int count, char **argv) {
    for (int i = 1; i < count; ++i)
        if (argv[i] != nullptr)
            free(argv[i]);
}

int buildEngineArgs(int argc, char **ownArgs, char **argv) {
    int count = 0;
    for (int i = 0; i < argc && count < kArgRoom - 1; ++i)
        argv[count++] = ownArgs[i];
    appendArg(&count, argv, "-compile");
    return count;
}

// Stand-in for the engine's launcher `zel` in the URL-scheme launcher's tests.
//
// It writes "<its own path>.record": its working directory and then each
// entry of its argument vector, argv[0] included, every one ended by a NUL
// byte, so that any text (blanks, quotes, newlines) comes back unchanged. It
// prints one line on its standard output, closes its standard streams (so
// that a reader of the caller's output is not held up by them) and writes the
// record only after a pause, so that a caller that did not wait for it ends
// before the record exists. It ends with status 7, which the caller must not
// pass on.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Appends text and its terminating NUL to record.
void appendEntry(std::string &record, const char *text) {
    record.append(text);
    record.push_back('\0');
}

// The path of this program, or "" when it cannot be read.
std::string ownPath() {
    char buffer[PATH_MAX + 1];
    std::memset(buffer, 0, sizeof buffer);
    const ssize_t length = readlink("/proc/self/exe", buffer, PATH_MAX);
    return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

}  // namespace

int main(int argc, char **argv) {
    char directory[PATH_MAX + 1];
    std::memset(directory, 0, sizeof directory);
    std::string record;
    appendEntry(record, getcwd(directory, PATH_MAX) ? directory : "?");
    for (int i = 0; i < argc; ++i)
        appendEntry(record, argv[i]);

    std::printf("launcher stand-in ran\n");
    std::fclose(stdout);
    std::fclose(stderr);
    usleep(200 * 1000);

    const std::string path = ownPath() + ".record";
    FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return 3;
    const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
    const bool closed = std::fclose(file) == 0;
    return written && closed ? 7 : 3;
}

// zel_url_scheme: the desktop starts this program for a URL of the registered
// scheme. It finds the engine's launcher `zel` and the saved handler program
// from the path of its own executable and starts the launcher on the handler
// with the URL, directly (no shell), so that the URL reaches the handler as
// one argument, byte for byte, whatever it holds.
//
// Layout, from the executable <root>/bin/<arch>/zel_url_scheme:
//   working directory  <root>/bin/<arch>
//   launcher           ../zel, that is <root>/bin/zel
//   handler program    <root>/lib/hook/zelorva_scheme_handler.sav
#include "path_text.h"

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char **environ;

namespace {

// The path of the running executable as the operating system reports it, or
// "" when it is longer than 1024 characters or cannot be read. Read once;
// read again while it is "".
const std::string &exeFilename() {
    static std::string path;
    if (path.empty()) {
        char buffer[1025];
        std::memset(buffer, 0, sizeof buffer);
        // readlink does not terminate the text: a result that fills the
        // whole buffer may be cut short, so only 1024 characters or fewer
        // count as the whole path.
        const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
        if (length > 0 && static_cast<size_t>(length) < sizeof buffer)
            path.assign(buffer, static_cast<size_t>(length));
    }
    return path;
}

// The place of a program named "zel" beside the executable; "zel" alone when
// the executable's path is unknown.
const std::string &zelrt_filename() {
    static std::string path;
    if (path.empty())
        path = path_replace_last_component(exeFilename(), "zel");
    return path;
}

// The directory that holds the executable; "" when its path is unknown.
const std::string &zelrt_directory() {
    static std::string path;
    if (path.empty())
        path = path_parent(zelrt_filename());
    return path;
}

// <root>/lib/hook, where <root> is two levels above the executable's directory.
const std::string &zelhook_directory() {
    static std::string path;
    if (path.empty())
        path = path_join(path_join(path_parent(path_parent(zelrt_directory())), "lib"), "hook");
    return path;
}

// The saved program that handles the scheme's URLs.
const std::string &zelsav_filename() {
    static std::string path;
    if (path.empty())
        path = path_join(zelhook_directory(), "zelorva_scheme_handler.sav");
    return path;
}

// Makes the executable's directory the working directory, starts the launcher
// ../zel on the handler program with url as the handler's argument, and waits
// for it. Returns the program's exit status: EXIT_SUCCESS once the launcher
// has ended, whatever its own status (the launcher reports its own troubles);
// EXIT_FAILURE, with one line on stderr, when the working directory cannot be
// set or the launcher cannot be started. The desktop takes a status of 0 as a
// URL that was handled, so a launcher that never ran must not look like one.
int run_zel(const char *url) {
    const std::string &directory = zelrt_directory();
    if (directory.empty()) {
        std::fprintf(stderr, "zel_url_scheme: the path of this program cannot be read"
                             " or is longer than 1024 characters\n");
        return EXIT_FAILURE;
    }
    if (chdir(directory.c_str()) != 0) {
        std::fprintf(stderr, "zel_url_scheme: cannot make \"%s\" the working directory: %s\n",
                     directory.c_str(), std::strerror(errno));
        return EXIT_FAILURE;
    }

    const std::string launcher = "../" + path_last_component(zelrt_filename());
    const std::string handler = "-rt=" + zelsav_filename();
    // posix_spawn takes non-const pointers but changes nothing they point to.
    char *const arguments[] = {
        const_cast<char *>(launcher.c_str()),
        const_cast<char *>(handler.c_str()),
        const_cast<char *>("-arg"),
        const_cast<char *>(url),
        nullptr,
    };
    pid_t child = 0;
    // posix_spawn reports a failed exec (missing, not executable, a
    // directory, not a format the system runs) as its result.
    const int error = posix_spawn(&child, launcher.c_str(), nullptr, nullptr, arguments, environ);
    if (error != 0) {
        const std::string place = path_join(path_parent(directory), path_last_component(launcher));
        std::fprintf(stderr, "zel_url_scheme: cannot start the launcher %s (%s): %s\n",
                     launcher.c_str(), place.c_str(), std::strerror(error));
        return EXIT_FAILURE;
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return EXIT_SUCCESS;
}

}  // namespace

// The URL is the first argument; further arguments are ignored. Without any
// argument the program's own first command-line word goes in the URL's place.
int main(int argc, char **argv) {
    const char *url = "";
    if (argc > 1)
        url = argv[1];
    else if (argc == 1 && argv[0] != nullptr)
        url = argv[0];
    return run_zel(url);
}

// The floor of a request round trip over pipes: the least a server must do
// to answer a JSON-RPC request.  It announces itself once, then for every
// JSON object on stdin (braces counted outside strings, read in large
// chunks) writes one reply of the server's layout with the request's "id",
// in one write.  With the argument "bytewise" it reads as zel_machine does:
// one byte per read, with a readiness wait before each byte after a
// message's first, which shows what that way of reading costs by itself.
#include <cerrno>
#include <poll.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "framing.h"      // the server's own brace counter
#include "json_output.h"  // and its write loop

namespace {

// Writes every byte to stdout; false on error.
bool writeAll(const char *data, size_t count) {
    return fdWrite(1, data, count) == static_cast<ssize_t>(count);
}

// The integer after the first "id": of the message, 0 when there is none.
long idOf(const std::string &message) {
    size_t at = message.find("\"id\"");
    if (at == std::string::npos)
        return 0;
    at = message.find(':', at);
    return at == std::string::npos ? 0 : strtol(message.c_str() + at + 1, nullptr, 10);
}

// One reply for the message, in one write.
bool answer(const std::string &message) {
    char reply[128];
    int n = snprintf(reply, sizeof reply,
                     "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": true,\n  \"id\": %ld\n}\n",
                     idOf(message));
    return writeAll(reply, static_cast<size_t>(n));
}

// One byte per read; a poll before each byte once a message has begun.
ssize_t readBytewise(char *chunk, bool begun) {
    if (begun) {
        pollfd p{0, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0)
            return -1;
    }
    return read(0, chunk, 1);
}

}  // namespace

int main(int argc, char **argv) {
    const bool bytewise = argc > 1 && strcmp(argv[1], "bytewise") == 0;
    static const char ready[] = "{\n  \"jsonrpc\": \"2.0\",\n  \"method\": \"serverReady\"\n}\n";
    if (!writeAll(ready, sizeof ready - 1))
        return 1;
    char chunk[1 << 16];
    std::string message;
    MessageFramer braces;
    for (;;) {
        ssize_t n = bytewise ? readBytewise(chunk, !message.empty()) : read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        for (ssize_t i = 0; i < n; ++i) {
            char c = chunk[i];
            if (message.empty() && c != '{')
                continue;
            message.push_back(c);
            if (braces.feed(c)) {
                braces.reset();
                if (!answer(message))
                    return 1;
                message.clear();
            }
        }
    }
}

// Client side of the pipe benchmarks: drives a server program (zel_machine,
// or a floor program speaking the same protocol) over pipes, reads its
// messages in large chunks, frames and parses each one as strict JSON, and
// prints one line of figures as key=value pairs.
//
//   rpc_bench roundtrip N -- program args...   N sequential isQueueEmpty
//   rpc_bench exec N -- program args...        N exec "x = 5" to commandFinished
//   rpc_bench stream COMMAND COLUMNS FILE -- program args...
//                                              exec COMMAND (a command line that
//                                              prints) at that terminal width;
//                                              the bytes received go to FILE
//   rpc_bench parse FILE                        cat FILE through a pipe, same reader
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "pipe_child.h"

namespace {

// Whether the message is a notification or request with that method.
bool isMethod(const rapidjson::Document &doc, const char *method) {
    auto m = doc.FindMember("method");
    return m != doc.MemberEnd() && m->value.IsString() && strcmp(m->value.GetString(), method) == 0;
}

// Whether the message is the reply (no "method") with that integer id.
bool isReplyTo(const rapidjson::Document &doc, int id) {
    auto m = doc.FindMember("id");
    return doc.FindMember("method") == doc.MemberEnd() && m != doc.MemberEnd() &&
           m->value.IsInt() && m->value.GetInt() == id;
}

// Reads until the message with that method; false when output ends.
bool awaitMethod(MessageReader &reader, const char *method) {
    rapidjson::Document doc;
    while (reader.next(doc))
        if (isMethod(doc, method))
            return true;
    return false;
}

// Median, 99th percentile and mean of the samples (ns) in microseconds.
void printLatencies(const char *what, std::vector<int64_t> &ns) {
    std::sort(ns.begin(), ns.end());
    double sum = 0;
    for (int64_t v : ns)
        sum += static_cast<double>(v);
    size_t p99 = std::min(ns.size() - 1, ns.size() * 99 / 100);
    printf("%s count=%zu median_us=%.2f p99_us=%.2f mean_us=%.2f\n", what, ns.size(),
           ns[ns.size() / 2] / 1e3, ns[p99] / 1e3, sum / static_cast<double>(ns.size()) / 1e3);
}

// Ends the session politely: "exit", the end of input, then the child's end.
void endSession(PipeChild &child) {
    child.send("{\"jsonrpc\": \"2.0\", \"method\": \"exit\"}");
    child.closeInput();
    child.waitExit();
}

// count sequential "isQueueEmpty" requests, each timed from its send to
// its reply; prints the latencies.  0 on success.
int roundTrips(int count, PipeChild &child, MessageReader &reader) {
    std::vector<int64_t> ns;
    ns.reserve(static_cast<size_t>(count));
    rapidjson::Document doc;
    for (int i = 1; i <= count; ++i) {
        char request[96];
        snprintf(request, sizeof request,
                 "{\"jsonrpc\": \"2.0\", \"method\": \"isQueueEmpty\", \"id\": %d}", i);
        int64_t t0 = nowNs();
        if (!child.send(request))
            return 1;
        bool got = false;
        while (!got && reader.next(doc))
            got = isReplyTo(doc, i);
        if (!got)
            return fprintf(stderr, "rpc_bench: no reply to %d %s\n", i, reader.error().c_str()), 1;
        ns.push_back(nowNs() - t0);
    }
    printLatencies("roundtrip", ns);
    return 0;
}

// count "exec" of an assignment, each timed from its send to its
// "commandFinished"; prints the latencies.  0 on success.
int execs(int count, PipeChild &child, MessageReader &reader) {
    std::vector<int64_t> ns;
    ns.reserve(static_cast<size_t>(count));
    const std::string request =
        "{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": \"x = 5\"}";
    for (int i = 0; i < count; ++i) {
        int64_t t0 = nowNs();
        if (!child.send(request))
            return 1;
        if (!awaitMethod(reader, "commandFinished"))
            return fprintf(stderr, "rpc_bench: no commandFinished %s\n", reader.error().c_str()), 1;
        ns.push_back(nowNs() - t0);
    }
    printLatencies("exec", ns);
    return 0;
}

// Counts the bytes of every "tout" text until commandFinished (or the end
// of output when untilFinished is false).
bool drainOutput(MessageReader &reader, bool untilFinished, uint64_t &payload, uint64_t &messages) {
    rapidjson::Document doc;
    while (reader.next(doc)) {
        ++messages;
        if (isMethod(doc, "tout")) {
            auto params = doc.FindMember("params");
            if (params != doc.MemberEnd() && params->value.IsObject()) {
                auto s = params->value.FindMember("s");
                if (s != params->value.MemberEnd() && s->value.IsString())
                    payload += s->value.GetStringLength();
            }
        } else if (untilFinished && isMethod(doc, "commandFinished")) {
            return true;
        }
    }
    return !untilFinished && reader.error().empty();
}

// One line of streaming figures.
void printStream(const char *what, double seconds, uint64_t wire, uint64_t payload,
                 uint64_t messages) {
    printf(
        "%s seconds=%.4f wire_bytes=%llu payload_bytes=%llu messages=%llu wire_MBps=%.1f payload_MBps=%.1f\n",
        what, seconds, static_cast<unsigned long long>(wire),
        static_cast<unsigned long long>(payload), static_cast<unsigned long long>(messages),
        wire / seconds / 1e6, payload / seconds / 1e6);
}

// Runs one printing command at the given terminal width, timed from the
// request to its "commandFinished"; what arrives goes to file as well.
int stream(const char *line, int columns, const char *file, PipeChild &child,
           MessageReader &reader) {
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return perror(file), 1;
    char tty[128];
    snprintf(
        tty, sizeof tty,
        "{\"jsonrpc\": \"2.0\", \"method\": \"setTTYSize\", \"params\": {\"lines\": 50, \"columns\": %d}}",
        columns);
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.String(line);
    const std::string command =
        std::string("{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": ") +
        text.GetString() + "}";
    child.send(tty);
    uint64_t payload = 0, messages = 0, before = reader.bytesRead();
    reader.record(fd);
    int64_t t0 = nowNs();
    child.send(command);
    bool ok = drainOutput(reader, true, payload, messages);
    double seconds = (nowNs() - t0) / 1e9;
    reader.record(-1);
    close(fd);
    if (!ok)
        return fprintf(stderr, "rpc_bench: stream ended early %s\n", reader.error().c_str()), 1;
    printStream("stream", seconds, reader.bytesRead() - before, payload, messages);
    return 0;
}

// Reads the file through cat and a pipe with the same reader and parser.
int parseFile(const char *file) {
    PipeChild cat;
    if (!cat.start({"/bin/cat", file}, false))
        return 1;
    MessageReader &reader = cat.output();
    uint64_t payload = 0, messages = 0;
    int64_t t0 = nowNs();
    bool ok = drainOutput(reader, false, payload, messages);
    double seconds = (nowNs() - t0) / 1e9;
    cat.waitExit();
    if (!ok)
        return fprintf(stderr, "rpc_bench: %s\n", reader.error().c_str()), 1;
    printStream("cat", seconds, reader.bytesRead(), payload, messages);
    return 0;
}

// The command line; returns the usage status 2.
int usage() {
    fprintf(stderr, "usage: rpc_bench roundtrip N -- program args...\n"
                    "       rpc_bench exec N -- program args...\n"
                    "       rpc_bench stream COMMAND COLUMNS FILE -- program args...\n"
                    "       rpc_bench parse FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3)
        return usage();
    std::string mode = argv[1];
    if (mode == "parse")
        return parseFile(argv[2]);
    int dash = 2;
    while (dash < argc && strcmp(argv[dash], "--") != 0)
        ++dash;
    if (dash + 1 >= argc)
        return usage();
    PipeChild child;
    if (!child.start(std::vector<std::string>(argv + dash + 1, argv + argc)))
        return 1;
    MessageReader &reader = child.output();
    if (!awaitMethod(reader, "serverReady"))
        return fprintf(stderr, "rpc_bench: no serverReady\n"), 1;
    int rc = 2;
    if (mode == "roundtrip" && dash == 3)
        rc = roundTrips(atoi(argv[2]), child, reader);
    if (mode == "exec" && dash == 3)
        rc = execs(atoi(argv[2]), child, reader);
    if (mode == "stream" && dash == 5)
        rc = stream(argv[2], atoi(argv[3]), argv[4], child, reader);
    endSession(child);
    return rc == 2 ? usage() : rc;
}

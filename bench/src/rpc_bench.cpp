// Client side of the pipe benchmarks: drives a server program (zel_machine,
// or a floor program speaking the same protocol) over pipes, reads its
// messages in large chunks, frames and parses each one as strict JSON, and
// prints one line of figures as key=value pairs.
//
//   rpc_bench roundtrip N -- program args...   N sequential isQueueEmpty
//   rpc_bench pair N FLOOR -- program args...  the same, alternating one request
//                                              to program and one to the floor
//                                              program FLOOR (its args split at
//                                              blanks), so both see the same load
//   rpc_bench exec N -- program args...        N exec "x = 5" to commandFinished
//   rpc_bench stream SETUP COMMAND COLUMNS FILE -- program args...
//                                              exec SETUP (not timed), then
//                                              COMMAND (a command line that
//                                              prints) at that terminal width:
//                                              time to its first tout and to its
//                                              commandFinished; the bytes received
//                                              for COMMAND go to FILE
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

// One isQueueEmpty request and its reply; its nanoseconds, or -1.
int64_t oneRoundTrip(int id, PipeChild &child, MessageReader &reader) {
    char request[96];
    snprintf(request, sizeof request,
             "{\"jsonrpc\": \"2.0\", \"method\": \"isQueueEmpty\", \"id\": %d}", id);
    rapidjson::Document doc;
    int64_t t0 = nowNs();
    if (!child.send(request))
        return -1;
    while (reader.next(doc))
        if (isReplyTo(doc, id))
            return nowNs() - t0;
    fprintf(stderr, "rpc_bench: no reply to %d %s\n", id, reader.error().c_str());
    return -1;
}

// Median of the samples (ns) in microseconds; sorts them.
double medianUs(std::vector<int64_t> &ns) {
    std::sort(ns.begin(), ns.end());
    return ns[ns.size() / 2] / 1e3;
}

// count sequential "isQueueEmpty" requests, each timed from its send to
// its reply; prints the latencies.  0 on success.
int roundTrips(int count, PipeChild &child, MessageReader &reader) {
    std::vector<int64_t> ns;
    ns.reserve(static_cast<size_t>(count));
    for (int i = 1; i <= count; ++i) {
        int64_t t = oneRoundTrip(i, child, reader);
        if (t < 0)
            return 1;
        ns.push_back(t);
    }
    printLatencies("roundtrip", ns);
    return 0;
}

// count round trips to the program and as many to the floor, one after
// the other; prints both medians, their ratio and the median of the ratios
// of each pair.  0 on success.
int pairedRoundTrips(int count, PipeChild &child, MessageReader &reader, PipeChild &floor,
                     MessageReader &floorReader) {
    std::vector<int64_t> a, b;
    std::vector<double> ratios;
    for (int i = 1; i <= count; ++i) {
        int64_t x = oneRoundTrip(i, child, reader), y = oneRoundTrip(i, floor, floorReader);
        if (x < 0 || y < 0)
            return 1;
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(static_cast<double>(x) / static_cast<double>(y > 0 ? y : 1));
    }
    std::sort(ratios.begin(), ratios.end());
    double ma = medianUs(a), mb = medianUs(b);
    size_t p99 = std::min(a.size() - 1, a.size() * 99 / 100);
    printf("pair count=%d median_us=%.2f p99_us=%.2f floor_median_us=%.2f floor_p99_us=%.2f "
           "ratio=%.3f pair_ratio_median=%.3f\n",
           count, ma, a[p99] / 1e3, mb, b[p99] / 1e3, ma / mb, ratios[ratios.size() / 2]);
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
// of output when untilFinished is false); firstTout, when given, gets the
// clock at the first tout.
bool drainOutput(MessageReader &reader, bool untilFinished, uint64_t &payload, uint64_t &messages,
                 int64_t *firstTout = nullptr) {
    rapidjson::Document doc;
    while (reader.next(doc)) {
        ++messages;
        if (isMethod(doc, "tout")) {
            if (firstTout && *firstTout == 0)
                *firstTout = nowNs();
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

// An "exec" request of the command line.
std::string execRequest(const char *line) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.String(line);
    return std::string("{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": ") +
           text.GetString() + "}";
}

// Runs setup (not timed), then one printing command at the given terminal
// width, timed from the request to its first "tout" and to its
// "commandFinished"; what arrives for it goes to file as well.
int stream(const char *setup, const char *line, int columns, const char *file, PipeChild &child,
           MessageReader &reader) {
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return perror(file), 1;
    char tty[128];
    snprintf(
        tty, sizeof tty,
        "{\"jsonrpc\": \"2.0\", \"method\": \"setTTYSize\", \"params\": {\"lines\": 50, \"columns\": %d}}",
        columns);
    child.send(tty);
    int64_t s0 = nowNs();
    if (*setup && (!child.send(execRequest(setup)) || !awaitMethod(reader, "commandFinished")))
        return fprintf(stderr, "rpc_bench: setup did not finish %s\n", reader.error().c_str()), 1;
    double setupSeconds = (nowNs() - s0) / 1e9;
    uint64_t payload = 0, messages = 0, before = reader.bytesRead();
    reader.record(fd);
    int64_t first = 0, t0 = nowNs();
    child.send(execRequest(line));
    bool ok = drainOutput(reader, true, payload, messages, &first);
    double seconds = (nowNs() - t0) / 1e9;
    reader.record(-1);
    close(fd);
    if (!ok)
        return fprintf(stderr, "rpc_bench: stream ended early %s\n", reader.error().c_str()), 1;
    printStream("stream", seconds, reader.bytesRead() - before, payload, messages);
    printf("first_tout_s=%.4f setup_s=%.4f\n", first ? (first - t0) / 1e9 : -1.0, setupSeconds);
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
                    "       rpc_bench pair N FLOOR -- program args...\n"
                    "       rpc_bench exec N -- program args...\n"
                    "       rpc_bench stream SETUP COMMAND COLUMNS FILE -- program args...\n"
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
    if (mode == "stream" && dash == 6)
        rc = stream(argv[2], argv[3], atoi(argv[4]), argv[5], child, reader);
    if (mode == "pair" && dash == 4) {
        std::vector<std::string> floorArgs;
        for (const char *p = argv[3]; *p;) {
            size_t n = strcspn(p, " ");
            if (n)
                floorArgs.emplace_back(p, n);
            p += n + (p[n] == ' ');
        }
        PipeChild floor;
        if (floorArgs.empty() || !floor.start(floorArgs))
            return 1;
        MessageReader &floorReader = floor.output();
        if (!awaitMethod(floorReader, "serverReady"))
            return fprintf(stderr, "rpc_bench: no serverReady from the floor\n"), 1;
        rc = pairedRoundTrips(atoi(argv[2]), child, reader, floor, floorReader);
        endSession(floor);
    }
    endSession(child);
    return rc == 2 ? usage() : rc;
}

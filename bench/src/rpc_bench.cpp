// Client side of the pipe benchmarks: drives a server program (zel_machine,
// or a floor program speaking the same protocol) over pipes, reads its
// messages in large chunks, frames and parses each one as strict JSON (the
// deliver and frame modes only frame them), and prints one line of figures
// as key=value pairs.
//
//   rpc_bench [--pin C,S] MODE ...              --pin: this client runs on CPU
//                                              C, the programs it starts on S
//   rpc_bench roundtrip N -- program args...   N sequential isQueueEmpty
//   rpc_bench pair N FLOOR -- program args...  the same, alternating one request
//                                              to program and one to the floor
//                                              program FLOOR (its args split at
//                                              blanks), so both see the same
//                                              load; also the CPU time each
//                                              used per request
//   rpc_bench exec N -- program args...        N exec "x = 5" to commandFinished
//   rpc_bench getvar N -- program args...      N getVar of a scalar, each paired
//                                              with an isQueueEmpty
//   rpc_bench request N -- program args...     N commands that ask the client
//                                              for a line, timed from the answer
//                                              to commandFinished, each paired
//                                              with an exec "x = 5"
//   rpc_bench stream SETUP COMMAND COLUMNS FILE -- program args...
//                                              exec SETUP (not timed), then
//                                              COMMAND (a command line that
//                                              prints) at that terminal width:
//                                              time to its first tout and to its
//                                              commandFinished; the bytes received
//                                              for COMMAND go to FILE
//   rpc_bench deliver SETUP COMMAND COLUMNS FILE -- program args...
//                                              the same with a reader that only
//                                              frames; FILE "-": nothing recorded
//   rpc_bench parse FILE                        cat FILE through a pipe, same reader
//   rpc_bench frame FILE                        the same, a reader that only frames
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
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

// An "exec" request of the command line.
std::string execRequest(const char *line) {
    rapidjson::StringBuffer text;
    rapidjson::Writer<rapidjson::StringBuffer> writer(text);
    writer.String(line);
    return std::string("{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": ") +
           text.GetString() + "}";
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

// CPU time (ns) that the process's threads have used so far, from their
// scheduler statistics; -1 when they cannot be read.
int64_t cpuNs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(dir.c_str());
    if (tasks == nullptr)
        return -1;
    int64_t sum = 0;
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        FILE *f = fopen((dir + "/" + task->d_name + "/schedstat").c_str(), "r");
        long long ns = 0;
        if (f != nullptr && fscanf(f, "%lld", &ns) == 1)
            sum += ns;
        if (f != nullptr)
            fclose(f);
    }
    closedir(tasks);
    return sum;
}

// The median of two series of samples (ns) in microseconds, and the median
// of the ratios of each pair, as key=value pairs after the prefix.
void printPaired(const char *what, std::vector<int64_t> &a, std::vector<int64_t> &b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size(); ++i)
        ratios.push_back(static_cast<double>(a[i]) / static_cast<double>(b[i] > 0 ? b[i] : 1));
    std::sort(ratios.begin(), ratios.end());
    double ma = medianUs(a), mb = medianUs(b);
    size_t p99 = std::min(a.size() - 1, a.size() * 99 / 100);
    printf("%s count=%zu median_us=%.2f p99_us=%.2f floor_median_us=%.2f floor_p99_us=%.2f "
           "ratio=%.3f pair_ratio_median=%.3f",
           what, a.size(), ma, a[p99] / 1e3, mb, b[p99] / 1e3, ma / mb, ratios[ratios.size() / 2]);
}

// count round trips to the program and as many to the floor, one after
// the other; prints both medians, their ratio, the median of the ratios of
// each pair and the CPU time each process used per request.  0 on success.
int pairedRoundTrips(int count, PipeChild &child, MessageReader &reader, PipeChild &floor,
                     MessageReader &floorReader) {
    std::vector<int64_t> a, b;
    const int64_t cpu0 = cpuNs(child.pid()), floorCpu0 = cpuNs(floor.pid());
    for (int i = 1; i <= count; ++i) {
        int64_t x = oneRoundTrip(i, child, reader), y = oneRoundTrip(i, floor, floorReader);
        if (x < 0 || y < 0)
            return 1;
        a.push_back(x);
        b.push_back(y);
    }
    const int64_t cpu = cpuNs(child.pid()) - cpu0, floorCpu = cpuNs(floor.pid()) - floorCpu0;
    printPaired("pair", a, b);
    printf(" cpu_us=%.3f floor_cpu_us=%.3f\n", cpu / 1e3 / count, floorCpu / 1e3 / count);
    return 0;
}

// One "exec" of an assignment, timed from its send to its
// "commandFinished"; its nanoseconds, or -1.
int64_t oneExec(PipeChild &child, MessageReader &reader) {
    static const std::string request =
        "{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": \"x = 5\"}";
    int64_t t0 = nowNs();
    if (!child.send(request))
        return -1;
    if (!awaitMethod(reader, "commandFinished"))
        return fprintf(stderr, "rpc_bench: no commandFinished %s\n", reader.error().c_str()), -1;
    return nowNs() - t0;
}

// count "exec" of an assignment, each timed from its send to its
// "commandFinished"; prints the latencies.  0 on success.
int execs(int count, PipeChild &child, MessageReader &reader) {
    std::vector<int64_t> ns;
    ns.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        int64_t t = oneExec(child, reader);
        if (t < 0)
            return 1;
        ns.push_back(t);
    }
    printLatencies("exec", ns);
    return 0;
}

// count "getVar" requests of a scalar, each timed from its send to its
// reply and paired with an isQueueEmpty round trip; prints both.  0 on
// success.
int getVars(int count, PipeChild &child, MessageReader &reader) {
    if (oneExec(child, reader) < 0)
        return 1;
    std::vector<int64_t> a, b;
    rapidjson::Document doc;
    for (int i = 1; i <= count; ++i) {
        char request[96];
        snprintf(request, sizeof request,
                 "{\"jsonrpc\": \"2.0\", \"method\": \"getVar\", \"params\": \"x\", \"id\": %d}",
                 2 * i);
        int64_t t0 = nowNs(), t = -1;
        if (!child.send(request))
            return 1;
        while (t < 0 && reader.next(doc))
            if (isReplyTo(doc, 2 * i))
                t = nowNs() - t0;
        int64_t q = oneRoundTrip(2 * i + 1, child, reader);
        if (t < 0 || q < 0)
            return fprintf(stderr, "rpc_bench: no reply %s\n", reader.error().c_str()), 1;
        a.push_back(t);
        b.push_back(q);
    }
    printPaired("getvar", a, b);
    printf("\n");
    return 0;
}

// count commands that ask the client for a line, each timed from the
// client's answer to the command's "commandFinished", each paired with an
// exec of an assignment; prints both.  0 on success.
int answeredRequests(int count, PipeChild &child, MessageReader &reader) {
    std::vector<int64_t> a, b;
    rapidjson::Document doc;
    for (int i = 0; i < count; ++i) {
        if (!child.send(execRequest("s = input('name? ')")))
            return 1;
        int id = -1;
        while (id < 0 && reader.next(doc)) {
            auto m = doc.FindMember("id");
            if (isMethod(doc, "readIOLine") && m != doc.MemberEnd() && m->value.IsInt())
                id = m->value.GetInt();
        }
        if (id < 0)
            return fprintf(stderr, "rpc_bench: no readIOLine %s\n", reader.error().c_str()), 1;
        char answer[96];
        snprintf(answer, sizeof answer, "{\"jsonrpc\": \"2.0\", \"result\": \"abc\", \"id\": %d}",
                 id);
        int64_t t0 = nowNs();
        if (!child.send(answer) || !awaitMethod(reader, "commandFinished"))
            return fprintf(stderr, "rpc_bench: no commandFinished %s\n", reader.error().c_str()), 1;
        a.push_back(nowNs() - t0);
        int64_t e = oneExec(child, reader);
        if (e < 0)
            return 1;
        b.push_back(e);
    }
    printPaired("request", a, b);
    printf("\n");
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

// Sets the terminal width and runs setup to its end; false (said on
// stderr) when it does not finish.
bool prepare(const char *setup, int columns, PipeChild &child, MessageReader &reader) {
    char tty[128];
    snprintf(
        tty, sizeof tty,
        "{\"jsonrpc\": \"2.0\", \"method\": \"setTTYSize\", \"params\": {\"lines\": 50, \"columns\": %d}}",
        columns);
    child.send(tty);
    if (*setup && (!child.send(execRequest(setup)) || !awaitMethod(reader, "commandFinished")))
        return fprintf(stderr, "rpc_bench: setup did not finish %s\n", reader.error().c_str()),
               false;
    return true;
}

// Runs setup (not timed), then one printing command at the given terminal
// width, timed from the request to its first "tout" and to its
// "commandFinished"; what arrives for it goes to file as well.
int stream(const char *setup, const char *line, int columns, const char *file, PipeChild &child,
           MessageReader &reader) {
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return perror(file), 1;
    int64_t s0 = nowNs();
    if (!prepare(setup, columns, child, reader))
        return 1;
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

// Frames messages straight out of large reads without copying them: a
// message ends where its braces, counted outside strings, close.  Only a
// short message that a read cut in two is moved to the front, so that it
// can be looked at whole.
class RawFramer {
public:
    RawFramer(int fd, int recordFd) : fd_(fd), recordFd_(recordFd), buffer_(1 << 20) {}

    // Reads until a message holding marker (null: the end of input); at
    // the first message holding "tout", firstTout gets the clock.  false
    // when input ends first or cannot be read.
    bool run(const char *marker, int64_t *firstTout) {
        static const char kTout[] = "\"tout\"";
        size_t carried = 0;
        for (;;) {
            ssize_t n = read(fd_, buffer_.data() + carried, buffer_.size() - carried);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n == 0 && marker == nullptr && depth_ == 0;
            bytes_ += static_cast<uint64_t>(n);
            if (recordFd_ >= 0 &&
                write(recordFd_, buffer_.data() + carried, static_cast<size_t>(n)) != n)
                return false;
            const char *data = buffer_.data();
            const size_t end = carried + static_cast<size_t>(n);
            for (size_t i = carried; i < end; ++i) {
                const char c = data[i];
                if (inString_) {
                    if (escaped_)
                        escaped_ = false;
                    else if (c == '\\')
                        escaped_ = true;
                    else if (c == '"')
                        inString_ = false;
                } else if (c == '"') {
                    inString_ = true;
                } else if (c == '{') {
                    if (depth_++ == 0)
                        start_ = i;
                } else if (c == '}' && depth_ > 0 && --depth_ == 0) {
                    ++messages_;
                    if (start_ == kCut)
                        continue;
                    const size_t length = i + 1 - start_;
                    if (firstTout != nullptr && *firstTout == 0 &&
                        memmem(data + start_, length, kTout, sizeof kTout - 1) != nullptr)
                        *firstTout = nowNs();
                    if (marker != nullptr && memmem(data + start_, length, marker, strlen(marker)))
                        return true;
                }
            }
            carried = 0;
            if (depth_ > 0 && start_ != kCut && end - start_ <= kCarry) {
                carried = end - start_;
                memmove(buffer_.data(), data + start_, carried);
                start_ = 0;
            } else if (depth_ > 0) {
                start_ = kCut;
            }
        }
    }
    uint64_t bytes() const { return bytes_; }
    uint64_t messages() const { return messages_; }

private:
    static constexpr size_t kCut = static_cast<size_t>(-1);  // a long message cut by a read
    static constexpr size_t kCarry = 4096;
    int fd_, recordFd_;
    std::vector<char> buffer_;
    size_t start_ = kCut;
    int depth_ = 0;
    bool inString_ = false, escaped_ = false;
    uint64_t bytes_ = 0, messages_ = 0;
};

// The same as stream() with a reader that only frames; file "-": nothing
// is recorded.
int deliver(const char *setup, const char *line, int columns, const char *file, PipeChild &child,
            MessageReader &reader) {
    int fd = strcmp(file, "-") == 0 ? -1 : open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 && strcmp(file, "-") != 0)
        return perror(file), 1;
    if (!prepare(setup, columns, child, reader))
        return 1;
    if (reader.unframed().find_first_not_of(" \t\r\n") != std::string::npos)
        return fprintf(stderr, "rpc_bench: output after the setup's end\n"), 1;
    RawFramer framer(child.outputFd(), fd);
    int64_t first = 0, t0 = nowNs();
    child.send(execRequest(line));
    bool ok = framer.run("\"commandFinished\"", &first);
    double seconds = (nowNs() - t0) / 1e9;
    if (fd >= 0)
        close(fd);
    if (!ok)
        return fprintf(stderr, "rpc_bench: output ended before commandFinished\n"), 1;
    printf("deliver seconds=%.4f wire_bytes=%llu messages=%llu wire_MBps=%.1f first_tout_s=%.4f\n",
           seconds, static_cast<unsigned long long>(framer.bytes()),
           static_cast<unsigned long long>(framer.messages()), framer.bytes() / seconds / 1e6,
           first ? (first - t0) / 1e9 : -1.0);
    return 0;
}

// Reads the file through cat and a pipe with the reader that only frames.
int frameFile(const char *file) {
    PipeChild cat;
    if (!cat.start({"/bin/cat", file}, false))
        return 1;
    RawFramer framer(cat.outputFd(), -1);
    int64_t t0 = nowNs();
    bool ok = framer.run(nullptr, nullptr);
    double seconds = (nowNs() - t0) / 1e9;
    cat.waitExit();
    if (!ok)
        return fprintf(stderr, "rpc_bench: cat's output ended inside a message\n"), 1;
    printf("frame seconds=%.4f wire_bytes=%llu messages=%llu wire_MBps=%.1f\n", seconds,
           static_cast<unsigned long long>(framer.bytes()),
           static_cast<unsigned long long>(framer.messages()), framer.bytes() / seconds / 1e6);
    return 0;
}

// Keeps the calling process (and what it starts later) on one CPU.
bool pinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The command line; returns the usage status 2.
int usage() {
    fprintf(stderr, "usage: rpc_bench [--pin C,S] roundtrip N -- program args...\n"
                    "       rpc_bench [--pin C,S] pair N FLOOR -- program args...\n"
                    "       rpc_bench exec N -- program args...\n"
                    "       rpc_bench getvar N -- program args...\n"
                    "       rpc_bench request N -- program args...\n"
                    "       rpc_bench stream SETUP COMMAND COLUMNS FILE -- program args...\n"
                    "       rpc_bench deliver SETUP COMMAND COLUMNS FILE -- program args...\n"
                    "       rpc_bench parse FILE\n"
                    "       rpc_bench frame FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    int childCpu = -1;
    if (argc > 2 && strcmp(argv[1], "--pin") == 0) {
        int clientCpu = -1;
        if (sscanf(argv[2], "%d,%d", &clientCpu, &childCpu) != 2 || !pinTo(clientCpu))
            return fprintf(stderr, "rpc_bench: cannot pin to %s\n", argv[2]), 2;
        argv += 2;
        argc -= 2;
    }
    if (argc < 3)
        return usage();
    std::string mode = argv[1];
    if (mode == "parse")
        return parseFile(argv[2]);
    if (mode == "frame")
        return frameFile(argv[2]);
    auto pinChild = [childCpu](PipeChild &c) {
        if (childCpu >= 0)
            c.setChildSetup([childCpu] { pinTo(childCpu); });
    };
    int dash = 2;
    while (dash < argc && strcmp(argv[dash], "--") != 0)
        ++dash;
    if (dash + 1 >= argc)
        return usage();
    PipeChild child;
    pinChild(child);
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
    if (mode == "getvar" && dash == 3)
        rc = getVars(atoi(argv[2]), child, reader);
    if (mode == "request" && dash == 3)
        rc = answeredRequests(atoi(argv[2]), child, reader);
    if (mode == "stream" && dash == 6)
        rc = stream(argv[2], argv[3], atoi(argv[4]), argv[5], child, reader);
    if (mode == "deliver" && dash == 6)
        rc = deliver(argv[2], argv[3], atoi(argv[4]), argv[5], child, reader);
    if (mode == "pair" && dash == 4) {
        std::vector<std::string> floorArgs;
        for (const char *p = argv[3]; *p;) {
            size_t n = strcspn(p, " ");
            if (n)
                floorArgs.emplace_back(p, n);
            p += n + (p[n] == ' ');
        }
        PipeChild floor;
        pinChild(floor);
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

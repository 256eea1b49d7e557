// A child process on two pipes, and a reader that frames the JSON objects
// it writes (braces counted outside strings) and parses each one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include <rapidjson/document.h>

#include "framing.h"  // the server's own brace counter

// Starts argv[0] with argv (no shell); its stdin and stdout are pipes.
// stdinFromPipe false: the child's stdin is /dev/null.
class PipeChild {
public:
    bool start(const std::vector<std::string> &argv, bool stdinFromPipe = true);
    // Writes every byte; false on error.
    bool send(const std::string &bytes) const;
    // Closes the child's stdin, waits for its exit; its status or -1.
    int finish();
    int out() const { return fromChild_; }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
};

// Frames and parses the messages read from a descriptor in large chunks.
class MessageReader {
public:
    explicit MessageReader(int fd) : fd_(fd) {}
    // The next message parsed into doc; false at end of input or on a
    // message that is not strict JSON (then error() says so).
    bool next(rapidjson::Document &doc);
    // Every byte read so far goes to this descriptor too (-1: none).
    void record(int fd) { recordFd_ = fd; }
    uint64_t bytesRead() const { return bytesRead_; }
    const std::string &error() const { return error_; }

private:
    bool fill();
    bool frame(std::string &text);

    int fd_;
    int recordFd_ = -1;
    uint64_t bytesRead_ = 0;
    std::vector<char> chunk_ = std::vector<char>(1 << 16);
    size_t pos_ = 0;
    size_t end_ = 0;
    std::string text_;
    MessageFramer braces_;
    std::string error_;
};

// Nanoseconds of the monotonic clock.
int64_t nowNs();

// A program run as a child on two pipes, and a reader that frames the JSON
// objects it writes with the server's own brace counter.  Shared by the
// server's process tests and the benchmark client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <rapidjson/document.h>

#include "framing.h"

// Frames the messages read from a descriptor in large chunks: bytes before
// an object's first brace are skipped, an object ends where its braces
// (counted outside strings) close.  Bytes read but not yet taken stay for
// the next call, also across a timeout.
class MessageReader {
public:
    explicit MessageReader(int fd = -1) : fd_(fd) {}
    // The raw text of the next whole message; false when none is whole
    // within timeoutMs (negative: no limit) or the output has ended.
    bool next(std::string &text, int timeoutMs = -1);
    // The next message parsed into doc; false at end of input or on a
    // message that is not strict JSON (then error() says so).
    bool next(rapidjson::Document &doc);
    // Reads what arrives within timeoutMs (negative: no limit) and keeps
    // it for next(); false on timeout or at the end of the output.
    bool fill(int timeoutMs = -1);
    // Every byte read from now on goes to this descriptor too (-1: none).
    void record(int fd) { recordFd_ = fd; }
    uint64_t bytesRead() const { return bytesRead_; }
    // Bytes read that do not make a whole message yet.
    std::string unframed() const { return buffer_.substr(begin_); }
    // Reads nothing more: the descriptor has been closed.
    void markEnded() { ended_ = true; }
    const std::string &error() const { return error_; }

private:
    int fd_;
    int recordFd_ = -1;
    bool ended_ = false;
    uint64_t bytesRead_ = 0;
    std::string buffer_;  // bytes read and not taken yet
    size_t scanned_ = 0;  // how far buffer_ has gone through braces_
    size_t begin_ = 0;    // where the message being framed starts
    MessageFramer braces_;
    std::string error_;
};

// Starts argv[0] with argv (no shell); its standard input and output are
// pipes, its other descriptors are the caller's.  SIGPIPE is ignored in the
// caller, so a write to a child that has gone fails instead of killing it;
// the child gets the default action back.
class PipeChild {
public:
    PipeChild() = default;
    // A child still running is killed.
    ~PipeChild();
    PipeChild(const PipeChild &) = delete;
    PipeChild &operator=(const PipeChild &) = delete;

    // stdinFromPipe false: the child's standard input is /dev/null.
    bool start(const std::vector<std::string> &argv, bool stdinFromPipe = true);
    // Writes every byte to the child's standard input; false on error.
    bool send(const std::string &bytes) const;
    // Closes the child's standard input (its end of input).
    void closeInput();
    // Closes this end of the child's standard output: its reader is gone.
    void closeOutput();
    // Runs in the child just before the program starts (set before start()).
    void setChildSetup(std::function<void()> setup) { childSetup_ = std::move(setup); }
    // The child's standard output.
    MessageReader &output() { return output_; }
    // The descriptor output() reads, for a reader of its own.
    int outputFd() const { return fromChild_; }
    // The exit code (0 to 255), -1 when it did not end within timeoutMs
    // (negative: no limit; it is then killed), -2 when it ended by a
    // signal.  What it writes meanwhile is read into output(), so that it
    // never blocks on a full pipe.
    int waitExit(int timeoutMs = -1);
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    MessageReader output_;
    std::function<void()> childSetup_;
};

// Milliseconds and nanoseconds of the monotonic clock.
int64_t nowMs();
int64_t nowNs();

/*
 * Runs a program as a child process whose standard input and output are pipes, and splits what it
 * writes into JSON objects. MessageReader::fill polls and reads chunks into buffer_, optionally
 * copying them to a record descriptor. next() scans the buffer through the brace counter and
 * returns each complete object, and the Document overload also parses it strictly.
 * PipeChild::start forks, execs and points output_ at the read end of the output pipe. waitExit
 * keeps draining that pipe while it polls for the child's exit.
 */
#include "pipe_child.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "json_output.h"  // fdWrite: the server's write loop

namespace {

constexpr size_t kChunkSize = 1 << 16;

void closeFd(int &fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

}  // namespace

bool MessageReader::fill(int timeoutMs) {
    if (ended_)
        return false;
    if (timeoutMs >= 0) {
        struct pollfd p = {fd_, POLLIN, 0};
        int rc;
        while ((rc = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        if (rc <= 0)
            return false;
    }
    // What is taken already goes before the buffer grows.
    buffer_.erase(0, begin_);
    scanned_ -= begin_;
    begin_ = 0;
    size_t old = buffer_.size();
    buffer_.resize(old + kChunkSize);
    ssize_t n;
    while ((n = read(fd_, &buffer_[old], kChunkSize)) < 0 && errno == EINTR) {
    }
    // A read of 0 (end of file) or a failed read leaves the buffer as it was and ends the reader
    // for good.
    buffer_.resize(old + static_cast<size_t>(n > 0 ? n : 0));
    if (n <= 0) {
        ended_ = true;
        return false;
    }
    // A short write to the record descriptor also ends the reader, with error() set.
    if (recordFd_ >= 0 && fdWrite(recordFd_, &buffer_[old], static_cast<uint64_t>(n)) != n) {
        error_ = "the bytes read could not be recorded";
        ended_ = true;
        return false;
    }
    bytesRead_ += static_cast<uint64_t>(n);
    return true;
}

bool MessageReader::next(std::string &text, int timeoutMs) {
    // The deadline is fixed once, so timeoutMs bounds the whole call, however many fills it takes.
    const int64_t deadline = timeoutMs < 0 ? 0 : nowMs() + timeoutMs;
    for (;;) {
        while (scanned_ < buffer_.size()) {
            char c = buffer_[scanned_++];
            // Bytes outside an object that are not '{' move begin_ past them, so they never become
            // part of a message.
            if (braces_.depth == 0 && c != '{') {
                begin_ = scanned_;
                continue;
            }
            // When the counter reports that the object's braces have closed, the text from begin_
            // to scanned_ is one whole message.
            if (braces_.feed(c)) {
                braces_.reset();
                text.assign(buffer_, begin_, scanned_ - begin_);
                begin_ = scanned_;
                return true;
            }
        }
        int left = -1;
        if (timeoutMs >= 0) {
            int64_t ms = deadline - nowMs();
            if (ms <= 0)
                return false;
            left = static_cast<int>(ms);
        }
        // left stays -1 when there is no limit, so fill blocks until data or end of input.
        if (!fill(left))
            return false;
    }
}

bool MessageReader::next(rapidjson::Document &doc) {
    std::string text;
    if (!next(text))
        return false;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        error_ = "message is not strict JSON: " + text.substr(0, 200);
        return false;
    }
    return true;
}

PipeChild::~PipeChild() {
    closeInput();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    closeFd(fromChild_);
}

bool PipeChild::start(const std::vector<std::string> &argv, bool stdinFromPipe) {
    if (argv.empty() || pid_ > 0)
        return false;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
        signal(SIGPIPE, SIG_DFL);
        // The pipe ends carry O_CLOEXEC, but the copies dup2 makes on 0 and 1 do not, so only
        // those survive execv.
        int input = stdinFromPipe ? in[0] : open("/dev/null", O_RDONLY);
        dup2(input, 0);
        dup2(out[1], 1);
        if (childSetup_)
            childSetup_();
        execv(args[0], args.data());
        // If execv fails, the child exits with 127, which waitExit reports as that exit code.
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (!stdinFromPipe)
        closeInput();
    output_ = MessageReader(fromChild_);
    return pid_ > 0;
}

bool PipeChild::send(const std::string &bytes) const {
    return fdWrite(toChild_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

void PipeChild::closeInput() {
    closeFd(toChild_);
}

void PipeChild::closeOutput() {
    closeFd(fromChild_);
    output_.markEnded();
}

int PipeChild::waitExit(int timeoutMs) {
    if (pid_ <= 0)
        return -1;
    const int64_t deadline = nowMs() + timeoutMs;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            break;
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return -1;
        }
        if (timeoutMs >= 0 && nowMs() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        // Reading output for up to 5 ms keeps a child that is still writing from stalling on a
        // full pipe. When nothing arrives, the loop sleeps 2 ms before checking waitpid again.
        if (!output_.fill(5))
            usleep(2000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
}

int64_t nowMs() {
    return nowNs() / 1000000;
}

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

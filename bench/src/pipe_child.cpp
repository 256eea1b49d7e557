/*
 * Starts a program on two pipes and reads what it writes. PipeChild::start forks and execs it,
 * send writes requests to its stdin, and finish closes that stdin, drains its stdout and reaps it.
 * MessageReader reads the child's stdout in 64 KiB chunks, frames JSON objects with the brace
 * counter and parses each with rapidjson. pos_ and end_ persist across calls, so the rest of a
 * chunk feeds the next message.
 */
#include "pipe_child.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

bool PipeChild::start(const std::vector<std::string> &argv, bool stdinFromPipe) {
    int in[2], out[2];
    if (pipe(in) != 0)
        return false;
    if (pipe(out) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    // With SIGPIPE ignored, writing to a child that has exited fails with an error, and send
    // returns false instead of this process being killed.
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
        if (stdinFromPipe) {
            dup2(in[0], 0);
        } else {
            int null = open("/dev/null", O_RDONLY);
            dup2(null, 0);
        }
        dup2(out[1], 1);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; finish then reports 127.
        _exit(127);
    }
    // The parent must close these ends too, or the child's stdout would never reach end of file
    // while a write end stayed open.
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    if (!stdinFromPipe) {
        close(toChild_);
        toChild_ = -1;
    }
    return pid_ > 0;
}

bool PipeChild::send(const std::string &bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(toChild_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int PipeChild::finish() {
    if (toChild_ >= 0)
        close(toChild_);
    toChild_ = -1;
    // Drain what is left so the child never blocks on a full pipe.
    char sink[1 << 16];
    // Ends when the child closes its stdout, usually by exiting.
    while (fromChild_ >= 0 && read(fromChild_, sink, sizeof sink) > 0) {
    }
    if (fromChild_ >= 0)
        close(fromChild_);
    fromChild_ = -1;
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool MessageReader::fill() {
    for (;;) {
        ssize_t n = read(fd_, chunk_.data(), chunk_.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        // Bytes are mirrored before framing; a short write fails the read.
        if (recordFd_ >= 0 && write(recordFd_, chunk_.data(), static_cast<size_t>(n)) != n)
            return false;
        bytesRead_ += static_cast<uint64_t>(n);
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
    }
}

// Takes bytes until one object is whole; bytes between objects are skipped.
bool MessageReader::frame(std::string &text) {
    for (;;) {
        if (pos_ == end_ && !fill())
            return false;
        size_t start = pos_;
        while (pos_ < end_) {
            char c = chunk_[pos_++];
            // Between objects, start moves past each byte, so for "\n{}" the copy begins at index
            // 1.
            if (braces_.depth == 0 && c != '{') {
                start = pos_;
                continue;
            }
            if (braces_.feed(c)) {
                braces_.reset();
                text_.append(chunk_.data() + start, pos_ - start);
                text.swap(text_);
                text_.clear();
                return true;
            }
        }
        // An object cut by the chunk's end keeps its first part in text_ until a later fill
        // completes it.
        text_.append(chunk_.data() + start, pos_ - start);
    }
}

bool MessageReader::next(rapidjson::Document &doc) {
    std::string text;
    if (!frame(text))
        return false;
    // The encoding check rejects bytes that are not valid UTF-8.
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str(), text.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        error_ = "message is not strict JSON: " + text.substr(0, 200);
        return false;
    }
    return true;
}

int64_t nowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Captures what the calling process writes to descriptor 1 (pipe + dup2),
// read by a thread so that long output never blocks the writer.
#pragma once

#include <string>
#include <thread>
#include <unistd.h>

class StdoutCapture {
public:
    StdoutCapture() {
        if (pipe(fds_) != 0)
            return;
        saved_ = dup(1);
        dup2(fds_[1], 1);
        close(fds_[1]);
        reader_ = std::thread([this] {
            char chunk[4096];
            ssize_t n;
            while ((n = read(fds_[0], chunk, sizeof chunk)) > 0)
                text_.append(chunk, static_cast<size_t>(n));
        });
    }
    ~StdoutCapture() { finish(); }
    // Restores descriptor 1 and returns everything written meanwhile.
    const std::string &finish() {
        if (saved_ >= 0) {
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
            reader_.join();
            close(fds_[0]);
        }
        return text_;
    }

private:
    int fds_[2] = {-1, -1};
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

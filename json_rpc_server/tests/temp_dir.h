// Test helper: a fresh directory for the files a test hands the engine.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

// A fresh directory under /tmp, removed with its files at the end.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/zel_machine_test_XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "/tmp";
    }
    ~TempDir() {
        for (const std::string &f : files_)
            unlink(f.c_str());
        rmdir(path_.c_str());
    }
    // Writes a file of that name and returns its path.
    std::string write(const std::string &name, const std::string &text) {
        const std::string file = path_ + "/" + name;
        std::ofstream(file) << text;
        files_.push_back(file);
        return file;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
    std::vector<std::string> files_;
};

#include "server_process.h"

#include "framing.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ServerProcess::~ServerProcess() {
    closeInput();
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fromServer_ >= 0)
        close(fromServer_);
}

bool ServerProcess::start(const std::vector<std::string> &args, const std::string &program) {
    std::string path = program.empty() ? std::string(ZEL_MACHINE_PATH) : program;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return false;
    }
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    signal(SIGPIPE, SIG_IGN);
    pid_ = fork();
    if (pid_ == 0) {
        signal(SIGPIPE, SIG_DFL);
        dup2(in[0], 0);
        dup2(out[1], 1);
        if (childSetup_)
            childSetup_();
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toServer_ = in[1];
    fromServer_ = out[0];
    return pid_ > 0;
}

bool ServerProcess::send(const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(toServer_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads what is available within the limit; false on timeout or end.
bool ServerProcess::fillOutput(int timeoutMs) {
    if (outputEnded_)
        return false;
    struct pollfd p = {fromServer_, POLLIN, 0};
    int rc = poll(&p, 1, timeoutMs);
    if (rc <= 0)
        return false;
    char chunk[65536];
    ssize_t n = read(fromServer_, chunk, sizeof chunk);
    if (n <= 0) {
        outputEnded_ = true;
        return false;
    }
    pending_.append(chunk, static_cast<size_t>(n));
    return true;
}

// Takes one whole object off the front of pending_ (bytes before its first
// brace are dropped).
bool ServerProcess::frameOne(std::string &text) {
    size_t start = pending_.find('{');
    if (start == std::string::npos)
        return false;
    MessageFramer framer;
    for (size_t i = start; i < pending_.size(); ++i) {
        if (framer.feed(pending_[i])) {
            text = pending_.substr(start, i + 1 - start);
            size_t next = i + 1;
            if (next < pending_.size() && pending_[next] == '\n')
                ++next;
            pending_.erase(0, next);
            return true;
        }
    }
    return false;
}

bool ServerProcess::readMessage(std::string &text, int timeoutMs) {
    int64_t deadline = nowMs() + timeoutMs;
    while (!frameOne(text)) {
        int64_t left = deadline - nowMs();
        if (left <= 0 || !fillOutput(static_cast<int>(left)))
            return frameOne(text);
    }
    return true;
}

bool ServerProcess::readUntil(const std::function<bool(const rapidjson::Document &)> &match,
                              rapidjson::Document &doc, std::string *text, int timeoutMs) {
    for (size_t i = 0; i < unread_.size(); ++i) {
        if (parseMessage(unread_[i], doc) && match(doc)) {
            if (text != nullptr)
                *text = unread_[i];
            unread_.erase(unread_.begin() + static_cast<long>(i));
            return true;
        }
    }
    int64_t deadline = nowMs() + timeoutMs;
    std::string message;
    for (;;) {
        int64_t left = deadline - nowMs();
        if (left <= 0 || !readMessage(message, static_cast<int>(left)))
            return false;
        if (parseMessage(message, doc) && match(doc)) {
            if (text != nullptr)
                *text = message;
            return true;
        }
        skipped_.push_back(message);
        unread_.push_back(message);
    }
}

bool ServerProcess::readReply(int id, rapidjson::Document &doc, std::string *text, int timeoutMs) {
    auto match = [id](const rapidjson::Document &d) {
        if (!d.IsObject() || d.HasMember("method"))
            return false;
        if (!d.HasMember("result") && !d.HasMember("error"))
            return false;
        auto it = d.FindMember("id");
        if (it == d.MemberEnd())
            return false;
        if (id < 0)
            return it->value.IsNull();
        return it->value.IsInt() && it->value.GetInt() == id;
    };
    return readUntil(match, doc, text, timeoutMs);
}

bool ServerProcess::readMethod(const std::string &method, rapidjson::Document &doc,
                               std::string *text, int timeoutMs) {
    auto match = [&method](const rapidjson::Document &d) {
        if (!d.IsObject())
            return false;
        auto it = d.FindMember("method");
        return it != d.MemberEnd() && it->value.IsString() && method == it->value.GetString();
    };
    return readUntil(match, doc, text, timeoutMs);
}

void ServerProcess::closeInput() {
    if (toServer_ >= 0) {
        close(toServer_);
        toServer_ = -1;
    }
}

void ServerProcess::closeOutput() {
    if (fromServer_ >= 0) {
        close(fromServer_);
        fromServer_ = -1;
    }
    outputEnded_ = true;
}

int ServerProcess::waitExit(int timeoutMs) {
    if (pid_ <= 0)
        return -1;
    int64_t deadline = nowMs() + timeoutMs;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_)
            break;
        if (nowMs() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        // Keep the output pipe drained so the server never blocks writing.
        if (!fillOutput(5))
            usleep(2000);
    }
    pid_ = -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return -2;
}

bool parseMessage(const std::string &text, rapidjson::Document &doc) {
    doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    return !doc.HasParseError();
}

std::string request(const std::string &method, const std::string &paramsJson, int id) {
    std::string text = "{\"jsonrpc\": \"2.0\", \"method\": \"" + method + "\"";
    if (!paramsJson.empty())
        text += ", \"params\": " + paramsJson;
    if (id >= 0)
        text += ", \"id\": " + std::to_string(id);
    return text + "}";
}

// A zel_machine child process driven over pipes (a PipeChild): raw bytes in,
// messages out (framed by counting braces outside strings), found by id or
// method, and its exit status.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <rapidjson/document.h>

#include "pipe_child.h"

class ServerProcess {
public:
    // Starts the program (ZEL_MACHINE_PATH unless given) with the arguments
    // after its path; no shell.  false when it cannot be started.
    bool start(const std::vector<std::string> &args = {}, const std::string &program = "");
    // Writes every byte to the server's standard input.
    bool send(const std::string &bytes);
    // The next whole message, its raw text; false on timeout or end of output.
    bool readMessage(std::string &text, int timeoutMs = 10000);
    // The first message, in the order sent, that satisfies match and has not
    // been taken yet, parsed into doc and its raw text into text.  Messages
    // passed over stay for later reads and are listed in skipped().
    bool readUntil(const std::function<bool(const rapidjson::Document &)> &match,
                   rapidjson::Document &doc, std::string *text = nullptr, int timeoutMs = 10000);
    // The reply (result or error) with this id, or an error with "id" null
    // when id is negative.
    bool readReply(int id, rapidjson::Document &doc, std::string *text = nullptr,
                   int timeoutMs = 10000);
    // Waits for the notification or request with that method.
    bool readMethod(const std::string &method, rapidjson::Document &doc,
                    std::string *text = nullptr, int timeoutMs = 10000);
    // Closes the server's standard input.
    void closeInput();
    // Closes this end of the server's standard output: its reader is gone.
    void closeOutput();
    // Runs in the child just before the program starts (set before start()).
    void setChildSetup(std::function<void()> setup) { child_.setChildSetup(std::move(setup)); }
    // The exit code (0 to 255), -1 when it did not end in time (it is then
    // killed), -2 when it ended by a signal.
    int waitExit(int timeoutMs = 10000);
    // Bytes read from the server that do not yet make a whole message.
    std::string unframed() { return child_.output().unframed(); }
    // Every message read so far and passed over by readUntil.
    const std::vector<std::string> &skipped() const { return skipped_; }
    pid_t pid() const { return child_.pid(); }

private:
    PipeChild child_;
    std::vector<std::string> skipped_;
    std::vector<std::string> unread_;
};

// Parses text; false when it is not one JSON value.
bool parseMessage(const std::string &text, rapidjson::Document &doc);
// A request text: {"jsonrpc": "2.0", "method": ..., "params": <json>, "id": ...};
// paramsJson empty: no "params"; id < 0: no "id".
std::string request(const std::string &method, const std::string &paramsJson = "", int id = -1);

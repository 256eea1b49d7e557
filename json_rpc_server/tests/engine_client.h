// Test helper: a client of a running zel_machine, on top of ServerProcess.
// It sends command lines and answers, and collects the server's messages.
#pragma once

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "server_process.h"

class EngineClient {
public:
    // Starts zel_machine and waits for "serverReady"; false when it does not come.
    bool startReady();
    // Sends the command line with "exec" (no reply is expected).
    void exec(const std::string &line);
    // Reads messages into log() until one with this method arrives; that one
    // is parsed into doc.  false on timeout or end of output.
    bool collectUntil(const std::string &method, rapidjson::Document &doc, int timeoutMs = 10000);
    // Reads messages into log() until the reply (result or error) with this
    // id; parsed into doc.
    bool collectReply(int id, rapidjson::Document &doc, int timeoutMs = 10000);
    // Runs the command line and collects its messages until "commandFinished".
    bool run(const std::string &line, int timeoutMs = 10000);
    // Sends a reply to a server request: "result" is resultJson.
    void answer(int id, const std::string &resultJson);
    // The params of the first logged message with this method, parsed into
    // doc; false when there is none.
    bool logged(const std::string &method, rapidjson::Document &doc) const;
    // How many logged messages have this method.
    int countLogged(const std::string &method) const;
    // Runs print(expr) and returns the text of its output ("tout" params
    // "s" joined); "<none>" when the command produced no output.
    std::string printed(const std::string &expr);
    // Forgets the logged messages.
    void clearLog() { log_.clear(); }
    const std::vector<std::string> &log() const { return log_; }
    ServerProcess &server() { return server_; }

private:
    ServerProcess server_;
    std::vector<std::string> log_;
};

// The "method" of a parsed message, "" when it has none.
std::string methodOf(const rapidjson::Value &doc);
// A JSON string literal holding text.
std::string jsonString(const std::string &text);

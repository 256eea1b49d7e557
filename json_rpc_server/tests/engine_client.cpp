/*
 * Drives a zel_machine server process through ServerProcess: command lines and answers go out as
 * JSON-RPC text, and every message read back is kept in log_ before it is parsed into the caller's
 * document. collectUntil and collectReply are the two read loops. run, printed and startReady are
 * built on collectUntil, so they return only once the awaited message arrives or the read times
 * out or ends. logged, countLogged and printed parse the kept texts again, so what they see
 * depends on when clearLog was last called.
 */
#include "engine_client.h"

#include <gtest/gtest.h>

// Gives "" for a non-object, a missing method or a method that is not a string, so callers can
// compare against a method name without checking types first.
std::string methodOf(const rapidjson::Value &doc) {
    if (!doc.IsObject())
        return "";
    auto it = doc.FindMember("method");
    return it != doc.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
}

// Escapes only quotes, reverse solidi and line ends; for example the text a"b becomes "a\"b" and a
// line end becomes \n, while other bytes are copied unchanged.
std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

bool EngineClient::startReady() {
    if (!server_.start())
        return false;
    rapidjson::Document doc;
    return collectUntil("serverReady", doc, 20000);
}

void EngineClient::exec(const std::string &line) {
    server_.send(request("exec", jsonString(line)));
}

// Text that is not JSON is logged and reported as a test failure, but reading goes on. Earlier
// messages stay in the log, so the caller can look at output that came before the awaited method.
bool EngineClient::collectUntil(const std::string &method, rapidjson::Document &doc,
                                int timeoutMs) {
    std::string text;
    while (server_.readMessage(text, timeoutMs)) {
        log_.push_back(text);
        if (!parseMessage(text, doc)) {
            ADD_FAILURE() << "a message that is not JSON:\n" << text;
            continue;
        }
        if (methodOf(doc) == method)
            return true;
    }
    return false;
}

// Skips requests and notifications (anything with a method) and unparsable text without any
// failure, so server requests that arrive before the reply only land in the log.
bool EngineClient::collectReply(int id, rapidjson::Document &doc, int timeoutMs) {
    std::string text;
    while (server_.readMessage(text, timeoutMs)) {
        log_.push_back(text);
        if (!parseMessage(text, doc) || !doc.IsObject() || doc.HasMember("method"))
            continue;
        auto it = doc.FindMember("id");
        if (it != doc.MemberEnd() && it->value.IsInt() && it->value.GetInt() == id)
            return true;
    }
    return false;
}

bool EngineClient::run(const std::string &line, int timeoutMs) {
    exec(line);
    rapidjson::Document doc;
    return collectUntil("commandFinished", doc, timeoutMs);
}

void EngineClient::answer(int id, const std::string &resultJson) {
    server_.send("{\"jsonrpc\": \"2.0\", \"result\": " + resultJson +
                 ", \"id\": " + std::to_string(id) + "}");
}

// The whole message is parsed into doc, and doc is reused for each logged text, so on false it
// holds whatever was parsed last.
bool EngineClient::logged(const std::string &method, rapidjson::Document &doc) const {
    for (const std::string &text : log_) {
        if (parseMessage(text, doc) && methodOf(doc) == method)
            return true;
    }
    return false;
}

int EngineClient::countLogged(const std::string &method) const {
    int n = 0;
    rapidjson::Document doc;
    for (const std::string &text : log_)
        n += parseMessage(text, doc) && methodOf(doc) == method;
    return n;
}

// Clears the log first so that only this command's output is joined; "<no end>" means
// commandFinished did not come within the default timeout.
std::string EngineClient::printed(const std::string &expr) {
    clearLog();
    if (!run("print(" + expr + ")"))
        return "<no end>";
    std::string out;
    bool any = false;
    rapidjson::Document doc;
    for (const std::string &text : log_) {
        if (!parseMessage(text, doc) || methodOf(doc) != "tout")
            continue;
        any = true;
        // Joins the s member of params from every tout message, in the order the messages were
        // logged.
        out += doc["params"]["s"].GetString();
    }
    return any ? out : "<none>";
}

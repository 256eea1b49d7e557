/*
 * Drives a server child through a PipeChild: start builds the argument vector, send writes raw
 * bytes, and the reads take framed messages from the child's output. readUntil is the core of
 * readReply and readMethod. It first searches messages that earlier reads passed over, then reads
 * new ones until one matches or the deadline passes, so messages can be awaited out of order
 * without being lost. request builds client request text to pass to send.
 */
#include "server_process.h"

bool ServerProcess::start(const std::vector<std::string> &args, const std::string &program) {
    // argv[0] is the program path, which is ZEL_MACHINE_PATH when program is empty.
    std::vector<std::string> argv{program.empty() ? std::string(ZEL_MACHINE_PATH) : program};
    argv.insert(argv.end(), args.begin(), args.end());
    return child_.start(argv);
}

bool ServerProcess::send(const std::string &bytes) {
    return child_.send(bytes);
}

bool ServerProcess::readMessage(std::string &text, int timeoutMs) {
    return child_.output().next(text, timeoutMs);
}

bool ServerProcess::readUntil(const std::function<bool(const rapidjson::Document &)> &match,
                              rapidjson::Document &doc, std::string *text, int timeoutMs) {
    // Messages passed over by earlier reads are searched first, in arrival order, so a read still
    // finds one that arrived before it was called.
    for (size_t i = 0; i < unread_.size(); ++i) {
        if (parseMessage(unread_[i], doc) && match(doc)) {
            if (text != nullptr)
                *text = unread_[i];
            // Only unread_ drops the taken message; skipped_ keeps it as a record.
            unread_.erase(unread_.begin() + static_cast<long>(i));
            return true;
        }
    }
    // A single deadline covers all the reads, so timeoutMs bounds the whole wait, not each
    // message.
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
        // A message that does not match goes into both lists: skipped_ for inspection, unread_ for
        // later reads.
        skipped_.push_back(message);
        unread_.push_back(message);
    }
}

bool ServerProcess::readReply(int id, rapidjson::Document &doc, std::string *text, int timeoutMs) {
    auto match = [id](const rapidjson::Document &d) {
        // A message with a method is a request or a notification, never a reply.
        if (!d.IsObject() || d.HasMember("method"))
            return false;
        if (!d.HasMember("result") && !d.HasMember("error"))
            return false;
        auto it = d.FindMember("id");
        if (it == d.MemberEnd())
            return false;
        // A negative id asks for a reply whose id is null, such as an error for a message without
        // a readable id.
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
    child_.closeInput();
}

void ServerProcess::closeOutput() {
    child_.closeOutput();
}

int ServerProcess::waitExit(int timeoutMs) {
    return child_.waitExit(timeoutMs);
}

bool parseMessage(const std::string &text, rapidjson::Document &doc) {
    // The iterative parser does not recurse into nested values, and the explicit length bounds it
    // to the text.
    doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str(), text.size());
    return !doc.HasParseError();
}

std::string request(const std::string &method, const std::string &paramsJson, int id) {
    std::string text = "{\"jsonrpc\": \"2.0\", \"method\": \"" + method + "\"";
    if (!paramsJson.empty())
        text += ", \"params\": " + paramsJson;
    // With a negative id the text has no id, which makes it a notification.
    if (id >= 0)
        text += ", \"id\": " + std::to_string(id);
    return text + "}";
}

// Parse and envelope checks of a client message and every error reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include "envelope.h"
#include "json_members.h"

// The "message" of every -32600 reply; front ends match on this exact text.
inline constexpr char kEnvelopeErrorMessage[] = "JSON fails JSON-RPC 2.0 specification.";

int validateJson(const RequestDocument &request);
// The envelope checks, with the message's envelope read already.
int validateJsonRpc(const RequestDocument &request, const Envelope &envelope);
int reportUnknownMethod(const RequestDocument &request);
int reportResponseWithoutRequest(const RequestDocument &request, const std::string &method);
int reportInternalError(const char *text);

// Parses text into request with the strict settings, iteratively so that no
// nesting depth can exhaust the stack.  Errors and offsets are those of the
// recursive parse.
void parseRequest(RequestDocument &request, const char *text);

// A client message parsed as parseRequest parses it, into a document whose values live
// in one block, measured by a first pass over the text before the parse, so
// that no block is missing halfway through (the parser would write through
// it).  Small messages take a block inside this object, others the heap; a
// short one is not measured: it is copied into the local block and parsed
// there in place, its values fitting the rest of that block anyway.
class ParsedRequest {
public:
    ParsedRequest() = default;
    ~ParsedRequest();
    ParsedRequest(const ParsedRequest &) = delete;
    ParsedRequest &operator=(const ParsedRequest &) = delete;

    // false when memory ran out before the text was parsed; the document is
    // then not to be read.  Called once.
    bool parse(const char *text);
    const RequestDocument &document() const { return *document_; }
    // The bytes the values could take, and those they took (tests).
    size_t blockSize() const { return blockSize_; }
    size_t poolCapacity() const;

    static constexpr size_t kLocalBlock = 4096;

private:
    void parseShort(const char *text, size_t length);
    bool parseLong(const char *text);
    void startDocument(char *block, size_t size);

    alignas(8) char local_[kLocalBlock];
    char *heap_ = nullptr;
    size_t blockSize_ = 0;
    CheckedAllocator stackAllocator_;
    std::optional<rapidjson::MemoryPoolAllocator<>> pool_;
    std::optional<RequestDocument> document_;
};
// The request's "id" as "%d" when it is a signed 32-bit integer, else "null".
void formIdText(const RequestDocument &request, char idText[32]);
// The -32602 reply with the given data text (unescaped here); returns -1.
int reportInvalidParams(const char *idText, const char *data);

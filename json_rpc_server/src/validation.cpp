// Parse and envelope checks of a client message, and every error reply.
// Runs on the main thread, except reportInvalidParams (worker threads).
#include "validation.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "checked_memory.h"
#include "flat_object.h"
#include "json_output.h"

namespace {

const char kNotObject[] = "The JSON must be an object.";
const char kJsonrpcMissing[] = "The \"jsonrpc\" key is missing.";
const char kJsonrpcWrong[] = "The \"jsonrpc\" key must equal the string \"2.0\".";
const char kMethodNotString[] = "The \"method\" key must be a string.";
const char kNoMethodOrResult[] = "The JSON needs either the \"method\" or \"result\" key.";
const char kIdNotInteger[] = "The \"id\" is not an integer.";

// Lines 1 to 4 of an error reply.
void writeErrorHead(int code) {
    jprintf(0, "{");
    jprintf(1, "\"jsonrpc\": \"2.0\",");
    jprintf(1, "\"error\": {");
    jprintf(2, "\"code\": %d,", code);
}

// Lines 7 to 9 of an error reply.
void writeErrorTail(const char *idText) {
    jprintf(1, "},");
    jprintf(1, "\"id\": %s", idText);
    jprintf(0, "}");
}

// A whole error reply whose data is one string; data is escaped when asked.
void writeStringError(int code, const char *message, const char *data, bool escape,
                      const char *idText) {
    jlock();
    writeErrorHead(code);
    jprintf(2, "\"message\": \"%s\",", message);
    jprintf(2, "\"data\": \"%s\"", escape ? escapeJson(data) : data);
    writeErrorTail(idText);
    junlock();
}

// The -32600 reply listing the violations in the order found.
void writeViolations(const std::vector<std::string> &violations, const char *idText) {
    jlock();
    writeErrorHead(-32600);
    jprintf(2, "\"message\": \"%s\",", kEnvelopeErrorMessage);
    jprintf(2, "\"data\": [");
    for (size_t i = 0; i < violations.size(); ++i)
        jprintf(3, "\"%s\"%s", escapeJson(violations[i].c_str()),
                i + 1 < violations.size() ? "," : "");
    jprintf(2, "]");
    writeErrorTail(idText);
    junlock();
}

// The three envelope check groups, each adding at most one text.
void collectViolations(const Envelope &envelope, std::vector<std::string> &violations) {
    const rapidjson::Value *jsonrpc = envelope.jsonrpc;
    if (jsonrpc == nullptr)
        violations.emplace_back(kJsonrpcMissing);
    else if (!jsonrpc->IsString() || jsonrpc->GetStringLength() != 3 ||
             memcmp(jsonrpc->GetString(), "2.0", 3) != 0)
        violations.emplace_back(kJsonrpcWrong);

    if (envelope.method != nullptr && !envelope.method->IsString())
        violations.emplace_back(kMethodNotString);
    else if (envelope.method == nullptr && envelope.result == nullptr)
        violations.emplace_back(kNoMethodOrResult);

    if (envelope.id != nullptr && !envelope.id->IsInt())
        violations.emplace_back(kIdNotInteger);
}

// The "id" as "%d" when it is a signed 32-bit integer, else "null".
void formIdText(const rapidjson::Value *id, char idText[32]) {
    if (id != nullptr && id->IsInt())
        snprintf(idText, 32, "%d", id->GetInt());
    else
        snprintf(idText, 32, "null");
}

// Adds up, event by event, the blocks that the document takes from its
// allocator while the same text is parsed into it: one per string and key
// (counted even where the value keeps a short one inside itself), one per
// array and object with elements; each rounded as the allocator rounds.  A
// parse that fails takes the blocks of the events before the failure, and
// this pass sees the same events.
struct BlockCounter : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, BlockCounter> {
    size_t total = 0;
    void add(size_t bytes) { total += RAPIDJSON_ALIGN(bytes); }
    bool String(const char *, rapidjson::SizeType length, bool) {
        add(static_cast<size_t>(length) + 1);
        return true;
    }
    bool EndObject(rapidjson::SizeType count) {
        add(count * sizeof(rapidjson::Value::Member));
        return true;
    }
    bool EndArray(rapidjson::SizeType count) {
        add(count * sizeof(rapidjson::Value));
        return true;
    }
};

// The allocator's own header at the start of the block, with room to spare.
constexpr size_t kPoolHeaderRoom = 64;
// The initial capacity of the document's parse stack.
constexpr size_t kParseStackCapacity = 1024;
// A text takes at most 8 bytes of blocks per byte of it (an array element
// of 16 bytes per "0,", a member of 32 with its empty key's 8 per "":0,),
// plus one rounding: a text up to this length fits the local block with
// room to spare twice over, its copy for the parse in place included, and
// is not counted first.
constexpr size_t kUncountedText = (ParsedRequest::kLocalBlock - kPoolHeaderRoom) / 16;

}  // namespace

ParsedRequest::~ParsedRequest() {
    document_.reset();
    pool_.reset();  // writes into its block: before that block is freed
    free(heap_);
}

bool ParsedRequest::parse(const char *text) {
    try {
        const size_t length = strnlen(text, kUncountedText + 1);
        if (length <= kUncountedText) {
            parseShort(text, length);
            return true;
        }
        return parseLong(text);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// A short text is copied to the start of the local block and parsed there in
// place: its strings stay in the copy instead of being gathered a character
// at a time and copied again.  A flat object (the commonest request) is
// read by parseFlatObject; any other short text cannot nest deep enough to
// exhaust the stack, so the recursive parse, faster, takes it.  The values
// take the rest of the block.
void ParsedRequest::parseShort(const char *text, size_t length) {
    const size_t copySize = RAPIDJSON_ALIGN(length + 1);
    memcpy(local_, text, length + 1);
    startDocument(local_ + copySize, kLocalBlock - copySize);
    if (!parseFlatObject(local_, *document_))
        document_->ParseInsitu<rapidjson::kParseDefaultFlags>(local_);
}

// A longer text is measured first (BlockCounter), and parsed into the local
// block when its values fit, else into a heap block of their size.
bool ParsedRequest::parseLong(const char *text) {
    BlockCounter counter;
    {  // the counting reader's stack is given back before the parse
        rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, CheckedAllocator> reader(
            &stackAllocator_);
        rapidjson::StringStream stream(text);
        reader.Parse<rapidjson::kParseIterativeFlag>(stream, counter);
    }
    const size_t size = counter.total + kPoolHeaderRoom;
    char *block = local_;
    if (size > kLocalBlock) {
        heap_ = static_cast<char *>(messageMalloc(size));
        if (heap_ == nullptr)
            return false;
        block = heap_;
    }
    startDocument(block, size);
    parseRequest(*document_, text);
    return true;
}

// An empty document whose values go to the block of size bytes.
void ParsedRequest::startDocument(char *block, size_t size) {
    blockSize_ = size;
    pool_.emplace(block, size);
    document_.emplace(&*pool_, kParseStackCapacity, &stackAllocator_);
}

size_t ParsedRequest::poolCapacity() const {
    return pool_ ? pool_->Capacity() : 0;
}

// The iterative parser reports "document empty" where the first non-blank
// byte cannot start a value; the recursive one says "invalid value" there.
// That case fails at the first value, so parsing it again recursively is
// shallow and gives the recursive parser's own error.
void parseRequest(RequestDocument &request, const char *text) {
    request.Parse<rapidjson::kParseIterativeFlag>(text);
    if (request.GetParseError() == rapidjson::kParseErrorDocumentEmpty &&
        text[request.GetErrorOffset()] != '\0')
        request.Parse<rapidjson::kParseDefaultFlags>(text);
}

void formIdText(const RequestDocument &request, char idText[32]) {
    formIdText(findMember(request, "id"), idText);
}

// 0 when the text parsed; else the -32700 reply and -1.
int validateJson(const RequestDocument &request) {
    if (!request.HasParseError())
        return 0;
    jlock();
    writeErrorHead(-32700);
    jprintf(2, "\"message\": \"%s\",",
            escapeJson(rapidjson::GetParseError_En(request.GetParseError())));
    jprintf(2, "\"data\": %d", static_cast<int>(request.GetErrorOffset()));
    writeErrorTail("null");
    junlock();
    return -1;
}

// 0 for a sound envelope; else the -32600 reply and -1.  A root that is not
// an object (the text ended early at a NUL byte) is refused on its own.
int validateJsonRpc(const RequestDocument &request, const Envelope &envelope) {
    std::vector<std::string> violations;
    char idText[32];
    if (!request.IsObject()) {
        violations.emplace_back(kNotObject);
        writeViolations(violations, "null");
        return -1;
    }
    collectViolations(envelope, violations);
    if (violations.empty())
        return 0;
    formIdText(envelope.id, idText);
    writeViolations(violations, idText);
    return -1;
}

// The -32601 reply for a method that names no client method.
int reportUnknownMethod(const RequestDocument &request) {
    char idText[32];
    formIdText(request, idText);
    writeStringError(-32601, "Unknown method.", memberString(request, "method"), true, idText);
    return -1;
}

// The -32601 reply for a client response that matches no request.
int reportResponseWithoutRequest(const RequestDocument &request, const std::string &method) {
    char idText[32];
    formIdText(request, idText);
    writeStringError(-32601, "Response does not match any requests.", method.c_str(), false,
                     idText);
    return -1;
}

// The -32603 reply; "id" is null.
int reportInternalError(const char *text) {
    writeStringError(-32603, "Internal error.", text, true, "null");
    return -1;
}

int reportInvalidParams(const char *idText, const char *data) {
    writeStringError(-32602, "Invalid params.", data, true, idText);
    return -1;
}

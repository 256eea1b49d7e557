/*
 * Tests the server's request handling. parseRequest is checked against rapidjson's recursive
 * parser. validateJson and validateJsonRpc are run through check, and the replies they print are
 * compared byte for byte with expected texts. The error-reply functions are tested the same way.
 * ParsedRequest must give the plain parse's result inside its measured block and survive each
 * failed allocation. The mutation and failing-allocation helpers drive the large comparisons.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dispatch.h"
#include "failing_allocations.h"
#include "mutated_messages.h"
#include "stdout_capture.h"
#include "validation.h"

namespace {

// The -32600 reply text for these (already escaped) violations and id.
std::string envelopeReply(const std::vector<std::string> &texts, const std::string &id) {
    // Builds the pretty-printed -32600 reply with two-space indents. Each violation takes its own
    // line in "data", with a comma after every line but the last. For {kMissing, kNeither} and
    // "null", that gives two entries and "id": null.
    std::string out = "{\n  \"jsonrpc\": \"2.0\",\n  \"error\": {\n    \"code\": -32600,\n"
                      "    \"message\": \"" +
                      std::string(kEnvelopeErrorMessage) + "\",\n    \"data\": [\n";
    for (size_t i = 0; i < texts.size(); ++i)
        out += "      \"" + texts[i] + "\"" + (i + 1 < texts.size() ? ",\n" : "\n");
    return out + "    ]\n  },\n  \"id\": " + id + "\n}\n";
}

// The -32700 reply puts the byte offset in "data". Its id is always null.
std::string parseErrorReply(const std::string &message, long offset) {
    return "{\n  \"jsonrpc\": \"2.0\",\n  \"error\": {\n    \"code\": -32700,\n    \"message\": \"" +
           message + "\",\n    \"data\": " + std::to_string(offset) + "\n  },\n  \"id\": null\n}\n";
}

// Runs the two checks on text; their output and the status.
std::string check(const std::string &text, int *status) {
    // The capture starts after parsing, so only the validators' output is returned.
    // validateJsonRpc runs only when validateJson returned 0, so a parse error yields the -32700
    // reply alone.
    RequestDocument doc;
    parseRequest(doc, text.c_str());
    StdoutCapture capture;
    *status = validateJson(doc);
    if (*status == 0)
        *status = validateJsonRpc(doc, readEnvelope(doc));
    return capture.finish();
}

// The texts are already escaped as they appear inside the reply's JSON strings, because
// envelopeReply inserts them verbatim.
const char kMissing[] = "The \\\"jsonrpc\\\" key is missing.";
const char kWrong[] = "The \\\"jsonrpc\\\" key must equal the string \\\"2.0\\\".";
const char kMethod[] = "The \\\"method\\\" key must be a string.";
const char kNeither[] = "The JSON needs either the \\\"method\\\" or \\\"result\\\" key.";
const char kId[] = "The \\\"id\\\" is not an integer.";

// id is the reply's id text. The rows echo it only for an integer id such as 4 or 3; a string id
// such as "7" gives null.
struct EnvelopeCase {
    std::string text;
    std::vector<std::string> violations;  // empty: accepted
    std::string id;
};

// Violations are listed in a fixed order: jsonrpc, then method, then id or the neither message.
// "2.0 " with a trailing space and null are both wrong. An id is refused as 7.0, 1e2, true, null
// or 2147483648, yet accepted as -2147483648, so it must be written as an integer in signed 32-bit
// range. "jsonrpc" given twice, "1.0" then "2.0", is still refused.
TEST(ValidateJsonRpc, TableOfEnvelopes) {
    const EnvelopeCase cases[] = {
        {"{}", {kMissing, kNeither}, "null"},
        {"{\"jsonrpc\": 2.0, \"method\": 5, \"id\": \"7\"}", {kWrong, kMethod, kId}, "null"},
        {"{\"jsonrpc\": \"2.0 \", \"method\": \"x\"}", {kWrong}, "null"},
        {"{\"jsonrpc\": \"1.0\", \"method\": \"x\", \"id\": 4}", {kWrong}, "4"},
        {"{\"jsonrpc\": null, \"method\": \"x\"}", {kWrong}, "null"},
        {"{\"jsonrpc\": \"1.0\", \"jsonrpc\": \"2.0\", \"method\": \"x\"}", {kWrong}, "null"},
        {"{\"jsonrpc\": \"2.0\", \"method\": null}", {kMethod}, "null"},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"m\", \"id\": 7.5}", {kId}, "null"},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"m\", \"id\": 7.0}", {kId}, "null"},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"m\", \"id\": 1e2}", {kId}, "null"},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"m\", \"id\": true}", {kId}, "null"},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"m\", \"id\": null}", {kId}, "null"},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"m\", \"id\": 2147483648}", {kId}, "null"},
        {"{\"jsonrpc\": \"2.0\", \"error\": {}, \"id\": 3}", {kNeither}, "3"},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"m\", \"id\": -2147483648}", {}, ""},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"m\", \"result\": 1}", {}, ""},
        {"{\"jsonrpc\": \"2.0\", \"result\": null, \"id\": 9}", {}, ""},
        {"{\"jsonrpc\": \"2.0\", \"method\": \"m\", \"params\": [1, {\"a\": null}]}", {}, ""},
    };
    // An accepted envelope must return 0 and print nothing. A refused one must return -1 and print
    // exactly one reply.
    for (const EnvelopeCase &c : cases) {
        int status = 0;
        std::string out = check(c.text, &status);
        if (c.violations.empty()) {
            EXPECT_EQ(status, 0) << c.text;
            EXPECT_EQ(out, "") << c.text;
        } else {
            EXPECT_EQ(status, -1) << c.text;
            EXPECT_EQ(out, envelopeReply(c.violations, c.id)) << c.text;
        }
    }
}

// Writes the whole reply out literally, so envelopeReply's formatting is itself pinned down.
TEST(ValidateJsonRpc, EmptyObjectByteForByte) {
    int status = 0;
    EXPECT_EQ(check("{}", &status),
              "{\n"
              "  \"jsonrpc\": \"2.0\",\n"
              "  \"error\": {\n"
              "    \"code\": -32600,\n"
              "    \"message\": \"" +
                  std::string(kEnvelopeErrorMessage) +
                  "\",\n"
                  "    \"data\": [\n"
                  "      \"The \\\"jsonrpc\\\" key is missing.\",\n"
                  "      \"The JSON needs either the \\\"method\\\" or \\\"result\\\" key.\"\n"
                  "    ]\n"
                  "  },\n"
                  "  \"id\": null\n"
                  "}\n");
    EXPECT_EQ(status, -1);
}

TEST(ValidateJsonRpc, RootThatIsNotAnObjectIsRefused) {
    // A NUL byte ends the text early, leaving a number or an array as root.
    for (const std::string &text :
         {std::string("5"), std::string("[1, 2]"), std::string("\"s\"")}) {
        int status = 0;
        // A root that is not an object yields only this single violation, with id null.
        EXPECT_EQ(check(text, &status), envelopeReply({"The JSON must be an object."}, "null"))
            << text;
        EXPECT_EQ(status, -1);
    }
}

struct ParseCase {
    std::string text;
    std::string message;
    // Byte offset into the text where rapidjson reports the error.
    long offset;
};

TEST(ValidateJson, ParseErrorsAsTheRecursiveParserGivesThem) {
    const ParseCase cases[] = {
        {"{\"a\":}", "Invalid value.", 5},
        {"\n{\"a\":}", "Invalid value.", 6},
        {"xx{}", "Invalid value.", 0},
        {"  x{}", "Invalid value.", 2},
        {"}{}", "Invalid value.", 0},
        {"", "The document is empty.", 0},
        {"   ", "The document is empty.", 3},
        {"{} {}", "The document root must not be followed by other values.", 3},
        {"{\"a\" 1}", "Missing a colon after a name of object member.", 5},
        {"{1}", "Missing a name for object member.", 1},
        {"{\"a\":1 \"b\":2}", "Missing a comma or '}' after an object member.", 7},
        {"{\"a\":[1 2]}", "Missing a comma or ']' after an array element.", 8},
        {"{\"a\":\"\\u00g0\"}", "Incorrect hex digit after \\\\u escape in string.", 6},
        {"{\"a\":\"\\q\"}", "Invalid escape character in string.", 6},
        {"{\"a\":\"abc}", "Missing a closing quotation mark in string.", 10},
        {"{\"a\":1.}", "Miss fraction part in number.", 7},
        {"{\"a\":1e}", "Miss exponent in number.", 7},
        {"{\"a\":tru}", "Invalid value.", 8},
    };
    for (const ParseCase &c : cases) {
        int status = 0;
        EXPECT_EQ(check(c.text, &status), parseErrorReply(c.message, c.offset)) << c.text;
        EXPECT_EQ(status, -1);
    }
}

// Parses text with both settings; their error codes and offsets agree.
void expectSameAsRecursive(const std::string &text) {
    // rapidjson's default Parse recurses per nesting level, so it is the reference for the error
    // code and offset that parseRequest must match.
    RequestDocument iterative, recursive;
    parseRequest(iterative, text.c_str());
    recursive.Parse<rapidjson::kParseDefaultFlags>(text.c_str());
    EXPECT_EQ(iterative.GetParseError(), recursive.GetParseError()) << text;
    EXPECT_EQ(iterative.GetErrorOffset(), recursive.GetErrorOffset()) << text;
}

// Calls check on every mutation of a request with members of every kind.
void forEachMutatedRequest(void (*check)(const std::string &)) {
    // The base holds strings, a fraction with exponent, a negative number, true, false, null, an
    // empty object and nesting. The character set given with it holds JSON's structural marks,
    // quote, backslash, number characters, the first letters of true, false and null, x and
    // whitespace.
    const std::string base =
        "{\"jsonrpc\": \"2.0\", \"method\": \"exec\", \"params\": {\"string\": \"x = [1, 2.5e3]\", "
        "\"flags\": -3, \"a\": [true, false, null, {}]}, \"id\": 12}";
    forEachMutatedMessage(base, "{}[]\",:\\ 0-1eE.tfnx\n\t", check);
}

TEST(ParseRequest, AgreesWithTheRecursiveParserOnMutatedMessages) {
    forEachMutatedRequest(expectSameAsRecursive);
}

TEST(ParseRequest, DeepNestingNeverExhaustsTheStack) {
    // A million open brackets would overflow the stack of a recursive parser. parseRequest must
    // parse them, and must report the never-closed version as an error rather than fail.
    const size_t depth = 1000000;
    std::string text = "{\"jsonrpc\": \"2.0\", \"method\": \"m\", \"params\": ";
    text += std::string(depth, '[') + std::string(depth, ']') + "}";
    RequestDocument doc;
    parseRequest(doc, text.c_str());
    EXPECT_FALSE(doc.HasParseError());
    std::string open = "{\"a\": " + std::string(depth, '[');
    RequestDocument truncated;
    parseRequest(truncated, open.c_str());
    EXPECT_TRUE(truncated.HasParseError());
}

TEST(ErrorReplies, UnknownMethodEscapesTheName) {
    RequestDocument doc;
    // The method name holds a quote and a backslash. The reply's "data" must escape both, and id 3
    // is echoed.
    parseRequest(doc, "{\"jsonrpc\": \"2.0\", \"method\": \"fo\\\"o\\\\\", \"id\": 3}");
    StdoutCapture capture;
    EXPECT_EQ(reportUnknownMethod(doc), -1);
    EXPECT_EQ(capture.finish(),
              "{\n  \"jsonrpc\": \"2.0\",\n  \"error\": {\n    \"code\": -32601,\n"
              "    \"message\": \"Unknown method.\",\n    \"data\": \"fo\\\"o\\\\\"\n  },\n"
              "  \"id\": 3\n}\n");
}

TEST(ErrorReplies, ResponseWithoutRequestAndInternalError) {
    RequestDocument doc;
    parseRequest(doc, "{\"jsonrpc\": \"2.0\", \"result\": 1, \"id\": 8}");
    StdoutCapture capture;
    // Both replies go to the same capture in call order. The response reply's "data" is the given
    // text, here empty. The internal error's id is null.
    EXPECT_EQ(reportResponseWithoutRequest(doc, ""), -1);
    EXPECT_EQ(reportInternalError("Error reading client command: memory allocation"), -1);
    EXPECT_EQ(
        capture.finish(),
        "{\n  \"jsonrpc\": \"2.0\",\n  \"error\": {\n    \"code\": -32601,\n"
        "    \"message\": \"Response does not match any requests.\",\n    \"data\": \"\"\n  },\n"
        "  \"id\": 8\n}\n"
        "{\n  \"jsonrpc\": \"2.0\",\n  \"error\": {\n    \"code\": -32603,\n"
        "    \"message\": \"Internal error.\",\n"
        "    \"data\": \"Error reading client command: memory allocation\"\n  },\n  \"id\": null\n}\n");
}

// Parses text both ways: ParsedRequest gives what parseRequest gives, and
// its values stay in the block measured for them (a block added beyond it
// would come from an allocator that does not report failure).
void expectParsedInItsBlock(const std::string &text) {
    // parse must return true even for text with a parse error, since that means memory sufficed.
    // Documents are compared only when the plain parse succeeded. poolCapacity not exceeding
    // blockSize shows that nothing was allocated beyond the measured block.
    RequestDocument plain;
    parseRequest(plain, text.c_str());
    ParsedRequest parsed;
    ASSERT_TRUE(parsed.parse(text.c_str())) << text.substr(0, 200);
    const RequestDocument &doc = parsed.document();
    EXPECT_EQ(doc.GetParseError(), plain.GetParseError()) << text.substr(0, 200);
    EXPECT_EQ(doc.GetErrorOffset(), plain.GetErrorOffset()) << text.substr(0, 200);
    if (!plain.HasParseError()) {
        EXPECT_TRUE(doc == plain) << text.substr(0, 200);
    }
    EXPECT_LE(parsed.poolCapacity(), parsed.blockSize()) << text.substr(0, 200);
}

// Joins count copies of piece with between: ("0", 3) gives "0,0,0", and a count of 0 gives "".
std::string repeated(const std::string &piece, size_t count, const std::string &between = ",") {
    std::string out;
    for (size_t i = 0; i < count; ++i)
        out += (i > 0 ? between : "") + piece;
    return out;
}

// Messages whose values take every kind of block: long and short strings
// and keys, escapes that shrink a string, arrays and objects small and
// large, deep nesting, parse errors after some values, a NUL, bytes ahead
// of the object.
std::vector<std::string> blockCases() {
    const std::string longText(5000, 'L');
    return {
        "{\"jsonrpc\": \"2.0\", \"method\": \"isQueueEmpty\", \"id\": 1}",
        "{}",
        "{\"params\": \"" + longText + "\", \"" + longText + "\": [\"" + longText + "\"]}",
        "{\"a\": [" + repeated("\"\"", 3000) + "]}",
        "{\"a\": [" + repeated("0", 20000) + "]}",
        "{\"a\": [" + repeated("\"abcdefghijklmnop\"", 2000) + "]}",
        "{" + repeated("\"k\": {}", 4000) + "}",
        "{\"a\": " + std::string(5000, '[') + std::string(5000, ']') + "}",
        "{\"a\": [" + repeated("{\"x\": [1, {\"y\": \"zzzzzzzzzzzzzzzzzzzzz\"}]}", 500) + "]}",
        "{\"e\": \"" + repeated("\\n\\u00e9\\ud83d\\ude00\\\"", 800, "") + "\"}",
        "{\"a\": [" + repeated("\"" + longText + "\"", 20) + ", }",
        "{\"a\": [1, 2], \"b\": \"" + longText + "\", \"c\": tru}",
        std::string("{\"a\": \"") + longText + "\", \"b\": 1}\0 trailing",
        "x{\"a\": \"" + longText + "\"}",
        "\n\t {\"method\": \"" + std::string(3000000, 'm') + "\"}",
        // The densest short texts, taken without counting.
        "{\"a\": [" + repeated("0", 120) + "]}",
        "{\"a\": [" + repeated("\"\"", 80) + "]}",
        "{" + repeated("\"\":\"\"", 41) + "}",
        "{" + repeated("\"\":[]", 41) + "}",
    };
}

TEST(ParsedRequest, ValuesStayInTheBlockMeasuredForThem) {
    for (const std::string &text : blockCases())
        expectParsedInItsBlock(text);
}

TEST(ParsedRequest, MutatedMessagesStayInTheirBlock) {
    forEachMutatedRequest(expectParsedInItsBlock);
}

// Each allocation of the parse fails in turn: the parse reports that memory
// ran out, until enough succeed for it to give the document it gives with
// no limit.
TEST(ParsedRequest, EachFailedAllocationEndsTheParseCleanly) {
    // failedFirst counts texts whose parse with zero allowed allocations failed. The loop's
    // ++allowed runs after a success too. A text that parses with 0 allowed therefore leaves
    // allowed at 1, and one that needs allocations leaves it at 2 or more.
    size_t failedFirst = 0;
    for (const std::string &text : blockCases()) {
        RequestDocument plain;
        parseRequest(plain, text.c_str());
        bool parsed = false;
        long allowed = 0;
        for (; !parsed && allowed < 1000; ++allowed) {
            FailingAllocations failing(allowed);
            ParsedRequest request;
            parsed = request.parse(text.c_str());
            if (parsed) {
                // Only the offset is compared for every successful parse; documents are compared
                // when the plain parse has no error.
                EXPECT_EQ(request.document().GetErrorOffset(), plain.GetErrorOffset());
                if (!plain.HasParseError()) {
                    EXPECT_TRUE(request.document() == plain) << text.substr(0, 200);
                }
            }
        }
        EXPECT_TRUE(parsed) << text.substr(0, 200);
        failedFirst += allowed > 1 ? 1 : 0;
    }
    // Only the text with a byte ahead of its object fails before any value.
    EXPECT_EQ(failedFirst, blockCases().size() - 1);
}

// A message that memory runs out for is not answered here: the status
// tells the main loop to end the server as when its input cannot grow.
TEST(ParsedRequest, MessageWithoutMemoryIsNotAnswered) {
    // An unknown method and a known method with a 100000-byte parameter. Even the unknown method
    // gets no -32601 reply when memory is refused.
    const std::string texts[] = {
        "{\"jsonrpc\": \"2.0\", \"method\": \"noSuchMethod\", \"id\": 1}",
        "{\"jsonrpc\": \"2.0\", \"method\": \"isQueueEmpty\", \"params\": \"" +
            std::string(100000, 'p') + "\", \"id\": 2}",
    };
    for (const std::string &text : texts) {
        StdoutCapture capture;
        {
            // The inner block ends failing before the captured output is read.
            FailingAllocations failing(0);
            EXPECT_EQ(processJsonRpc(0, text.c_str()), kMessageNoMemory);
        }
        EXPECT_EQ(capture.finish(), "");
    }
}

}  // namespace

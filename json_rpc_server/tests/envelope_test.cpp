#include <gtest/gtest.h>

#include <string>

#include "envelope.h"
#include "validation.h"

namespace {

// Each member that readEnvelope finds is the one findMember finds.
void expectSameAsFindMember(const std::string &text) {
    RequestDocument doc;
    parseRequest(doc, text.c_str());
    ASSERT_FALSE(doc.HasParseError()) << text;
    const Envelope envelope = readEnvelope(doc);
    EXPECT_EQ(envelope.jsonrpc, findMember(doc, "jsonrpc")) << text;
    EXPECT_EQ(envelope.method, findMember(doc, "method")) << text;
    EXPECT_EQ(envelope.params, findMember(doc, "params")) << text;
    EXPECT_EQ(envelope.result, findMember(doc, "result")) << text;
    EXPECT_EQ(envelope.error, findMember(doc, "error")) << text;
    EXPECT_EQ(envelope.id, findMember(doc, "id")) << text;
}

TEST(ReadEnvelope, FindsWhatFindMemberFinds) {
    const char *texts[] = {
        "{}",
        "{\"jsonrpc\": \"2.0\", \"method\": \"isQueueEmpty\", \"id\": 1}",
        "{\"id\": 1, \"id\": 2, \"method\": \"a\", \"method\": \"b\"}",  // the first counts
        "{\"result\": 1, \"error\": {}, \"params\": [], \"jsonrpc\": 5}",
        // near names: other lengths, other letters, a NUL inside
        "{\"ids\": 1, \"i\": 2, \"Id\": 3, \"id\\u0000\": 4, \"metho\": 5, \"paramz\": 6}",
        "{\"result\": {\"id\": 1, \"method\": \"inner\"}}",  // members of members do not count
        "[1, 2]",
        "\"text\"",
    };
    for (const char *text : texts)
        expectSameAsFindMember(text);
}

}  // namespace

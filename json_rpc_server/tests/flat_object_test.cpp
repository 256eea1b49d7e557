/*
 * Checks parseFlatObject, a reader that takes only objects whose members are plain strings,
 * literals or short integers, against the full parse of parseRequest. written and kinds reduce a
 * document to its serialized text and to each member's type and number-kind flags. Two documents
 * that agree on both therefore have the same members, order and integer widths.
 * expectSameAsParseRequest runs over mutations of a flat message, so each mutated text must give
 * either the same error and offset or an identical document.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "flat_object.h"
#include "mutated_messages.h"
#include "validation.h"

namespace {

// Serializes with rapidjson's compact Writer, so spacing in the source text drops out and only
// content and member order are compared.
std::string written(const rapidjson::Value &value) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    value.Accept(writer);
    return out.GetString();
}

// The number kinds that the checks look at, member by member.
std::string kinds(const rapidjson::Value &value) {
    std::string out;
    if (!value.IsObject())
        return out;
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        const rapidjson::Value &v = it->value;
        // GetType gives rapidjson's type number, and each letter marks one flag. For example, 5 is
        // an int, a uint, an int64 and a uint64, which gives "6iuIU,", while -12 gives "6iI,".
        out += std::to_string(v.GetType()) + (v.IsInt() ? "i" : "") + (v.IsUint() ? "u" : "") +
               (v.IsInt64() ? "I" : "") + (v.IsUint64() ? "U" : "") + (v.IsDouble() ? "d" : "") +
               ",";
    }
    return out;
}

// ParsedRequest, which reads flat objects itself, gives what parseRequest
// gives: the same error and offset, or the same members in the same order
// with the same number kinds.
void expectSameAsParseRequest(const std::string &text) {
    RequestDocument plain;
    parseRequest(plain, text.c_str());
    ParsedRequest parsed;
    // parse returns true even for text with a parse error; that error is compared on the document
    // below.
    ASSERT_TRUE(parsed.parse(text.c_str()));
    const RequestDocument &doc = parsed.document();
    EXPECT_EQ(doc.GetParseError(), plain.GetParseError()) << text;
    EXPECT_EQ(doc.GetErrorOffset(), plain.GetErrorOffset()) << text;
    // Members are compared only when the full parse succeeded; on an error only the code and the
    // offset must match.
    if (!plain.HasParseError()) {
        EXPECT_EQ(written(doc), written(plain)) << text;
        EXPECT_EQ(kinds(doc), kinds(plain)) << text;
    }
}

// Takes text by value because parseFlatObject is given a writable char pointer into it.
bool readsFlat(std::string text) {
    RequestDocument doc;
    return parseFlatObject(&text[0], doc);
}

const char kFlat[] =
    "{\"jsonrpc\": \"2.0\", \"method\": \"getVar\", \"params\": \"x\", \"id\": -12, "
    "\"a\": true, \"b\": false, \"c\": null, \"d\": 0, \"\": \"\\u00e9\"}";

TEST(FlatObject, TakesFlatObjectsOnly) {
    EXPECT_TRUE(readsFlat("{\"jsonrpc\": \"2.0\", \"method\": \"isQueueEmpty\", \"id\": 1}"));
    EXPECT_TRUE(readsFlat(" {} \n"));
    EXPECT_TRUE(readsFlat("{\"a\":\"\xc3\xa9\",\"b\":-999999999,\"b\":999999999}"));
    const char *others[] = {
        kFlat,  // an escape
        "{\"a\": {}}",
        "{\"a\": []}",
        "{\"a\": 1.5}",
        "{\"a\": 1e3}",
        "{\"a\": 1234567890}",
        "{\"a\": 01}",
        "{\"a\": -}",
        "{\"a\": tru}",
        "{\"a\": 1,}",
        "{\"a\": 1} x",
        "[1]",
        "{\"a\": 1",
        "{\"a\"\n: \"tab\tinside\"}",
    };
    for (const char *text : others)
        EXPECT_FALSE(readsFlat(text)) << text;
    // Builds kFlatMembers + 1 members, k0 through kkFlatMembers, one more than the reader takes.
    std::string many = "{";
    for (size_t i = 0; i <= kFlatMembers; ++i)
        many += std::string(i > 0 ? "," : "") + "\"k\":" + std::to_string(i);
    EXPECT_FALSE(readsFlat(many + "}"));
}

TEST(FlatObject, SameDocumentAsTheFullParse) {
    const std::string base = "{\"jsonrpc\": \"2.0\", \"method\": \"getVar\", \"params\": \"x\", "
                             "\"id\": -12, \"a\": true, \"b\": false, \"c\": null, \"d\": 0}";
    ASSERT_TRUE(readsFlat(base)) << base;
    // The mutation bytes are structural and number characters, literal letters, white space and a
    // NUL, so mutated texts include both ones the flat reader takes and ones it declines.
    const std::string bytes = std::string("{}[]\",:\\ 0-19eE.tfnulx\n\t") + '\0';
    forEachMutatedMessage(base, bytes, expectSameAsParseRequest);
    // Integers at and near the 32-bit limits, where the flags differ, must get the same kinds from
    // both paths: 4294967295 is a uint but not an int, and -2147483648 is an int but not a uint.
    for (const char *number : {"-2147483648", "2147483647", "4294967295", "999999999", "-999999999",
                               "-0", "0", "123456789"})
        expectSameAsParseRequest(std::string("{\"id\": ") + number + "}");
}

}  // namespace

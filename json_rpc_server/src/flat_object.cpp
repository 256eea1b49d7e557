// The quick reader of flat objects.  It first reads the whole text into a
// list of members, and only a text read to its end fills the document, so
// that any other text goes to the full parse as it came.
#include "flat_object.h"

#include <cstdint>

namespace {

enum class Kind { String, Unsigned, Negative, True, False, Null };

struct Member {
    char *key;
    rapidjson::SizeType keyLength;
    Kind kind;
    char *text;  // a string value
    rapidjson::SizeType length;
    uint32_t magnitude;  // an integer value without its sign
};

// The white space that JSON allows between values.
char *skipSpace(char *p) {
    while (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')
        ++p;
    return p;
}

bool startsWith(const char *p, const char *word) {
    while (*word != '\0')
        if (*p++ != *word++)
            return false;
    return true;
}

// The bytes that end a string's plain run: the quotation mark, the reverse
// solidus and the control characters (NUL included).
struct StringStops {
    bool stops[256] = {};
    StringStops() {
        for (int c = 0; c < 0x20; ++c)
            stops[c] = true;
        stops[static_cast<unsigned char>('"')] = true;
        stops[static_cast<unsigned char>('\\')] = true;
    }
};
const StringStops kStringStops;

// The string that starts after the quote at p: its closing quote, or
// nullptr when it holds an escape or a control character (NUL included).
char *stringEnd(char *p) {
    ++p;
    while (!kStringStops.stops[static_cast<unsigned char>(*p)])
        ++p;
    return *p == '"' ? p : nullptr;
}

// The integer at p (an optional minus, then 0 or a digit 1-9 and at most
// eight more, and no fraction or exponent after it): the byte after it, or
// nullptr for any other number.
char *readInteger(char *p, Member &member) {
    member.kind = *p == '-' ? Kind::Negative : Kind::Unsigned;
    if (*p == '-')
        ++p;
    const char *digits = p;
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9' && p - digits < 10)
        value = value * 10 + static_cast<uint32_t>(*p++ - '0');
    const long count = p - digits;
    if (count == 0 || count > 9 || (*digits == '0' && count > 1))
        return nullptr;
    if (*p == '.' || *p == 'e' || *p == 'E')
        return nullptr;
    member.magnitude = value;
    return p;
}

// The value at p into member: the byte after it, or nullptr.
char *readValue(char *p, Member &member) {
    if (*p == '"') {
        char *end = stringEnd(p);
        if (end == nullptr)
            return nullptr;
        member.kind = Kind::String;
        member.text = p + 1;
        member.length = static_cast<rapidjson::SizeType>(end - p - 1);
        return end + 1;
    }
    static const struct {
        const char *word;
        size_t length;
        Kind kind;
    } kLiterals[] = {{"true", 4, Kind::True}, {"false", 5, Kind::False}, {"null", 4, Kind::Null}};
    for (const auto &literal : kLiterals) {
        if (startsWith(p, literal.word)) {
            member.kind = literal.kind;
            return p + literal.length;
        }
    }
    return readInteger(p, member);
}

// The members of the object that the whole text is; count -1 when it is
// not a flat object.
struct FlatObject {
    Member members[kFlatMembers];
    int count = -1;
};

// The member whose key's quote is at p: the byte after its value, or
// nullptr.
char *readMember(char *p, Member &member) {
    char *keyEnd = stringEnd(p);
    if (keyEnd == nullptr)
        return nullptr;
    member.key = p + 1;
    member.keyLength = static_cast<rapidjson::SizeType>(keyEnd - p - 1);
    p = skipSpace(keyEnd + 1);
    if (*p != ':')
        return nullptr;
    return readValue(skipSpace(p + 1), member);
}

void readObject(char *text, FlatObject &object) {
    char *p = skipSpace(text);
    if (*p != '{')
        return;
    p = skipSpace(p + 1);
    int count = 0;
    if (*p != '}') {
        for (;;) {  // members, each after a comma but the first
            if (*p != '"' || count == static_cast<int>(kFlatMembers))
                return;
            p = readMember(p, object.members[count++]);
            if (p == nullptr)
                return;
            p = skipSpace(p);
            if (*p == '}')
                break;
            if (*p != ',')
                return;
            p = skipSpace(p + 1);
        }
    }
    if (*skipSpace(p + 1) != '\0')
        return;
    object.count = count;
}

// Gives the document the events of the object, as the reader would.
struct Events {
    FlatObject &object;
    bool operator()(RequestDocument &document) const {
        document.StartObject();
        for (int i = 0; i < object.count; ++i) {
            Member &member = object.members[i];
            member.key[member.keyLength] = '\0';
            document.Key(member.key, member.keyLength, false);
            giveValue(member, document);
        }
        return document.EndObject(static_cast<rapidjson::SizeType>(object.count));
    }
    static void giveValue(Member &member, RequestDocument &document) {
        switch (member.kind) {
        case Kind::String:
            member.text[member.length] = '\0';
            document.String(member.text, member.length, false);
            break;
        case Kind::Unsigned: document.Uint(member.magnitude); break;
        case Kind::Negative: document.Int(-static_cast<int32_t>(member.magnitude)); break;
        case Kind::True: document.Bool(true); break;
        case Kind::False: document.Bool(false); break;
        case Kind::Null: document.Null(); break;
        }
    }
};

}  // namespace

bool parseFlatObject(char *text, RequestDocument &document) {
    FlatObject object;
    readObject(text, object);
    if (object.count < 0)
        return false;
    Events events{object};
    document.Populate(events);
    return true;
}

// Reading members of a request without ever using a RapidJSON accessor of
// the wrong type (those assert).  A member is looked up by its exact name;
// when a name repeats, the first member counts.
#pragma once

#include <cstdint>
#include <rapidjson/document.h>

// The allocator of the parser's working stacks.  The parser writes through
// the blocks it is given without looking, so a block that cannot be had
// throws std::bad_alloc instead of coming back null; the parse of a client
// message catches it (ParsedRequest).
struct CheckedAllocator {
    static const bool kNeedFree = true;
    void *Malloc(size_t size);
    void *Realloc(void *block, size_t oldSize, size_t newSize);
    static void Free(void *block);
};

// A parsed client message.  Its values are rapidjson::Value as everywhere.
typedef rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<>,
                                   CheckedAllocator>
    RequestDocument;

// The member's value, or nullptr when obj is not an object or has no such member.
const rapidjson::Value *findMember(const rapidjson::Value &obj, const char *name);
// A signed 32-bit integer member; 0 when absent or of another type.
int32_t memberInt(const rapidjson::Value &obj, const char *name);
// true only for the JSON literal true.
bool memberBool(const rapidjson::Value &obj, const char *name);
// The member's text; nullptr when absent or not a string.
const char *memberString(const rapidjson::Value &obj, const char *name);

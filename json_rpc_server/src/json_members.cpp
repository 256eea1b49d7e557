// Member reading that checks every JSON type before using its accessor.
#include "json_members.h"

#include <cstdlib>
#include <new>

#include "checked_memory.h"

void *CheckedAllocator::Malloc(size_t size) {
    // A zero-byte request returns null without calling messageMalloc; only a failed nonzero
    // request throws.
    if (size == 0)
        return nullptr;
    void *block = messageMalloc(size);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

// The old size goes unused, since messageRealloc takes only the block and the new size.
void *CheckedAllocator::Realloc(void *block, size_t, size_t newSize) {
    // A new size of zero frees the block and returns null instead of asking messageRealloc for
    // zero bytes.
    if (newSize == 0) {
        free(block);
        return nullptr;
    }
    void *grown = messageRealloc(block, newSize);
    if (grown == nullptr)
        throw std::bad_alloc();  // block stays as it was
    return grown;
}

void CheckedAllocator::Free(void *block) {
    free(block);
}

// First member of that exact name (FindMember scans from the start).
const rapidjson::Value *findMember(const rapidjson::Value &obj, const char *name) {
    // A value that is not an object is turned away here, because FindMember on it would assert.
    if (!obj.IsObject())
        return nullptr;
    rapidjson::Value::ConstMemberIterator it = obj.FindMember(name);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

int32_t memberInt(const rapidjson::Value &obj, const char *name) {
    const rapidjson::Value *v = findMember(obj, name);
    // A number parsed as 3.0, or one beyond 32 bits, is not IsInt, so it reads as 0 like a missing
    // member.
    return v != nullptr && v->IsInt() ? v->GetInt() : 0;
}

bool memberBool(const rapidjson::Value &obj, const char *name) {
    const rapidjson::Value *v = findMember(obj, name);
    // A string "true" or the number 1 reads as false.
    return v != nullptr && v->IsTrue();
}

const char *memberString(const rapidjson::Value &obj, const char *name) {
    const rapidjson::Value *v = findMember(obj, name);
    // The returned text lives in obj's document and is valid only while that document lives.
    return v != nullptr && v->IsString() ? v->GetString() : nullptr;
}

// Member reading that checks every JSON type before using its accessor.
#include "json_members.h"

// First member of that exact name (FindMember scans from the start).
const rapidjson::Value *findMember(const rapidjson::Value &obj, const char *name) {
    if (!obj.IsObject())
        return nullptr;
    rapidjson::Value::ConstMemberIterator it = obj.FindMember(name);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

int32_t memberInt(const rapidjson::Value &obj, const char *name) {
    const rapidjson::Value *v = findMember(obj, name);
    return v != nullptr && v->IsInt() ? v->GetInt() : 0;
}

bool memberBool(const rapidjson::Value &obj, const char *name) {
    const rapidjson::Value *v = findMember(obj, name);
    return v != nullptr && v->IsTrue();
}

const char *memberString(const rapidjson::Value &obj, const char *name) {
    const rapidjson::Value *v = findMember(obj, name);
    return v != nullptr && v->IsString() ? v->GetString() : nullptr;
}

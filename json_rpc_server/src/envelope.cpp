// One pass over a message's members for the names of its envelope.
#include "envelope.h"

#include <cstring>

namespace {

// The slot that a member of this name goes to, or nullptr for any other name.
const rapidjson::Value **slotFor(Envelope &envelope, const rapidjson::Value &name) {
    const char *text = name.GetString();
    switch (name.GetStringLength()) {
    case 2: return memcmp(text, "id", 2) == 0 ? &envelope.id : nullptr;
    case 5: return memcmp(text, "error", 5) == 0 ? &envelope.error : nullptr;
    case 6:
        if (memcmp(text, "method", 6) == 0)
            return &envelope.method;
        if (memcmp(text, "params", 6) == 0)
            return &envelope.params;
        return memcmp(text, "result", 6) == 0 ? &envelope.result : nullptr;
    case 7: return memcmp(text, "jsonrpc", 7) == 0 ? &envelope.jsonrpc : nullptr;
    default: return nullptr;
    }
}

}  // namespace

Envelope readEnvelope(const rapidjson::Value &message) {
    Envelope envelope;
    if (!message.IsObject())
        return envelope;
    for (rapidjson::Value::ConstMemberIterator it = message.MemberBegin();
         it != message.MemberEnd(); ++it) {
        const rapidjson::Value **slot = slotFor(envelope, it->name);
        if (slot != nullptr && *slot == nullptr)  // a repeated name: the first counts
            *slot = &it->value;
    }
    return envelope;
}

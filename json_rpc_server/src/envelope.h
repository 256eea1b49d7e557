// The envelope of a client message: its JSON-RPC members, found in one pass
// over the message's members instead of one lookup per name.
#pragma once

#include "json_members.h"

// Each member as findMember finds it: the first of exactly that name;
// nullptr when absent or when the message is not an object.
struct Envelope {
    const rapidjson::Value *jsonrpc = nullptr;
    const rapidjson::Value *method = nullptr;
    const rapidjson::Value *params = nullptr;
    const rapidjson::Value *result = nullptr;
    const rapidjson::Value *error = nullptr;
    const rapidjson::Value *id = nullptr;
};

Envelope readEnvelope(const rapidjson::Value &message);

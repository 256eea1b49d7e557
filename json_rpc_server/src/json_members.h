// Reading members of a request without ever using a RapidJSON accessor of
// the wrong type (those assert).  A member is looked up by its exact name;
// when a name repeats, the first member counts.
#pragma once

#include <cstdint>
#include <rapidjson/document.h>

typedef rapidjson::Document RequestDocument;

// The member's value, or nullptr when obj is not an object or has no such member.
const rapidjson::Value *findMember(const rapidjson::Value &obj, const char *name);
// A signed 32-bit integer member; 0 when absent or of another type.
int32_t memberInt(const rapidjson::Value &obj, const char *name);
// true only for the JSON literal true.
bool memberBool(const rapidjson::Value &obj, const char *name);
// The member's text; nullptr when absent or not a string.
const char *memberString(const rapidjson::Value &obj, const char *name);

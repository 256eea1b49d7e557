// A quick reader for the commonest shape of a client message: one object
// whose members are strings without escapes, integers of at most nine
// digits, true, false and null.
#pragma once

#include "json_members.h"

// Fills document from text (NUL-terminated, writable) when the whole text
// is such an object with JSON's white space around its parts, giving the
// document the very events that the in-place parse gives (each string then
// ends in place, its closing quote overwritten).  false, with text and
// document untouched, for any other text: nested values, escapes,
// fractions, more than kFlatMembers members, errors.
bool parseFlatObject(char *text, RequestDocument &document);

constexpr size_t kFlatMembers = 16;

// Where a JSON object ends in a byte stream: braces counted outside strings.
#pragma once

struct BraceCounter {
    int depth = 0;
    bool inString = false;
    bool escape = false;

    // Takes the next byte of an object (the first one its "{"); true when
    // the byte closes the object.
    bool feed(char c) {
        if (escape) {
            escape = false;
        } else if (c == '\\') {
            escape = true;
        } else if (c == '"') {
            inString = !inString;
        } else if (!inString && c == '{') {
            ++depth;
        } else if (!inString && c == '}') {
            return --depth == 0;
        }
        return false;
    }
};

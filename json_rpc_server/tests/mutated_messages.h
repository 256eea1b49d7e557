// Texts made from a well-formed message by replacing one of its bytes with
// a byte of JSON's syntax, inserting one, or cutting the text short: the
// cases where two readers of a message are most likely to part ways.
#pragma once

#include <cstddef>
#include <string>

// Calls check on every such text of base, with the bytes of syntax given.
template <typename Check>
void forEachMutatedMessage(const std::string &base, const std::string &bytes, Check check) {
    for (size_t i = 0; i < base.size(); ++i) {
        for (char b : bytes) {
            std::string replaced = base;
            replaced[i] = b;
            check(replaced);
            check(base.substr(0, i) + b + base.substr(i));
        }
        check(base.substr(0, i));
    }
}

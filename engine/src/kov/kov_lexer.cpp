// kov_lexer.cpp - the command language's tokens.
#include "kov_lexer.h"

#include <cctype>
#include <cstring>

namespace kov {

namespace {

bool nameStart(char c) {
    // Digits cannot start a name because tokenize tests nameStart first and sends digits to
    // scanNumber.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}
bool nameChar(char c) {
    return nameStart(c) || std::isdigit(static_cast<unsigned char>(c));
}

std::string upper(std::string s) {
    // Names and system variables are upper-cased, so "x" and "X" name the same variable.
    for (char &c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reads a number with its optional fraction, exponent and type suffix.
size_t scanNumber(const std::string &line, size_t i) {
    auto digit = [&](size_t k) {
        return k < line.size() && std::isdigit(static_cast<unsigned char>(line[k]));
    };
    while (digit(i))
        ++i;
    // '.' is taken only when a digit follows, so "1." lexes as "1" followed by a '.' token.
    if (i < line.size() && line[i] == '.' && digit(i + 1)) {
        ++i;
        while (digit(i))
            ++i;
    }
    // The exponent is taken only when a digit follows its optional sign; in "2e+", the e is read
    // as suffix text.
    if (i < line.size() && (line[i] == 'e' || line[i] == 'E')) {
        size_t k = i + 1;
        if (k < line.size() && (line[k] == '+' || line[k] == '-'))
            ++k;
        if (digit(k)) {
            i = k;
            while (digit(i))
                ++i;
        }
    }
    // All trailing name characters join the token, so "12abc" is one token whose suffix "abc" the
    // parser rejects.
    while (i < line.size() && nameChar(line[i]))
        ++i; /* suffix such as u8 or f32, checked by the parser */
    return i;
}

// Reads a quoted text; a doubled quote stands for itself.
size_t scanString(const std::string &line, size_t i, std::string &out) {
    // The quote may be either ' or ", and the other kind inside is plain text.
    const char quote = line[i++];
    while (i < line.size()) {
        if (line[i] == quote) {
            // 'it''s' reads as it's.
            if (i + 1 < line.size() && line[i + 1] == quote) {
                out += quote;
                i += 2;
                continue;
            }
            return i + 1;
        }
        out += line[i++];
    }
    // The column points one past the end of the line.
    throw LexError{"unterminated string", static_cast<int>(line.size()) + 1};
}

}  // namespace

// Splits line into tokens.
std::vector<Token> tokenize(const std::string &line) {
    std::vector<Token> out;
    size_t i = 0;
    while (i < line.size()) {
        const char c = line[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        // A '#' inside a string is consumed by scanString, so only a '#' outside strings ends the
        // line.
        if (c == '#')
            break;
        Token t;
        t.column = static_cast<int>(i) + 1;
        if (nameStart(c)) {
            size_t j = i;
            while (j < line.size() && nameChar(line[j]))
                ++j;
            t.kind = Tok::Name;
            t.text = upper(line.substr(i, j - i));
            i = j;
        } else if (c == '@') {
            size_t j = i + 1;
            while (j < line.size() && nameChar(line[j]))
                ++j;
            if (j == i + 1)
                throw LexError{"system variable name expected after '@'", t.column};
            t.kind = Tok::Sysvar;
            // The text keeps the '@', so "@prompt" becomes "@PROMPT", the form assignSysvar
            // compares against.
            t.text = upper(line.substr(i, j - i));
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            const size_t j = scanNumber(line, i);
            t.kind = Tok::Number;
            t.text = line.substr(i, j - i);
            i = j;
        } else if (c == '\'' || c == '"') {
            t.kind = Tok::String;
            i = scanString(line, i, t.text);
        } else if (std::strchr("()[]{},.=:+-*/", c)) {
            t.kind = Tok::Punct;
            t.punct = c;
            ++i;
        } else {
            throw LexError{std::string("unexpected character '") + c + "'", t.column};
        }
        out.push_back(std::move(t));
    }
    Token end;
    end.column = static_cast<int>(line.size()) + 1;
    // The End token is always appended, so the token list is never empty and the parser's peek()
    // stays in range.
    out.push_back(end);
    return out;
}

}  // namespace kov

// kov_lexer.h - tokens of one line of the command language.
#ifndef KOV_LEXER_H
#define KOV_LEXER_H

#include <string>
#include <vector>

namespace kov {

enum class Tok { Name, Sysvar, Number, String, Punct, End };

struct Token {
    Tok kind = Tok::End;
    std::string text; /* Name/Sysvar upper-cased; Number as written; String unquoted */
    char punct = 0;   /* Punct: one of ( ) [ ] { } , . = : + - * / */
    int column = 1;   /* 1-based column of the first character */
};

// A lexical error at a column.
struct LexError {
    std::string message;
    int column;
};

// Splits a line into tokens, ending with an End token.  A '#' outside a
// string starts a comment.  Throws LexError.
std::vector<Token> tokenize(const std::string &line);

}  // namespace kov

#endif

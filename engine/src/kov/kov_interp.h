// kov_interp.h - the command language: one statement per line, run as it
// is parsed (or only checked, for compiling a program file).
//
//   statement:  name = expr | name.tag = expr | @sysvar = expr
//             | call | name            (a bare name calls a procedure)
//   expr:       term (('+' | '-') term)*
//   term:       unary (('*' | '/') unary)*
//   unary:      '-' unary | postfix
//   postfix:    primary ('.' name ['(' args ')'])*
//   primary:    number | 'text' | "text" | name | name '(' args ')'
//             | @sysvar | '[' expr, ... ']' | '{' name: expr, ... '}'
//             | '(' expr ')'
//   args:       [arg (',' arg)*]     arg: expr | name '=' expr
#ifndef KOV_INTERP_H
#define KOV_INTERP_H

#include <string>
#include <vector>

#include "kov_context.h"
#include "kov_lexer.h"
#include "kov_value.h"

namespace kov {

// A syntax error at a 1-based column of the line.
struct SyntaxError {
    std::string message;
    int column;
};

// One argument of a call: keyword upper-cased, "" for a positional one.
struct Arg {
    std::string keyword;
    Val value;
};

// Runs (ctx not null) or checks (ctx null) one line.  Throws SyntaxError,
// KovError, KovAbort or KovExit.
void runStatement(Ctx *ctx, const std::string &line);
// Evaluates a line that holds one expression (a breakpoint condition).
Val evalExpression(Ctx &ctx, const std::string &line);
// Checks the syntax of such a line.  Throws SyntaxError.
void checkExpression(const std::string &line);
// Calls method name of heap object id; keyword arguments after positional
// ones.
Val callObjectMethod(HVID id, const std::string &name, std::vector<Arg> &args);

}  // namespace kov

#endif

// kov_builtins.h - the built-in functions and procedures of the command
// language, shared by command lines and KOV_CallRoutine.
#ifndef KOV_BUILTINS_H
#define KOV_BUILTINS_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "kov_context.h"
#include "kov_interp.h"

namespace kov {

// One call of a built-in: its context, upper-case name and arguments.
struct Call {
    Ctx &ctx;
    std::string name;
    std::vector<Arg> args;

    size_t positionalCount() const;
    // Positional argument i; KovError when there is none.
    ZelVariable *pos(size_t i) const;
    // Positional argument i, or null when absent.
    ZelVariable *optPos(size_t i) const;
    // Keyword argument (upper case), or null when absent.
    ZelVariable *kw(const char *keyword) const;
    // Refuses more than max positional arguments and keywords not listed.
    void accept(size_t maxPositional, std::initializer_list<const char *> keywords = {}) const;
    [[noreturn]] void fail(const std::string &why) const;
};

using BuiltinFn = Val (*)(Call &);

struct Builtin {
    const char *name;
    BuiltinFn fn;
    bool procedure; /* returns nothing; a bare name calls it */
};

// The built-in of an upper-case name, null when none.
const Builtin *findBuiltin(const std::string &upperName);

// Argument readers; each throws KovError naming the call on bad input.
std::string textArg(const Call &c, ZelVariable *v);
int64_t intArg(const Call &c, ZelVariable *v);
double realArg(const Call &c, ZelVariable *v);
// Nonzero number, non-empty text.
bool truthOf(const ZelVariable *v);
// Extents from positional arguments first..end (at least one).
std::vector<int64_t> extentsArg(const Call &c, size_t first);

// Scalar temporaries of any numeric type.
Val makeScalar(int type, long double real, long double imag = 0);
Val makeInt64(int64_t v);

// Procedures of the debugger and program files (kov_program.cpp).
Val builtinCompile(Call &c);
Val builtinRun(Call &c);
Val builtinResume(Call &c);
Val builtinStop(Call &c);
Val builtinEdit(Call &c);
// Requests that wait for the front end's answer (kov_requests.cpp).
Val builtinInput(Call &c);
Val builtinInputProgram(Call &c);
Val builtinKey(Call &c);
Val builtinAsk(Call &c);
Val builtinRaiseWindow(Call &c);
Val builtinReset(Call &c);

}  // namespace kov

#endif

// kov_interp.cpp - parses and runs one statement of the command language.
//
// Values are evaluated while they are parsed; in check mode (no context)
// the same parser only checks the syntax, so a program file is compiled by
// the very grammar that runs it.
#include "kov_interp.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kov_builtins.h"
#include "kov_routines.h"
#include "zel_core_internal.h"

namespace kov {

namespace {

// The test uses two ranges of the core's type codes plus COMPLEX128, so it depends on the numeric
// order of those codes; any code placed inside either range counts as numeric.
bool isNumericType(int t) {
    return (t >= ZEL_TYP_BYTE && t <= ZEL_TYP_COMPLEX64) || t == ZEL_TYP_COMPLEX128 ||
           (t >= ZEL_TYP_UINT16 && t <= ZEL_TYP_UINT64);
}

// Order of widening among numeric types, for array literals.
int numericRank(int t) {
    // The index in this list is the rank. Each unsigned type sits just after the signed type of
    // its width. For example, INT16 (rank 1) mixed with FLOAT32 (rank 7) widens to FLOAT32.
    static const int order[] = {ZEL_TYP_BYTE,      ZEL_TYP_INT16,     ZEL_TYP_UINT16,
                                ZEL_TYP_INT32,     ZEL_TYP_UINT32,    ZEL_TYP_INT64,
                                ZEL_TYP_UINT64,    ZEL_TYP_FLOAT32,   ZEL_TYP_FLOAT64,
                                ZEL_TYP_COMPLEX64, ZEL_TYP_COMPLEX128};
    // The bound 11 is the number of entries in order, so a new type has to be added to both.
    for (int i = 0; i < 11; ++i)
        if (order[i] == t)
            return i;
    // -1 for a type not in the list; arrayLiteral compares ranks only after both types pass
    // isNumericType.
    return -1;
}

// The text is matched exactly against what follows a number literal's digits. Number tokens keep
// their case, so 5u8 gives BYTE and 5U8 is an unknown suffix.
struct Suffix {
    const char *text;
    int type;
};

// There are no suffixes for the complex types. A literal without a suffix becomes INT32 or
// FLOAT64, as number() decides.
const Suffix kSuffixes[] = {
    {"u8", ZEL_TYP_BYTE},    {"i16", ZEL_TYP_INT16},   {"u16", ZEL_TYP_UINT16},
    {"i32", ZEL_TYP_INT32},  {"u32", ZEL_TYP_UINT32},  {"i64", ZEL_TYP_INT64},
    {"u64", ZEL_TYP_UINT64}, {"f32", ZEL_TYP_FLOAT32}, {"f64", ZEL_TYP_FLOAT64}};

// The range of integer type T, as long doubles (which hold each bound
// exactly).
template <typename T>
bool rangeOf(long double &lo, long double &hi) {
    lo = std::numeric_limits<T>::min();
    hi = std::numeric_limits<T>::max();
    // Always true, so integerRange can return this result directly.
    return true;
}

// Inclusive range of an integer type.
bool integerRange(int type, long double &lo, long double &hi) {
    // Float, complex and non-numeric types give false, so number() skips its range check for them.
    switch (type) {
    case ZEL_TYP_BYTE: return rangeOf<uint8_t>(lo, hi);
    case ZEL_TYP_INT16: return rangeOf<int16_t>(lo, hi);
    case ZEL_TYP_UINT16: return rangeOf<uint16_t>(lo, hi);
    case ZEL_TYP_INT32: return rangeOf<int32_t>(lo, hi);
    case ZEL_TYP_UINT32: return rangeOf<uint32_t>(lo, hi);
    case ZEL_TYP_INT64: return rangeOf<int64_t>(lo, hi);
    case ZEL_TYP_UINT64: return rangeOf<uint64_t>(lo, hi);
    default: return false;
    }
}

// One Parser handles one line: its tokens are made at construction and pos_ walks them by
// recursive descent. With a null ctx_, every value-producing step returns an empty Val while still
// consuming the same tokens, so syntax errors come out identically in both modes.
class Parser {
public:
    // Lexing errors are turned into SyntaxError with the same column, so callers handle a single
    // error type for both stages.
    Parser(Ctx *ctx, const std::string &line) : ctx_(ctx), line_(line) {
        try {
            toks_ = tokenize(line);
        } catch (const LexError &e) {
            throw SyntaxError{e.message, e.column};
        }
    }

    void statement();
    // expectEnd rejects trailing tokens, so "A B" is an error rather than the value of A.
    Val wholeExpression() {
        Val v = expr();
        expectEnd();
        return v;
    }

private:
    bool exec() const { return ctx_ != nullptr; }
    // Indexes past the end clamp to the last token, which tokenize always makes an End token.
    // Lookahead such as peek(3) on a short line therefore yields End instead of leaving the
    // vector.
    const Token &peek(size_t k = 0) const { return toks_[std::min(pos_ + k, toks_.size() - 1)]; }
    bool isPunct(char c, size_t k = 0) const {
        return peek(k).kind == Tok::Punct && peek(k).punct == c;
    }
    // It never advances past the final End token and keeps returning it.
    const Token &next() { return toks_[pos_ < toks_.size() - 1 ? pos_++ : pos_]; }
    // The column is that of the current token, so the error points at the token that did not fit.
    [[noreturn]] void syntax(const std::string &what) const {
        throw SyntaxError{what, peek().column};
    }
    void expectPunct(char c) {
        if (!isPunct(c))
            syntax(std::string("'") + c + "' expected");
        // The position advances only after the match succeeds.
        ++pos_;
    }
    void expectEnd() {
        if (peek().kind != Tok::End)
            syntax("unexpected '" + tokenText(peek()) + "'");
    }
    static std::string tokenText(const Token &t) {
        // A Punct token has no text, so its character is used instead.
        return t.kind == Tok::Punct ? std::string(1, t.punct) : t.text;
    }
    // open, items separated by commas (maybe none), close; item() parses one.
    template <class Item>
    void commaList(char open, char close, Item item) {
        expectPunct(open);
        // more starts false when the close comes at once, so "()" gives zero items. A trailing
        // comma, as in "(1,)", runs item() on ')' and fails there.
        for (bool more = !isPunct(close); more;) {
            item();
            more = isPunct(',');
            if (more)
                ++pos_;
        }
        expectPunct(close);
    }

    Val expr();
    Val term();
    Val unary();
    Val postfix();
    Val primary();
    Val number(bool negate);
    Val arrayLiteral();
    Val structLiteral();
    Val variable(const std::string &name);
    Val callBuiltin(const std::string &name, std::vector<Arg> args);
    std::vector<Arg> arguments();
    Val arith(int op, Val a, Val b);

    void assign(const std::string &name);
    void assignTag(const std::string &name, const std::string &tag);
    void assignSysvar(const std::string &name);

    // Null means check mode.
    Ctx *ctx_;
    std::string line_;
    std::vector<Token> toks_;
    size_t pos_ = 0;
    // Set by primary() and postfix() to record whether the most recent step parsed was a call;
    // statement() uses it to tell calls from bare expressions.
    bool lastWasCall_ = false;
    // Counts active expr() frames and is compared with kMaxNesting.
    int depth_ = 0;
    static const int kMaxNesting = 200;
};

// One statement, then the end of the line.
void Parser::statement() {
    const Token &t = peek();
    if (t.kind == Tok::End)
        return;
    // The assignment forms are recognised by lookahead before any expression is parsed; otherwise
    // expr() would consume the name and then fail on '='.
    if (t.kind == Tok::Name && isPunct('=', 1)) {
        pos_ += 2;
        assign(t.text);
        return;
    }
    if (t.kind == Tok::Sysvar && isPunct('=', 1)) {
        pos_ += 2;
        assignSysvar(t.text);
        return;
    }
    // Exactly four tokens must match. "A.B.C = 1" has '.' as its fourth token, so it falls through
    // to expr() and is rejected as not being a statement.
    if (t.kind == Tok::Name && isPunct('.', 1) && peek(2).kind == Tok::Name && isPunct('=', 3)) {
        const std::string name = t.text, tag = peek(2).text;
        pos_ += 4;
        assignTag(name, tag);
        return;
    }
    // The procedure test consults only built-ins, and it runs in check mode too. When running,
    // callBuiltin still prefers a session routine of the same name.
    if (t.kind == Tok::Name && peek(1).kind == Tok::End) {
        const Builtin *b = findBuiltin(t.text);
        if (!b || !b->procedure)
            syntax(t.text + " is not a procedure");
        ++pos_;
        callBuiltin(t.text, {});
        return;
    }
    // The expression counts as a statement only if its last primary or postfix step was a call.
    // "1+F(2)" passes, while "F(2)+1" fails because the number literal resets the flag.
    lastWasCall_ = false;
    Val ignored = expr();
    if (!lastWasCall_)
        throw SyntaxError{"a statement is an assignment or a call", t.column};
    expectEnd();
}

// name = expr
void Parser::assign(const std::string &name) {
    // The right side is evaluated before the target is looked up, so "X = X + 1" reads the old X.
    Val v = expr();
    expectEnd();
    if (!exec())
        return;
    // release takes the value out of the Val; if no variable can be had, it is freed by hand.
    ZelVariable *tmp = v.release();
    // true here, where variable() and assignTag() pass false; a null result is reported as being
    // unable to make the variable.
    ZelVariable *var = scopeVariable(ctx_, name, true);
    if (!var) {
        ZEL_Deltmp(tmp);
        throw KovError{"cannot make variable " + name};
    }
    ZEL_VarCopy(tmp, var);
    // Set only after a successful copy.
    ctx_->varsChanged = true;
}

// name.tag = expr
void Parser::assignTag(const std::string &name, const std::string &tag) {
    Val v = expr();
    expectEnd();
    if (!exec())
        return;
    ZelVariable *var = scopeVariable(ctx_, name, false);
    // The target must already exist as a structure; no variable is created here.
    if (!var || var->type != ZEL_TYP_STRUCTURE)
        throw KovError{name + " is not a structure"};
    // The released value goes to the core, and a nonzero return becomes a core error.
    if (zelx_StructSetTag(var, tag.c_str(), v.release()) != 0)
        throwCoreError(("cannot set tag " + tag + " of " + name).c_str());
    ctx_->varsChanged = true;
}

// @sysvar = expr; the prompt and the path are announced.
void Parser::assignSysvar(const std::string &name) {
    Val v = expr();
    expectEnd();
    if (!exec())
        return;
    if (zelx_SysvarSet(name.c_str(), v.release()) != 0)
        throw KovError{"system variable " + name + " cannot be set"};
    // The text is read back from the core after setting, so what is announced is the stored value,
    // not the expression as written.
    const std::string text = valueText(zelx_SysvarPeek(name.c_str()));
    Session *s = &ctx_->session();
    // Sysvar names are upper-cased by the lexer, so "@prompt" matches as well. The lambdas capture
    // the session pointer and a copy of the text, not this frame.
    if (name == "@PROMPT")
        ctx_->emit([s, text] { deliver(*s, &Callbacks::promptChange, text.c_str()); });
    else if (name == "@PATH")
        ctx_->emit([s, text] { deliver(*s, &Callbacks::pathChange, text.c_str()); });
}

Val Parser::expr() {
    // bounded so that a hostile line cannot exhaust the engine's stack
    struct Depth {
        int &d;
        // The destructor decrements on every exit, including thrown errors.
        explicit Depth(int &depth) : d(depth) { ++d; }
        ~Depth() { --d; }
    } depth(depth_);
    // Each expr() call counts: parentheses, array elements and arguments all nest. 200 nested
    // parentheses reach depth 201 and fail, while 199 pass.
    if (depth_ > kMaxNesting)
        syntax("expression nested too deeply");
    Val v = term();
    // The loop makes the operators left-associative, so "8-2-1" is (8-2)-1 = 5.
    while (isPunct('+') || isPunct('-')) {
        const char op = next().punct;
        v = arith(op, std::move(v), term());
    }
    return v;
}

Val Parser::term() {
    Val v = unary();
    // term() sits below expr(), so "1+2*3" is 7.
    while (isPunct('*') || isPunct('/')) {
        const char op = next().punct;
        v = arith(op, std::move(v), unary());
    }
    return v;
}

// '-' folds into a number literal; otherwise it subtracts from a zero of the
// operand's own type, so the type stays.  Repeated signs are counted, not
// recursed into.
Val Parser::unary() {
    // Signs are counted in a loop rather than by recursion, so a long run of '-' does not add to
    // depth_.
    int minus = 0;
    while (isPunct('-')) {
        ++pos_;
        ++minus;
    }
    if (minus == 0)
        return postfix();
    // Folding the sign into the literal lets "-2147483648" stay INT32; negating 2147483648 after
    // the fact would have made it INT64.
    if (peek().kind == Tok::Number)
        return number(minus % 2 == 1);
    Val v = postfix();
    // In check mode no type test is made.
    if (!exec())
        return v;
    // Even a sign count that cancels out still needs a number, so "--'A'" is an error.
    if (v.empty() || !isNumericType(v.get()->type))
        throw KovError{"'-' needs a number"};
    if (minus % 2 == 0)
        return v;
    Val zero = makeScalar(v.get()->type, 0);
    return arith('-', std::move(zero), std::move(v));
}

// a op b, element by element (the core's rules).
Val Parser::arith(int op, Val a, Val b) {
    // Check mode yields an empty Val.
    if (!exec())
        return Val();
    // An empty operand comes from a call that returned nothing.
    if (a.empty() || b.empty())
        throw KovError{"a procedure has no value"};
    // The core's result is new, and the Val takes ownership of it.
    return Val::own(zelx_Arith(op, a.get(), b.get()));
}

// Tags and method calls after a value.
Val Parser::postfix() {
    Val v = primary();
    // Steps apply left to right, so "A.B.C" is tag C of tag B of A.
    while (isPunct('.')) {
        ++pos_;
        if (peek().kind != Tok::Name)
            syntax("tag or method name expected after '.'");
        const std::string member = next().text;
        // A name followed by '(' is a method call; otherwise it is a tag read.
        if (isPunct('(')) {
            std::vector<Arg> args = arguments();
            // Set before the exec test, so check mode judges statements the same way.
            lastWasCall_ = true;
            if (!exec())
                continue;
            const ZelVariable *obj = v.get();
            // Only a scalar object reference is accepted; an array of references is rejected.
            if (!obj || obj->type != ZEL_TYP_OBJECT_REFERENCE || (obj->flags & ZEL_V_ARRAY))
                throw KovError{"method " + member + " needs an object"};
            v = callObjectMethod(obj->value.hvid, member, args);
            continue;
        }
        // Reset so that "O.M().TAG" is not accepted as a statement.
        lastWasCall_ = false;
        if (!exec())
            continue;
        const ZelVariable *base = v.get();
        // An object reference is looked up in the heap, so a tag can be read through an object
        // whose heap variable is a structure.
        if (base && base->type == ZEL_TYP_OBJECT_REFERENCE && !(base->flags & ZEL_V_ARRAY)) {
            ZelHeapRecord *rec = ZEL_HeapVarHashFind(base->value.hvid);
            // A missing heap record becomes null and fails at the structure test.
            base = rec ? &rec->variable : nullptr;
        }
        if (!base || base->type != ZEL_TYP_STRUCTURE)
            throw KovError{"tag " + member + " needs a structure"};
        ZelVariable *tagValue = zelx_StructGetTag(base, member.c_str());
        if (!tagValue)
            throw KovError{"no tag " + member};
        v = Val::own(tagValue);
    }
    return v;
}

Val Parser::primary() {
    const Token &t = peek();
    // Reset for every primary; the call branches set it back to true after their arguments.
    lastWasCall_ = false;
    switch (t.kind) {
    case Tok::Number: return number(false);
    // The token text is already unquoted, with doubled quotes collapsed.
    case Tok::String: ++pos_; return exec() ? Val::own(ZEL_StrToSTRING(t.text.c_str())) : Val();
    case Tok::Sysvar: {
        ++pos_;
        if (!exec())
            return Val();
        ZelVariable *sv = zelx_SysvarPeek(t.text.c_str());
        if (!sv)
            throw KovError{"unknown system variable " + t.text};
        // Borrowed: the system variable stays with the core.
        return Val::borrow(sv);
    }
    case Tok::Name: {
        const std::string name = t.text;
        ++pos_;
        // '(' after a name always means a call, so a variable's name followed by '(' is treated as
        // a function call.
        if (isPunct('(')) {
            std::vector<Arg> args = arguments();
            lastWasCall_ = true;
            return callBuiltin(name, std::move(args));
        }
        // TRUE, FALSE and NULL are tested before variable lookup, so a variable with one of these
        // names cannot be read. Because names are upper-cased, "true" behaves the same.
        if (name == "TRUE" || name == "FALSE") {
            if (!exec())
                return Val();
            // A BYTE holding 1 or 0, flagged as boolean.
            Val b = Val::own(ZEL_GettmpByte(name == "TRUE" ? 1 : 0));
            b.get()->flags |= ZEL_V_BOOLEAN;
            return b;
        }
        if (name == "NULL") {
            if (!exec())
                return Val();
            // A fresh temporary with the null flag; variable() accepts an undefined value that
            // carries this flag.
            Val n = Val::own(ZEL_Gettmp());
            n.get()->flags |= ZEL_V_NULL_VALUE;
            return n;
        }
        return variable(name);
    }
    case Tok::Punct:
        if (t.punct == '(') {
            ++pos_;
            Val v = expr();
            expectPunct(')');
            // Reset so that "(F(1))" is not accepted as a statement.
            lastWasCall_ = false;
            return v;
        }
        if (t.punct == '[')
            return arrayLiteral();
        if (t.punct == '{')
            return structLiteral();
        break;
    // Reached on lines like "X = ", where nothing follows the '='.
    case Tok::End: syntax("expression expected");
    }
    // Any other punctuation, such as ')' or '*', ends up here.
    syntax("unexpected '" + tokenText(t) + "'");
}

// A named variable, borrowed; a missing or undefined one is an error.
Val Parser::variable(const std::string &name) {
    if (!exec())
        return Val();
    ZelVariable *var = scopeVariable(ctx_, name, false);
    // A variable that exists but is undefined counts as having no value unless it carries the null
    // flag, so after "X = NULL", "Y = X" works.
    if (!var || (var->type == ZEL_TYP_UNDEFINED && !(var->flags & ZEL_V_NULL_VALUE)))
        throw KovError{name + " has no value"};
    return Val::borrow(var);
}

// A number literal with its optional type suffix.
Val Parser::number(bool negate) {
    const Token &t = next();
    size_t split = 0;
    bool isFloat = false;
    // Splits the token into digits and suffix. A '.', or an e followed by a digit or sign, marks a
    // float; for example, "1.5e3f32" gives digits "1.5e3" and suffix "f32".
    while (split < t.text.size()) {
        const char c = t.text[split];
        if (c == '.' || ((c == 'e' || c == 'E') && split + 1 < t.text.size() &&
                         (std::isdigit(static_cast<unsigned char>(t.text[split + 1])) ||
                          t.text[split + 1] == '+' || t.text[split + 1] == '-'))) {
            isFloat = true;
            // Two characters are skipped for an exponent: the e and either its sign or its first
            // digit.
            split += (c == '.') ? 1 : 2;
            continue;
        }
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        ++split;
    }
    const std::string digits = t.text.substr(0, split), suffix = t.text.substr(split);
    int type = isFloat ? ZEL_TYP_FLOAT64 : ZEL_TYP_INT32;
    if (!suffix.empty()) {
        type = -1;
        for (const Suffix &s : kSuffixes)
            if (suffix == s.text)
                type = s.type;
        if (type < 0)
            throw SyntaxError{"unknown number suffix '" + suffix + "'", t.column};
        // "1.5u8" is rejected, but "2f32" is allowed: integer digits with a float suffix.
        if (isFloat && type != ZEL_TYP_FLOAT32 && type != ZEL_TYP_FLOAT64)
            throw SyntaxError{"an integer type suffix needs an integer", t.column};
    }
    // digits excludes the suffix, so strtold sees only the number.
    long double value = std::strtold(digits.c_str(), nullptr);
    if (negate)
        value = -value;
    // a plain integer too wide for INT32 takes the next type that holds it
    using Int32 = std::numeric_limits<int32_t>;
    // For example, 3000000000 becomes INT64, and 10000000000000000000, being above the INT64
    // maximum, becomes UINT64.
    if (suffix.empty() && !isFloat && (value > Int32::max() || value < Int32::min()))
        type = (value > std::numeric_limits<int64_t>::max()) ? ZEL_TYP_UINT64 : ZEL_TYP_INT64;
    long double lo, hi;
    // The check applies to the value after negation, so "-1u8" and "300u8" both fail. A value
    // above the UINT64 maximum fails here as well.
    if (integerRange(type, lo, hi) && (value < lo || value > hi))
        throw SyntaxError{"number out of range for its type", t.column};
    // The suffix and range checks above also run in check mode.
    if (!exec())
        return Val();
    if (type == ZEL_TYP_UINT64 || type == ZEL_TYP_INT64) {
        // exact digits: long double may round 64-bit values
        const uint64_t magnitude = std::strtoull(digits.c_str(), nullptr, 10);
        // A scalar of the right type is made, and its field is then overwritten.
        Val v = makeScalar(type, 0);
        if (type == ZEL_TYP_UINT64)
            v.get()->value.ul64 = magnitude;
        else
            v.get()->value.l64 = static_cast<int64_t>(negate ? 0 - magnitude : magnitude);
        return v;
    }
    return makeScalar(type, value);
}

// [e1, e2, ...]: scalars make one dimension; arrays of one shape add an
// outer dimension (the innermost bracket is the first dimension).
Val Parser::arrayLiteral() {
    std::vector<Val> items;
    // Elements are parsed in check mode too, so their syntax is checked.
    commaList('[', ']', [&] { items.push_back(expr()); });
    // Reset so that "[F(1)]" is not accepted as a statement.
    lastWasCall_ = false;
    if (!exec())
        return Val();
    // Only a running line rejects "[]"; in check mode commaList accepts zero items.
    if (items.empty())
        throw KovError{"an array needs at least one element"};
    for (const Val &v : items)
        if (v.empty())
            throw KovError{"a procedure has no value"};
    const ZelVariable *first = items[0].get();
    std::vector<int64_t> dims;
    std::vector<ZelVariable *> elems;
    // Frees the converted elements gathered so far if a later conversion fails.
    auto cleanup = [&elems] {
        for (ZelVariable *e : elems)
            ZEL_Deltmp(e);
    };
    // The first item decides the branch: arrays get stacked, scalars get collected.
    if (first->flags & ZEL_V_ARRAY) {
        const ZelArrayDescriptor *d0 = first->value.arr;
        std::vector<const ZelVariable *> parts;
        for (const Val &v : items) {
            const ZelVariable *a = v.get();
            // Each item must be an array with the same dimension count and sizes, so "[[1,2],[3]]"
            // fails.
            bool same =
                (a->flags & ZEL_V_ARRAY) && a->value.arr->dimensionCount == d0->dimensionCount;
            for (int k = 0; same && k < d0->dimensionCount; ++k)
                same = a->value.arr->dimensions[k] == d0->dimensions[k];
            if (!same)
                throw KovError{"array elements differ in shape"};
            parts.push_back(a);
        }
        // Stacking adds one dimension, so the parts must have fewer than ZEL_MAX_DIMS dimensions.
        if (d0->dimensionCount >= ZEL_MAX_DIMS)
            throw KovError{"an array has at most 8 dimensions"};
        // made at once from the parts, its size checked first
        ZelVariable *out = zelx_StackArrays(static_cast<int>(parts.size()), parts.data());
        if (!out)
            throwCoreError("cannot make the array");
        return Val::own(out);
    } else {
        // Differing types are allowed only if all are numeric: [1, 2.5] mixes INT32 and FLOAT64,
        // so both elements become FLOAT64, whereas ['a', 1] is an error.
        int widest = first->type;
        for (const Val &v : items) {
            const ZelVariable *a = v.get();
            if (a->flags & ZEL_V_ARRAY)
                throw KovError{"array elements differ in shape"};
            if (a->type != widest) {
                if (!isNumericType(a->type) || !isNumericType(widest))
                    throw KovError{"array elements must be of one kind"};
                if (numericRank(a->type) > numericRank(widest))
                    widest = a->type;
            }
        }
        for (Val &v : items) {
            // Values of the widest type are released as they are; others get a converted variable
            // while the original stays in items.
            ZelVariable *e =
                (v.get()->type == widest) ? v.release() : zelx_ConvertType(v.get(), widest);
            if (!e) {
                cleanup();
                throwCoreError("cannot convert an array element");
            }
            elems.push_back(e);
        }
        // A single dimension whose size is the element count.
        dims.push_back(static_cast<int64_t>(items.size()));
    }
    return Val::own(zelx_MakeArray(static_cast<int>(elems.size()), elems.data(),
                                   static_cast<int>(dims.size()), dims.data()));
}

// {tag: expr, ...}
Val Parser::structLiteral() {
    // names and values run in parallel, index by index.
    std::vector<std::string> names;
    std::vector<Val> values;
    commaList('{', '}', [&] {
        // Tag names come upper-cased from the lexer, so {a: 1} has tag A.
        if (peek().kind != Tok::Name)
            syntax("tag name expected");
        names.push_back(next().text);
        expectPunct(':');
        values.push_back(expr());
    });
    lastWasCall_ = false;
    if (!exec())
        return Val();
    // Only a running line rejects "{}".
    if (names.empty())
        throw KovError{"a structure needs at least one tag"};
    std::vector<const char *> cnames;
    std::vector<ZelVariable *> temps;
    // cnames points into the strings of names, which live until this function returns.
    for (size_t i = 0; i < names.size(); ++i) {
        cnames.push_back(names[i].c_str());
        // The values released so far are freed; the rest are still owned by their Val.
        if (values[i].empty()) {
            for (ZelVariable *t : temps)
                ZEL_Deltmp(t);
            throw KovError{"a procedure has no value"};
        }
        temps.push_back(values[i].release());
    }
    return Val::own(zelx_StructNew(static_cast<int>(names.size()), cnames.data(), temps.data()));
}

// '(' [arg (',' arg)*] ')'
std::vector<Arg> Parser::arguments() {
    std::vector<Arg> args;
    commaList('(', ')', [&] {
        Arg a;
        // A name followed by '=' at the start of an argument is a keyword, so "F(X = 1)" passes
        // keyword X rather than assigning.
        if (peek().kind == Tok::Name && isPunct('=', 1)) {
            a.keyword = next().text;
            ++pos_;
        }
        // Keyword and positional arguments may be mixed in any order here; callObjectMethod puts
        // the positional ones first.
        a.value = expr();
        args.push_back(std::move(a));
    });
    return args;
}

// Calls a built-in (checks only that it exists when not running).
Val Parser::callBuiltin(const std::string &name, std::vector<Arg> args) {
    // When running, a session routine of the same name takes precedence over a built-in. In check
    // mode no routines are looked up, so a name has to be a built-in to pass.
    if (exec())
        if (std::shared_ptr<const Routine> r = findRoutine(ctx_->session(), name))
            return callRoutine(*ctx_, r, std::move(args));
    const Builtin *b = findBuiltin(name);
    if (!b)
        throw KovError{"unknown function " + name};
    if (!exec())
        return Val();
    // Empty arguments are rejected only for built-ins, and only when running.
    for (const Arg &a : args)
        if (a.value.empty())
            throw KovError{"a procedure has no value"};
    Call call{*ctx_, name, std::move(args)};
    return b->fn(call);
}

}  // namespace

// Runs or checks one statement.
void runStatement(Ctx *ctx, const std::string &line) {
    Parser p(ctx, line);
    p.statement();
}

// Evaluates a whole-line expression.
Val evalExpression(Ctx &ctx, const std::string &line) {
    Parser p(&ctx, line);
    return p.wholeExpression();
}

// Checks the syntax of a whole-line expression.
void checkExpression(const std::string &line) {
    Parser p(nullptr, line);
    p.wholeExpression();
}

// obj.method(args) through the core's method call.
Val callObjectMethod(HVID id, const std::string &name, std::vector<Arg> &args) {
    // Positional arguments come first in argv, then keyword ones. The block is a count byte
    // followed by each keyword, NUL-terminated, in argv order. For M(1, B=2, 3, A=4), argv is [1,
    // 3, 2, 4] and the block is count 2, then "B", then "A".
    std::vector<ZelVariable *> argv;
    std::string block(1, '\0');
    for (const Arg &a : args)
        if (a.keyword.empty())
            argv.push_back(a.value.get());
    // the keyword block counts the positional arguments in one byte
    using Count = decltype(ZelKeywordBlock::positionalCount);
    // The check comes before the narrowing into block[0], so the count is never truncated.
    if (argv.size() > std::numeric_limits<Count>::max())
        throw KovError{"method " + name + " takes at most " +
                       std::to_string(std::numeric_limits<Count>::max()) + " positional arguments"};
    block[0] = static_cast<char>(argv.size());
    for (const Arg &a : args)
        if (!a.keyword.empty()) {
            argv.push_back(a.value.get());
            block += a.keyword;
            block += '\0';
        }
    // An empty Val gives a null pointer, whatever its position.
    for (ZelVariable *v : argv)
        if (!v)
            throw KovError{"a procedure has no value"};
    // Reading the byte as unsigned char keeps counts above 127 from turning negative. Without
    // keywords no block is passed.
    const bool hasKeywords = argv.size() > static_cast<unsigned char>(block[0]);
    ZelVariable *result = nullptr;
    const int rc = ZEL_ObjCallMethodByString(
        name.c_str(), id, &result, static_cast<int>(argv.size()), argv.data(),
        hasKeywords ? reinterpret_cast<const ZelKeywordBlock *>(block.data()) : nullptr);
    if (rc != 0) {
        // On failure a temporary result is freed; a non-temporary one is left with its owner.
        if (result && (result->flags & ZEL_V_TEMPORARY))
            ZEL_Deltmp(result);
        throw MethodRefused{{"method " + name + " failed"}, zelx_LastError()};
    }
    if (!result)
        return Val();
    // A temporary result is owned by the Val; any other is borrowed.
    return (result->flags & ZEL_V_TEMPORARY) ? Val::own(result) : Val::borrow(result);
}

}  // namespace kov

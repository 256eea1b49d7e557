// kov_value.h - values of the command language: an engine variable that the
// interpreter either owns (a temporary it must release) or only borrows (a
// named, system or heap variable, or a caller's argument).
#ifndef KOV_VALUE_H
#define KOV_VALUE_H

#include <string>

#include <zel/zel_core.h>

namespace kov {

// A failure that ends the running command with a run-time error.
struct KovError {
    std::string message;
};

// A method call that the core refused: message closes the command, reason is
// the core's own, which it has already written to the output and which names
// the fault better.
struct MethodRefused : KovError {
    std::string reason;
};

// The running command was aborted.
struct KovAbort {};

// exit or crash: the interpreter loop ends after this command.
struct KovExit {
    bool crash = false;
    int code = 0;
};

// Throws KovError with the core's last failure text, or fallback.
[[noreturn]] void throwCoreError(const char *fallback);

class Val {
public:
    Val() = default;
    ~Val() { reset(); }
    Val(Val &&o) noexcept : var_(o.var_), owned_(o.owned_) {
        o.var_ = nullptr;
        o.owned_ = false;
    }
    Val &operator=(Val &&o) noexcept;
    Val(const Val &) = delete;
    Val &operator=(const Val &) = delete;

    // Takes over a temporary; a null one is the core's failure.
    static Val own(ZelVariable *tmp);
    // Refers to a variable that stays its owner's.
    static Val borrow(ZelVariable *var);

    ZelVariable *get() const { return var_; }
    bool empty() const { return var_ == nullptr; }
    bool owned() const { return owned_; }
    // A temporary that the caller then owns (a copy of a borrowed value).
    ZelVariable *release();
    void reset();

private:
    ZelVariable *var_ = nullptr;
    bool owned_ = false;
};

// Value text of a variable as zelx_ValueText gives it.
std::string valueText(const ZelVariable *var);

}  // namespace kov

#endif

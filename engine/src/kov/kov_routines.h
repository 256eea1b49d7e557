// kov_routines.h - routines of program files and the call stack.
//
// A program file may define routines:
//
//   routine scale(v, k)
//     r = v * k
//     return(r)
//   end
//
// Running the file defines its routines in the session (they stay defined
// after the run) and runs its other lines.  A call gets a frame of its own
// local variables, its parameters first; frames nest up to a fixed depth.
//
// Stops inside a routine.  A breakpoint on a line of a routine, a stop
// statement in it, or a run-time error in a routine that a program called,
// stops the engine thread where it is: the command that was running ends
// for the client (interpreter stopped, debug send, command finished) while
// the engine thread goes on taking queued jobs in a nested loop, with the
// routine's frame as the current scope.  resume leaves that loop and goes
// on with the call; after an error stop it ends the run.
//
// Threads: the call stack belongs to the engine thread and is read or
// changed only while the data lock is held.
#ifndef KOV_ROUTINES_H
#define KOV_ROUTINES_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kov_context.h"
#include "kov_interp.h"

namespace kov {

struct Routine {
    std::string name; /* upper case */
    std::vector<std::string> params;
    std::string file;
    std::vector<std::pair<int, std::string>> body; /* line number, text */
    int endLine = 0;
};

// The routines of a program file and which of its lines run at the main
// level.
struct ProgramLayout {
    std::vector<std::shared_ptr<const Routine>> routines;
    std::vector<bool> mainStatement; /* per line */
    std::vector<bool> statement;     /* per line: runs, in a routine or not */
    std::vector<int> owner;          /* per line: routine index, -1 main */
};

// A structural error of a program file at a 1-based line.
struct LayoutError {
    int line;
    SyntaxError error;
};

// Splits a program's lines into routines and main-level statements.
// Throws LayoutError.
ProgramLayout layoutProgram(const std::string &file, const std::vector<std::string> &lines);

// Checks a program file line by line, for compiling: the structure's first
// error is raised at its line, every statement is parsed.
class LayoutCheck {
public:
    LayoutCheck(const std::string &file, const std::vector<std::string> &lines);
    // Throws SyntaxError for a fault of line i (0-based).
    void check(size_t i, const std::string &line) const;

private:
    ProgramLayout layout_; /* its lines up to the first error */
    int errorLine_ = 0;
    SyntaxError error_;
};

// One local variable of a call.
struct Local {
    std::string name;
    ZelVariable var{};
    bool param = false;
};

// One call of a routine.
struct CallFrame {
    std::shared_ptr<const Routine> routine;
    std::vector<std::unique_ptr<Local>> locals;
    int line = 0;             /* line being run */
    bool fromProgram = false; /* a program's line made the call chain */
    bool stopHere = false;    /* stop ran in this frame's line */
    ~CallFrame();
};

// Unwinds a command whose events were already delivered at a stop (after
// an error stop, or when the session ends while stopped): nothing more is
// reported for it.
struct KovUnwind {};

const int kMaxCallDepth = 100;

// The user routine of an upper-case name, null when none.
std::shared_ptr<const Routine> findRoutine(Session &s, const std::string &name);
// Defines the routines of a layout in the session.
void defineRoutines(Session &s, const ProgramLayout &layout);
// Calls a routine; its value, empty when it returns none.
Val callRoutine(Ctx &ctx, const std::shared_ptr<const Routine> &r, std::vector<Arg> args);
// The named variable of the current scope (the innermost call, else the
// main level); create makes it.  Null when there is none.
ZelVariable *scopeVariable(Ctx *ctx, const std::string &name, bool create);
// The name of a variable of the current scope, "" when var is none of
// them.
std::string scopeVariableName(Ctx &ctx, ZelVariable *var);
// Deletes the named variable of the current scope (a routine's parameter
// becomes undefined); false when there is none.
bool deleteScopeVariable(Ctx &ctx, const std::string &name);
// Whether a line is a return statement; its value expression, when any,
// goes to expr.
bool isReturnLine(const std::string &line, std::string &expr);

// resume and stop while stopped inside a routine; false when no routine
// stop concerns them (the main-level behaviour applies).
bool resumeRoutineStop(Ctx &ctx);
bool stopInRoutine(Ctx &ctx);

}  // namespace kov

#endif

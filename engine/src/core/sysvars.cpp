// sysvars.cpp - system variables (names start with '@'): @null, @pi,
// @path, @prompt, @dir and @version.  @dir is the process's working
// directory, read on each access; it and @version are handed out by
// ZEL_SysvarGet as temporary copies, the others as the engine's own record.
#include "core_private.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

namespace zelcore {
namespace {

enum class SysvarKind { Fixed, Settable, WorkingDir, Version };

struct Sysvar {
    std::string name;  // upper case, with '@'
    SysvarKind kind;
    ZelVariable value{};
};

void setText(ZelVariable *var, const std::string &text) {
    releaseValue(var);
    var->type = ZEL_TYP_STRING;
    setString(&var->value.str, text.data(), text.size());
}

// {NUMBER: engine release, CPU: machine name, SYSTEM: kernel name,
// ADDRESS_BITS: bits of a memory address}, as uname tells them.
ZelVariable versionValue() {
    struct utsname host {};
    const bool known = uname(&host) == 0;
    const char *names[] = {"NUMBER", "CPU", "SYSTEM", "ADDRESS_BITS"};
    ZelVariable *values[] = {ZEL_StrToSTRING("1.0"), ZEL_StrToSTRING(known ? host.machine : ""),
                             ZEL_StrToSTRING(known ? host.sysname : ""),
                             ZEL_GettmpLong(static_cast<int32_t>(sizeof(void *) * CHAR_BIT))};
    ZelVariable *st = zelx_StructNew(4, names, values);
    ZelVariable out{};
    moveValue(&out, st);
    destroyTemp(st);
    return out;
}

std::vector<std::unique_ptr<Sysvar>> &sysvars() {
    static auto &table = *new std::vector<std::unique_ptr<Sysvar>>;
    if (table.empty()) {
        auto add = [](const char *name, SysvarKind kind) {
            table.push_back(std::unique_ptr<Sysvar>(new Sysvar{name, kind, {}}));
            return &table.back()->value;
        };
        add("@NULL", SysvarKind::Fixed)->flags = ZEL_V_NULL_VALUE;
        ZelVariable *pi = add("@PI", SysvarKind::Fixed);
        pi->type = ZEL_TYP_FLOAT64;
        pi->value.d = M_PI;
        setText(add("@PATH", SysvarKind::Settable), "");
        setText(add("@PROMPT", SysvarKind::Settable), "ZEL> ");
        add("@DIR", SysvarKind::WorkingDir);
        *add("@VERSION", SysvarKind::Version) = versionValue();
    }
    return table;
}

std::string currentDir() {
    char buf[PATH_MAX];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

// The system variable of name (with or without '@'), NULL when none.
Sysvar *findSysvar(const char *name) {
    if (!name)
        return nullptr;
    std::string key = upper(name);
    if (key.empty() || key[0] != '@')
        key = "@" + key;
    for (auto &sv : sysvars())
        if (sv->name == key)
            return sv.get();
    return nullptr;
}

bool ownHandle(const void *handle) {
    for (auto &sv : sysvars())
        if (sv.get() == handle)
            return true;
    return false;
}

}  // namespace

}  // namespace zelcore

using namespace zelcore;

// Identifier of a name for ZEL_SysvarLookup (interned; lives for the
// process).
ZelIdent ZEL_IdentHash(const char *name, int a, int b, int c, int d) try {
    (void)a, (void)b, (void)c, (void)d;
    ApiGuard guard;
    static auto *interned = new std::set<std::string>;
    if (!name)
        return nullptr;
    return interned->insert(upper(name)).first->c_str();
} catch (...) {
    return caughtFault<ZelIdent>(nullptr);
}

// Handle of the system variable an identifier names, NULL when none.
ZelSysvarHandle ZEL_SysvarLookup(ZelIdent ident) {
    ApiGuard guard;
    return findSysvar(static_cast<const char *>(ident));
}

// The value: the engine's record, or a TEMPORARY copy for @dir and
// @version.
ZelVariable *ZEL_SysvarGet(ZelSysvarHandle handle) try {
    ApiGuard guard;
    if (!handle || !ownHandle(handle))
        return nullptr;
    auto *sv = static_cast<Sysvar *>(const_cast<void *>(handle));
    if (sv->kind == SysvarKind::WorkingDir)
        return ZEL_StrToSTRING(currentDir().c_str());
    if (sv->kind == SysvarKind::Version)
        return duplicate(&sv->value);
    return &sv->value;
} catch (...) {
    return caughtFault<ZelVariable *>(nullptr);
}

// Assigns @path, @prompt (strings) or @dir (changes the working directory);
// consumes value.
int zelx_SysvarSet(const char *name, ZelVariable *value) {
    ApiGuard guard;
    Sysvar *sv = findSysvar(name);
    int rc = -1;
    bool text = value && value->type == ZEL_TYP_STRING && !(value->flags & ZEL_V_ARRAY);
    if (!sv || (sv->kind != SysvarKind::Settable && sv->kind != SysvarKind::WorkingDir)) {
        setError(std::string("System variable is unknown or read-only: ") +
                 (name ? name : "(null)"));
    } else if (!text) {
        setError(sv->name + " takes a text.");
    } else if (sv->kind == SysvarKind::WorkingDir) {
        rc = chdir(stringText(value->value.str)) == 0 ? 0 : -1;
        if (rc != 0)
            setError(std::string("Cannot make ") + stringText(value->value.str) +
                     " the working directory: " + std::strerror(errno));
    } else {
        setText(&sv->value, stringText(value->value.str));
        rc = 0;
    }
    ZEL_Deltmp(value);
    return rc;
}

// The engine's own record of a system variable (@dir refreshed).
ZelVariable *zelx_SysvarPeek(const char *name) {
    ApiGuard guard;
    Sysvar *sv = findSysvar(name);
    if (!sv)
        return nullptr;
    if (sv->kind == SysvarKind::WorkingDir)
        setText(&sv->value, currentDir());
    return &sv->value;
}

// Names of the system variables ("@PI", ...).
int zelx_SystemVariableNames(char ***names) {
    ApiGuard guard;
    std::vector<std::string> list;
    for (auto &sv : sysvars())
        list.push_back(sv->name);
    return namesToC(list, names);
}

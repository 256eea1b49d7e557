// variables.cpp - named variables of the main level.  Names are kept in
// upper case and looked up ignoring case; each variable's record is
// allocated on its own, so its address stays the same for its whole life.
// Only the main level exists here (no routine ever runs in this core), so
// every accepted scope level names it.
#include "core_private.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace zelcore {
namespace {

struct NamedVariable {
    std::string name;
    ZelVariable var{};
};

struct VariableTable {
    std::vector<std::unique_ptr<NamedVariable>> ordered;  // creation order
    std::unordered_map<std::string, NamedVariable *> byName;
    std::unordered_map<const ZelVariable *, NamedVariable *> byRecord;
};

VariableTable &variables() {
    static VariableTable *table = new VariableTable;
    return *table;
}

// Levels that name the main level: 0 (main), -1 (current), -2 (caller of
// the running routine, the main level when none runs) and 1 (outermost).
bool mainLevel(int level) {
    return level >= -2 && level <= 1;
}

NamedVariable *createVariable(const std::string &name) {
    VariableTable &table = variables();
    auto owned = std::make_unique<NamedVariable>();
    owned->name = name;
    NamedVariable *nv = owned.get();
    table.ordered.push_back(std::move(owned));
    table.byName[name] = nv;
    table.byRecord[&nv->var] = nv;
    return nv;
}

void removeVariable(NamedVariable *nv) {
    VariableTable &table = variables();
    table.byName.erase(nv->name);
    table.byRecord.erase(&nv->var);
    for (auto it = table.ordered.begin(); it != table.ordered.end(); ++it) {
        if (it->get() == nv) {
            std::unique_ptr<NamedVariable> doomed = std::move(*it);
            table.ordered.erase(it);
            releaseValue(&doomed->var);
            return;
        }
    }
}

// Copies texts into a malloc'd array of malloc'd strings.
int exportNames(const std::vector<std::string> &list, char ***names) {
    if (!names)
        return 0;
    *names = static_cast<char **>(std::calloc(list.size() + 1, sizeof(char *)));
    if (!*names)
        return 0;
    int count = 0;
    for (const std::string &name : list) {
        char *copy = static_cast<char *>(std::malloc(name.size() + 1));
        if (!copy)
            break;
        std::memcpy(copy, name.c_str(), name.size() + 1);
        (*names)[count++] = copy;
    }
    return count;
}

}  // namespace

// Shared with the system-variable list.
int namesToC(const std::vector<std::string> &list, char ***names) {
    return exportNames(list, names);
}

}  // namespace zelcore

using namespace zelcore;

// The named variable name at level; made (UNDEFINED) when create is 1.
ZelVariable *ZEL_FindNamedVariableLevel(const char *name, int create, int level) try {
    ApiGuard guard;
    if (!validName(name) || !mainLevel(level)) {
        setError(std::string("Invalid variable name or level: ") + (name ? name : "(null)"));
        return nullptr;
    }
    std::string key = upper(name);
    VariableTable &table = variables();
    auto it = table.byName.find(key);
    if (it != table.byName.end())
        return &it->second->var;
    return create ? &createVariable(key)->var : nullptr;
} catch (...) {
    return caughtFault<ZelVariable *>(nullptr);
}

// Name of a named variable, NULL for any other record.
const char *ZEL_VarName(ZelVariable *var) {
    ApiGuard guard;
    auto &byRecord = variables().byRecord;
    auto it = byRecord.find(var);
    return it == byRecord.end() ? nullptr : it->second->name.c_str();
}

// Names of the main level's variables in creation order.
int zelx_NamedVariableNames(char ***names) {
    ApiGuard guard;
    std::vector<std::string> list;
    for (const auto &nv : variables().ordered)
        list.push_back(nv->name);
    return exportNames(list, names);
}

void zelx_FreeNames(int count, char **names) {
    for (int k = 0; names && k < count; ++k)
        std::free(names[k]);
    std::free(names);
}

// Removes a named variable; 1 when there was one.
int zelx_DeleteNamedVariable(const char *name) {
    ApiGuard guard;
    if (!validName(name))
        return 0;
    auto &byName = variables().byName;
    auto it = byName.find(upper(name));
    if (it == byName.end())
        return 0;
    removeVariable(it->second);
    return 1;
}

// Removes every named variable and every heap variable.
void zelx_ResetAll(void) {
    ApiGuard guard;
    VariableTable &table = variables();
    while (!table.ordered.empty())
        removeVariable(table.ordered.back().get());
    heapClear();
}

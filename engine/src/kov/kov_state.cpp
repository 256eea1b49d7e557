// kov_state.cpp - the debugger's view of the interpreter, built from the
// live session on the engine thread while it holds the data lock, and kept
// until the next build so that the client can read it during the debug
// send.  Change bits compare each variable's type, shape, value text and
// children with the view that was sent before.
#include "kov_state.h"

#include <cstring>
#include <map>
#include <set>

#include "kov_context.h"
#include "kov_value.h"
#include "zel_core_internal.h"

namespace kov {

namespace {

const int kMaxDepth = 8;

// One variable of the view with the storage its record points into.
struct Node {
    ZelVariableInfo info{};
    std::string nameText, heapText;
    ZelString name{}, heapName{};
    std::string signature;
    std::vector<std::unique_ptr<Node>> children;
};

struct Frame {
    ZelString routine{}, file{};
    std::string routineText, fileText;
    std::vector<std::unique_ptr<Node>> variables;
};

ZelString zstr(const std::string &s) {
    ZelString z{};
    z.length = static_cast<int32_t>(s.size());
    z.text = const_cast<char *>(s.c_str());
    return z;
}

}  // namespace

struct DebugView {
    ZelInterpreterState state{};
    std::vector<ZelFrameInfo> frames;
    std::vector<Frame> frameData;
    std::vector<std::unique_ptr<Node>> system;
    std::map<std::string, std::string> before; /* path -> signature sent */
    std::map<std::string, std::string> now;
    bool sent = false;
    std::string lastFile;
    int lastLine = -1;
    std::string lastVariables;
};

std::shared_ptr<DebugView> newDebugView() {
    return std::make_shared<DebugView>();
}

namespace {

// Builds the node of var (and its children) at path; returns it.
std::unique_ptr<Node> makeNode(DebugView &view, const std::string &path, const ZelVariable *var,
                               int level, std::set<HVID> &seen);

// Children of a structure: its tags.
void addTagChildren(DebugView &view, Node &node, const std::string &path,
                    const ZelVariable *structure, int level, std::set<HVID> &seen, HVID heapOwner) {
    ZelStructDefinition *def = structure->value.s.sdef;
    const int n = def ? ZEL_StructNumTags(def) : 0;
    for (int i = 0; i < n; ++i) {
        const char *tag = ZEL_StructTagNameByIndex(def, i, 2, nullptr);
        if (!tag)
            continue;
        ZelVariable *value = zelx_StructGetTag(structure, tag);
        std::unique_ptr<Node> child = makeNode(view, path + "." + tag, value, level + 1, seen);
        if (value)
            ZEL_Deltmp(value);
        if (heapOwner) {
            child->info.id.hvid = heapOwner;
            child->heapText = tag;
            child->heapName = zstr(child->heapText);
            child->info.heapOrCommonName = &child->heapName;
        } else {
            child->nameText = tag;
            child->name = zstr(child->nameText);
            child->info.id.name = &child->name;
        }
        node.children.push_back(std::move(child));
    }
}

std::unique_ptr<Node> makeNode(DebugView &view, const std::string &path, const ZelVariable *var,
                               int level, std::set<HVID> &seen) {
    auto node = std::make_unique<Node>();
    ZelVariableInfo &vi = node->info;
    vi.level = level;
    if (!var)
        return node;
    vi.type = var->type;
    vi.attributes = ZEL_VI_ATTR_WRITABLE;
    if (var->flags & ZEL_V_ARRAY) {
        vi.attributes |= ZEL_VI_ATTR_NOT_SCALAR;
        vi.dimensionCount = var->value.arr ? var->value.arr->dimensionCount : 0;
    }
    const std::string text = valueText(var);
    std::strncpy(vi.value, text.c_str(), sizeof vi.value - 1);
    const bool scalar = !(var->flags & ZEL_V_ARRAY);
    if (level < kMaxDepth && scalar) {
        if (var->type == ZEL_TYP_STRUCTURE) {
            addTagChildren(view, *node, path, var, level, seen, 0);
        } else if ((var->type == ZEL_TYP_POINTER || var->type == ZEL_TYP_OBJECT_REFERENCE) &&
                   var->value.hvid && !seen.count(var->value.hvid)) {
            const HVID id = var->value.hvid;
            ZelHeapRecord *rec = ZEL_HeapVarHashFind(id);
            if (rec) {
                seen.insert(id);
                if (var->type == ZEL_TYP_OBJECT_REFERENCE) {
                    if (rec->variable.type == ZEL_TYP_STRUCTURE &&
                        !(rec->variable.flags & ZEL_V_ARRAY))
                        addTagChildren(view, *node, path, &rec->variable, level, seen, id);
                } else {
                    std::unique_ptr<Node> target =
                        makeNode(view, path + "^", &rec->variable, level + 1, seen);
                    target->info.id.hvid = id;
                    const char *hn = zelx_HeapName(id);
                    if (hn) {
                        target->heapText = hn;
                        target->heapName = zstr(target->heapText);
                        target->info.heapOrCommonName = &target->heapName;
                    }
                    node->children.push_back(std::move(target));
                }
                seen.erase(id);
            }
        }
    }
    // link the children and work out the change bits
    std::string childNames;
    for (size_t i = 0; i < node->children.size(); ++i) {
        Node &c = *node->children[i];
        c.info.next = i + 1 < node->children.size() ? &node->children[i + 1]->info : nullptr;
        childNames += c.nameText + c.heapText + ";";
        if (c.info.changes & (ZEL_VI_CHANGED_SELF | ZEL_VI_CHANGED_CHILD))
            vi.changes |= ZEL_VI_CHANGED_CHILD;
    }
    vi.firstChild = node->children.empty() ? nullptr : &node->children[0]->info;
    vi.childCount = static_cast<int32_t>(node->children.size());
    node->signature =
        std::to_string(vi.type) + "|" + std::to_string(vi.dimensionCount) + "|" + text;
    view.now[path] = node->signature;
    view.now[path + "#children"] = childNames;
    auto old = view.before.find(path);
    if (old == view.before.end() || old->second != node->signature)
        vi.changes |= ZEL_VI_CHANGED_SELF;
    auto oldKids = view.before.find(path + "#children");
    if (oldKids == view.before.end() || oldKids->second != childNames) {
        vi.changes |= ZEL_VI_REDO_CHILD;
        if (!node->children.empty())
            vi.changes |= ZEL_VI_CHANGED_CHILD;
    }
    return node;
}

// Nodes of a list of names, linked as siblings.
std::vector<std::unique_ptr<Node>> makeList(DebugView &view, const std::string &prefix, bool system,
                                            int level) {
    char **names = nullptr;
    const int n = system ? zelx_SystemVariableNames(&names) : zelx_NamedVariableNames(&names);
    std::vector<std::unique_ptr<Node>> out;
    for (int i = 0; i < n; ++i) {
        ZelVariable *var =
            system ? zelx_SysvarPeek(names[i]) : ZEL_FindNamedVariableLevel(names[i], 0, 0);
        std::set<HVID> seen;
        std::unique_ptr<Node> node = makeNode(view, prefix + names[i], var, level, seen);
        node->nameText = names[i];
        node->name = zstr(node->nameText);
        node->info.id.name = &node->name;
        if (system) {
            const std::string nm = node->nameText;
            const bool settable =
                nm == "@PROMPT" || nm == "@PATH" || nm == "PROMPT" || nm == "PATH";
            node->info.attributes =
                static_cast<uint8_t>((node->info.attributes & ZEL_VI_ATTR_NOT_SCALAR) |
                                     (settable ? ZEL_VI_ATTR_WRITABLE : ZEL_VI_ATTR_NOT_SETTABLE));
        }
        out.push_back(std::move(node));
    }
    zelx_FreeNames(n, names); /* also the empty array that a count of 0 comes with */
    for (size_t i = 0; i < out.size(); ++i)
        out[i]->info.next = i + 1 < out.size() ? &out[i + 1]->info : nullptr;
    return out;
}

}  // namespace

ZelInterpreterState *buildState(Session &s) {
    DebugView &view = *s.debug;
    view.now.clear();
    view.frameData.clear();
    view.frames.clear();
    view.frameData.resize(1);
    Frame &main = view.frameData[0];
    main.routineText = "$MAIN$";
    main.routine = zstr(main.routineText);
    const bool inFile = s.program.active;
    main.fileText = inFile ? s.program.file : std::string();
    main.file = zstr(main.fileText);
    const int line = inFile ? static_cast<int>(s.program.next) + 1 : 0;
    main.variables = makeList(view, "", false, 1);

    ZelFrameInfo fi{};
    fi.level = 1;
    fi.routine = &main.routine;
    fi.file = &main.file;
    fi.line = line;
    fi.variableCount = static_cast<int32_t>(main.variables.size());
    fi.variables = main.variables.empty() ? nullptr : &main.variables[0]->info;
    std::string varNames;
    bool varsChanged = false;
    for (const auto &v : main.variables) {
        varNames += v->nameText + ";";
        varsChanged = varsChanged || v->info.changes != 0;
    }
    if (!view.sent) {
        fi.changes = ZEL_FI_CHANGED_ROUTINE | ZEL_FI_CHANGED_FILE | ZEL_FI_CHANGED_LINE |
                     ZEL_FI_CHANGED_VARIABLES;
    } else {
        if (view.lastFile != main.fileText)
            fi.changes |= ZEL_FI_CHANGED_FILE;
        if (view.lastLine != line)
            fi.changes |= ZEL_FI_CHANGED_LINE;
        if (varsChanged || view.lastVariables != varNames)
            fi.changes |= ZEL_FI_CHANGED_VARIABLES;
    }
    view.frames.push_back(fi);

    view.system = makeList(view, "@sys:", true, 0);

    ZelInterpreterState &st = view.state;
    std::memset(&st, 0, sizeof st);
    st.frames = view.frames.data();
    st.frameCount = static_cast<int32_t>(view.frames.size());
    st.stackChanged = fi.changes != 0 ? 1 : 0;
    st.systemVariables = view.system.empty() ? nullptr : &view.system[0]->info;
    st.systemVariableCount = static_cast<int32_t>(view.system.size());

    view.before = view.now;
    view.sent = true;
    view.lastFile = main.fileText;
    view.lastLine = line;
    view.lastVariables = varNames;
    return &st;
}

ZelInterpreterState *currentState(Session &s, void *state) {
    if (!state || !s.debug || state != &s.debug->state)
        return nullptr;
    return &s.debug->state;
}

void emitStop(Ctx &ctx, const std::string &file, int line) {
    Session *s = &ctx.session();
    ctx.emit([s, file, line] {
        deliver(*s, &Callbacks::interpreterStopped, file.c_str(),
                static_cast<const char *>(nullptr), line, 0);
    });
    ctx.emit([s] {
        ZelInterpreterState *st;
        {
            DataLockGuard g(s->dataLock);
            st = buildState(*s);
        }
        deliver(*s, &Callbacks::debugSend, static_cast<void *>(st));
    });
}

}  // namespace kov

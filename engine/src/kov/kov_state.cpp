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
#include "kov_routines.h"
#include "kov_value.h"
#include "zel_core_internal.h"

namespace kov {

namespace {

// Children are built only while a node's level is below 8. A list starts at its frame's level
// (system variables at 0, the main level at 1, a call at its level), so system variables get up to
// 8 levels below them and the main level's 7.
const int kMaxDepth = 8;

// One variable of the view with the storage its record points into.
struct Node {
    ZelVariableInfo info{};
    // name and heapName point into nameText and heapText. Each text is set just before its zstr
    // and is never changed afterwards. The Node lives behind a unique_ptr and never moves, so the
    // pointers stay valid while the view holds it.
    std::string nameText, heapText;
    ZelString name{}, heapName{};
    // Type, dimension count and value text joined by '|', compared with the one sent before under
    // the same path.
    std::string signature;
    std::vector<std::unique_ptr<Node>> children;
};

struct Frame {
    // routine and file point into routineText and fileText. frameData is resized once per build
    // before any frame is filled, so those strings never move while the state is handed out.
    ZelString routine{}, file{};
    std::string routineText, fileText;
    std::vector<std::unique_ptr<Node>> variables;
};

// What a frame showed when the state was last sent.
struct FrameMemo {
    // Kept per level, so the next build compares a frame with what the same level showed, even if
    // another call now sits there.
    std::string routine, file;
    int line = 0;
    std::string variables; /* names, each followed by ';' */
};

// The result borrows s's buffer: it is valid only while s lives and is left unchanged.
ZelString zstr(const std::string &s) {
    ZelString z{};
    z.length = static_cast<int32_t>(s.size());
    z.text = const_cast<char *>(s.c_str());
    return z;
}

}  // namespace

// state points into frames, frames into frameData, and the variable records into the nodes.
// buildState rebuilds them all, so a state handed out is valid until the next build.
struct DebugView {
    ZelInterpreterState state{};
    std::vector<ZelFrameInfo> frames;
    std::vector<Frame> frameData;
    std::vector<std::unique_ptr<Node>> system;
    // Keys are variable paths, plus path + "#children" for the list of child names. Paths start
    // with "" at the main level, "@callN:" for the call at level N and "@sys:" for system
    // variables, and add ".tag" or "^" for children.
    std::map<std::string, std::string> before; /* path -> signature sent */
    std::map<std::string, std::string> now;
    bool sent = false;
    std::vector<FrameMemo> lastFrames; /* by level, the main level first */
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
    // A structure without a definition gets no children.
    ZelStructDefinition *def = structure->value.s.sdef;
    const int n = def ? ZEL_StructNumTags(def) : 0;
    for (int i = 0; i < n; ++i) {
        const char *tag = ZEL_StructTagNameByIndex(def, i, 2, nullptr);
        if (!tag)
            continue;
        // The node keeps only copies (its value text and child records), so the temporary tag
        // value is released right after the node is built. A null value gives an empty node.
        ZelVariable *value = zelx_StructGetTag(structure, tag);
        std::unique_ptr<Node> child = makeNode(view, path + "." + tag, value, level + 1, seen);
        if (value)
            ZEL_Deltmp(value);
        // Under an object reference, a tag is named by the heap id and the tag text in
        // heapOrCommonName. A plain structure's tags are named by id.name.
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
    // With no variable the node has only its level: no change bits, no signature, and no entry in
    // view.now.
    if (!var)
        return node;
    vi.type = var->type;
    // Every node starts writable; makeList rewrites the attributes of system variables.
    vi.attributes = ZEL_VI_ATTR_WRITABLE;
    if (var->flags & ZEL_V_ARRAY) {
        vi.attributes |= ZEL_VI_ATTR_NOT_SCALAR;
        vi.dimensionCount = var->value.arr ? var->value.arr->dimensionCount : 0;
    }
    const std::string text = valueText(var);
    // info was zero-initialised and only size-1 bytes are copied, so a value text too long for the
    // buffer is cut off and still ends in a terminator.
    std::strncpy(vi.value, text.c_str(), sizeof vi.value - 1);
    const bool scalar = !(var->flags & ZEL_V_ARRAY);
    // Arrays never get children; only scalar structures, pointers and object references do.
    if (level < kMaxDepth && scalar) {
        if (var->type == ZEL_TYP_STRUCTURE) {
            addTagChildren(view, *node, path, var, level, seen, 0);
        } else if ((var->type == ZEL_TYP_POINTER || var->type == ZEL_TYP_OBJECT_REFERENCE) &&
                   var->value.hvid && !seen.count(var->value.hvid)) {
            const HVID id = var->value.hvid;
            ZelHeapRecord *rec = ZEL_HeapVarHashFind(id);
            if (rec) {
                seen.insert(id);
                // An object reference shows its heap structure's tags directly as its own
                // children. A pointer gets one child "^" for the target, with its heap id and,
                // when there is one, its heap name.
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
                // The id leaves seen once this branch is done, so the same heap variable can still
                // be shown under a sibling.
                seen.erase(id);
            }
        }
    }
    // link the children and work out the change bits
    std::string childNames;
    // Children are linked through info.next. Each child adds nameText + heapText + ";" to
    // childNames. A child changed in itself or below marks this node CHANGED_CHILD, so a change
    // deep down shows on every ancestor.
    for (size_t i = 0; i < node->children.size(); ++i) {
        Node &c = *node->children[i];
        c.info.next = i + 1 < node->children.size() ? &node->children[i + 1]->info : nullptr;
        childNames += c.nameText + c.heapText + ";";
        if (c.info.changes & (ZEL_VI_CHANGED_SELF | ZEL_VI_CHANGED_CHILD))
            vi.changes |= ZEL_VI_CHANGED_CHILD;
    }
    vi.firstChild = node->children.empty() ? nullptr : &node->children[0]->info;
    vi.childCount = static_cast<int32_t>(node->children.size());
    // For example, a scalar of type t holding 3.5 gets "t|0|3.5".
    node->signature =
        std::to_string(vi.type) + "|" + std::to_string(vi.dimensionCount) + "|" + text;
    view.now[path] = node->signature;
    view.now[path + "#children"] = childNames;
    auto old = view.before.find(path);
    // A path that was missing last time counts as changed, so on the first build every variable
    // has CHANGED_SELF.
    if (old == view.before.end() || old->second != node->signature)
        vi.changes |= ZEL_VI_CHANGED_SELF;
    auto oldKids = view.before.find(path + "#children");
    // A different list of child names asks the client to redo the children, and when any are left
    // also sets CHANGED_CHILD.
    if (oldKids == view.before.end() || oldKids->second != childNames) {
        vi.changes |= ZEL_VI_REDO_CHILD;
        if (!node->children.empty())
            vi.changes |= ZEL_VI_CHANGED_CHILD;
    }
    return node;
}

// One variable of a list: its name, record and whether it is a parameter.
struct Entry {
    std::string name;
    // May be null when a lookup found nothing; makeNode then gives an empty node.
    const ZelVariable *var;
    bool param;
};

// The variables of a call, parameters first.
std::vector<Entry> frameEntries(const CallFrame &f) {
    // Entries follow the order of f.locals.
    std::vector<Entry> out;
    for (const auto &l : f.locals)
        out.push_back(Entry{l->name, &l->var, l->param});
    return out;
}

// The main level's variables, or the system variables.
std::vector<Entry> coreEntries(bool system) {
    char **names = nullptr;
    const int n = system ? zelx_SystemVariableNames(&names) : zelx_NamedVariableNames(&names);
    std::vector<Entry> out;
    // Entry copies each name into its string before zelx_FreeNames frees the array.
    for (int i = 0; i < n; ++i)
        out.push_back(
            Entry{names[i],
                  system ? zelx_SysvarPeek(names[i]) : ZEL_FindNamedVariableLevel(names[i], 0, 0),
                  false});
    zelx_FreeNames(n, names); /* also the empty array that a count of 0 comes with */
    return out;
}

// Nodes of a list of variables, linked as siblings.
std::vector<std::unique_ptr<Node>> makeList(DebugView &view, const std::string &prefix,
                                            const std::vector<Entry> &entries, bool system,
                                            int level) {
    std::vector<std::unique_ptr<Node>> out;
    for (const Entry &e : entries) {
        // Each top-level variable starts with an empty seen set.
        std::set<HVID> seen;
        std::unique_ptr<Node> node = makeNode(view, prefix + e.name, e.var, level, seen);
        // The name is set after makeNode and identifies a top-level node by id.name.
        node->nameText = e.name;
        node->name = zstr(node->nameText);
        node->info.id.name = &node->name;
        if (e.param)
            node->info.attributes |= ZEL_VI_ATTR_PARAM;
        // System variables keep only NOT_SCALAR. @PROMPT, @PATH, PROMPT and PATH become writable
        // and the rest not settable.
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
    // Siblings are linked only after all nodes are in out, when their addresses are final.
    for (size_t i = 0; i < out.size(); ++i)
        out[i]->info.next = i + 1 < out.size() ? &out[i + 1]->info : nullptr;
    return out;
}

}  // namespace

ZelInterpreterState *buildState(Session &s) {
    DebugView &view = *s.debug;
    // Clearing frames and frameData frees the last state handed out; before still holds what it
    // showed, for the comparisons.
    view.now.clear();
    view.frameData.clear();
    view.frames.clear();
    // innermost call first, the main level last; levels count from the main
    // level (1) inwards
    const size_t count = s.calls.size() + 1;
    view.frameData.resize(count);
    std::vector<FrameMemo> memos(count);
    // A different number of frames than last sent marks the stack changed even if no frame's bits
    // do.
    bool stackChanged = view.lastFrames.size() != count;
    for (size_t k = 0; k < count; ++k) {
        const bool isMain = k + 1 == count;
        const CallFrame *call = isMain ? nullptr : s.calls[s.calls.size() - 1 - k];
        const int level = static_cast<int>(count - k);
        Frame &fr = view.frameData[k];
        // memos is indexed by level - 1, the main level first, while frames goes innermost first.
        FrameMemo &memo = memos[static_cast<size_t>(level - 1)];
        if (isMain) {
            const ProgramRun &p = s.program;
            memo.routine = "$MAIN$";
            memo.file = p.active ? p.file : std::string();
            // a running line is the one before the next
            memo.line = p.active ? static_cast<int>(p.next) + (p.executing ? 0 : 1) : 0;
            fr.variables = makeList(view, "", coreEntries(false), false, 1);
        } else {
            memo.routine = call->routine->name;
            memo.file = call->routine->file;
            memo.line = call->line;
            // The prefix holds the level, so equal names in different frames have separate entries
            // in before and now.
            fr.variables = makeList(view, "@call" + std::to_string(level) + ":",
                                    frameEntries(*call), false, level);
        }
        fr.routineText = memo.routine;
        fr.routine = zstr(fr.routineText);
        fr.fileText = memo.file;
        fr.file = zstr(fr.fileText);

        ZelFrameInfo fi{};
        fi.level = level;
        fi.routine = &fr.routine;
        fi.file = &fr.file;
        fi.line = memo.line;
        fi.variableCount = static_cast<int32_t>(fr.variables.size());
        fi.variables = fr.variables.empty() ? nullptr : &fr.variables[0]->info;
        bool varsChanged = false;
        for (const auto &v : fr.variables) {
            memo.variables += v->nameText + ";";
            varsChanged = varsChanged || v->info.changes != 0;
        }
        const size_t at = static_cast<size_t>(level - 1);
        // On the first send, or at a level deeper than any sent before, every frame bit is set.
        if (!view.sent || at >= view.lastFrames.size()) {
            fi.changes = ZEL_FI_CHANGED_ROUTINE | ZEL_FI_CHANGED_FILE | ZEL_FI_CHANGED_LINE |
                         ZEL_FI_CHANGED_VARIABLES;
        } else {
            const FrameMemo &last = view.lastFrames[at];
            if (last.routine != memo.routine)
                fi.changes |= ZEL_FI_CHANGED_ROUTINE;
            if (last.file != memo.file)
                fi.changes |= ZEL_FI_CHANGED_FILE;
            if (last.line != memo.line)
                fi.changes |= ZEL_FI_CHANGED_LINE;
            // The variables changed when any of them has change bits or the list of names differs
            // from the one sent.
            if (varsChanged || last.variables != memo.variables)
                fi.changes |= ZEL_FI_CHANGED_VARIABLES;
        }
        stackChanged = stackChanged || fi.changes != 0;
        view.frames.push_back(fi);
    }

    // System variables are built at level 0 with their own prefix.
    view.system = makeList(view, "@sys:", coreEntries(true), true, 0);

    ZelInterpreterState &st = view.state;
    // Clearing the whole state leaves every field not set below zero.
    std::memset(&st, 0, sizeof st);
    st.frames = view.frames.data();
    st.frameCount = static_cast<int32_t>(view.frames.size());
    st.stackChanged = stackChanged ? 1 : 0;
    st.systemVariables = view.system.empty() ? nullptr : &view.system[0]->info;
    st.systemVariableCount = static_cast<int32_t>(view.system.size());

    // Only the paths of this build are kept, so a variable that vanishes and later comes back
    // counts as changed again.
    view.before = view.now;
    view.sent = true;
    view.lastFrames = std::move(memos);
    return &st;
}

// Only the exact pointer of this session's last built state is accepted; anything else, or a
// session without a view, gives null.
ZelInterpreterState *currentState(Session &s, void *state) {
    if (!state || !s.debug || state != &s.debug->state)
        return nullptr;
    return &s.debug->state;
}

void emitStop(Ctx &ctx, const std::string &file, int line, const std::string &routine,
              int errorCode) {
    Session *s = &ctx.session();
    // The stop event is emitted before the debug send. Both capture copies of the strings and the
    // session pointer. An empty routine reaches the client as a null pointer.
    ctx.emit([s, file, line, routine, errorCode] {
        deliver(*s, &Callbacks::interpreterStopped, file.c_str(),
                routine.empty() ? static_cast<const char *>(nullptr) : routine.c_str(), line,
                errorCode);
    });
    // The state is built when this emitted action runs, not when emitStop is called, so it shows
    // the session at the moment of the send.
    ctx.emit([s] {
        ZelInterpreterState *st;
        {
            // The lock is held only while building. The client's debugSend callback runs without
            // it, and the state it receives stays valid until the next buildState.
            DataLockGuard g(s->dataLock);
            st = buildState(*s);
        }
        deliver(*s, &Callbacks::debugSend, static_cast<void *>(st));
    });
}

}  // namespace kov

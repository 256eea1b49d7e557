// Rendering of engine values and of the debugger's view of the interpreter.
//
// Runs on the engine's thread only, inside an engine callback whose records
// are read at once and never kept.  The jsonify* writers take no lock: the
// sender (the debug-send handler) holds the output mutex for the whole
// message, so escapeJson's shared result is always printed before the next
// call.  vptrToString keeps one static buffer; its only user is the engine's
// thread, so it needs no lock.
#include "render.h"

#include <cstdio>
#include <cstring>

#include "json_output.h"
#include "utf8.h"

namespace {

const char kUnsupported[] = "<unsupported-variable-type>";

// A change list: the quoted words whose bits are set, joined by ", ".
struct ChangeWord {
    unsigned bit;
    const char *word;
};

const ChangeWord kVariableChanges[] = {
    {ZEL_VI_CHANGED_SELF, "self"},
    {ZEL_VI_CHANGED_CHILD, "child"},
    {ZEL_VI_REDO_CHILD, "redo child"},
};

const ChangeWord kFrameChanges[] = {
    {ZEL_FI_CHANGED_ROUTINE, "routine"},
    {ZEL_FI_CHANGED_FILE, "file"},
    {ZEL_FI_CHANGED_LINE, "line"},
    {ZEL_FI_CHANGED_VARIABLES, "variables"},
};

// Fills out (64 bytes) with the change list of bits; empty when none is set.
template <size_t N>
void buildChangeList(unsigned bits, const ChangeWord (&words)[N], char (&out)[64]) {
    out[0] = '\0';
    for (const ChangeWord &w : words) {
        if (!(bits & w.bit))
            continue;
        char piece[16];
        snprintf(piece, sizeof piece, "\"%s\"", w.word);
        if (out[0] != '\0')
            strncat(out, ", ", sizeof out - strlen(out) - 1);
        strncat(out, piece, sizeof out - strlen(out) - 1);
    }
}

// The text of an engine string record; "" for a null record or text.
const char *stringText(const ZelString *s) {
    return (s != nullptr && s->text != nullptr) ? s->text : "";
}

// The JSON word of a flag.
const char *flagWord(bool on) {
    return on ? "true" : "false";
}

// Writes the opening brace and every member line of one variable but its
// children.  Kept out of line so that the 2001-byte name buffer is not part
// of every level of the recursion: a deep tree costs little stack.
__attribute__((noinline)) void writeVariableMembers(int level, const ZelVariableInfo *info,
                                                    int isHeap) {
    char heapName[2001];
    const char *name = heapName;
    if (!isHeap) {
        name = stringText(info->id.name);
    } else if (info->heapOrCommonName != nullptr) {
        // Formatted on the stack (this runs under the output mutex, where
        // nothing may throw), with room past the cut for its last character.
        char full[sizeof heapName + 16];
        snprintf(full, sizeof full, "%s (id=%u)", stringText(info->heapOrCommonName),
                 static_cast<unsigned>(info->id.hvid));
        utf8CopyCut(heapName, full, sizeof heapName);
    } else {
        snprintf(heapName, sizeof heapName, "<PtrHeapVar%u>", info->id.hvid);
    }
    // The engine cuts the value text to its field; a character it split
    // there is left out.
    char value[sizeof info->value];
    size_t valueLength = strnlen(info->value, sizeof value - 1);
    if (valueLength == sizeof value - 1)
        valueLength = utf8CompleteLength(info->value, valueLength);
    memcpy(value, info->value, valueLength);
    value[valueLength] = '\0';
    char changes[64];
    buildChangeList(info->changes, kVariableChanges, changes);
    const unsigned attr = info->attributes;
    const char *common = (attr & ZEL_VI_ATTR_COMMON) ? stringText(info->heapOrCommonName) : "";

    const int m = level + 1;
    jprintf(level, "{");
    jprintf(m, "\"level\": %d,", info->level);
    jprintf(m, "\"name\": \"%s\",", name);
    jprintf(m, "\"type\": %d,", info->type);
    jprintf(m, "\"scalar\": %s,", flagWord(!(attr & ZEL_VI_ATTR_NOT_SCALAR)));
    jprintf(m, "\"dims\": %d,", info->dimensionCount);
    jprintf(m, "\"index\": \"%s\",", escapeJson(info->index != nullptr ? info->index : ""));
    jprintf(m, "\"param\": %s,", flagWord(attr & ZEL_VI_ATTR_PARAM));
    jprintf(m, "\"heap\": %s,", flagWord(isHeap != 0));
    jprintf(m, "\"common\": \"%s\",", common);
    jprintf(m, "\"readOnly\": %s,", flagWord(!(attr & ZEL_VI_ATTR_WRITABLE)));
    jprintf(m, "\"settable\": %s,", flagWord(!(attr & ZEL_VI_ATTR_NOT_SETTABLE)));
    jprintf(m, "\"changes\": [%s],", changes);
    jprintf(m, "\"value\": \"%s\",", escapeJson(value));
}

// Writes a sibling list, each element as one variable object at level.
void writeVariableList(int level, const ZelVariableInfo *first, int isHeap) {
    for (const ZelVariableInfo *v = first; v != nullptr; v = v->next) {
        jsonifyVariable(level, v, isHeap, v->next != nullptr);
    }
}

}  // namespace

// The short text of a scalar engine variable (not escaped); see render.h.
const char *vptrToString(const ZelVariable *var) {
    static char staticBuffer[64];
    if (var == nullptr)
        return "";
    if ((var->flags & ZEL_V_ARRAY) || var->type > ZEL_MAX_TYPE)
        return kUnsupported;
    const ZelValue &v = var->value;
    const size_t n = sizeof staticBuffer;
    switch (var->type) {
    case ZEL_TYP_UNDEFINED: return "";
    case ZEL_TYP_BYTE: snprintf(staticBuffer, n, "%d", v.c); break;
    case ZEL_TYP_INT16: snprintf(staticBuffer, n, "%d", v.i); break;
    case ZEL_TYP_INT32: snprintf(staticBuffer, n, "%d", v.l); break;
    case ZEL_TYP_FLOAT32: snprintf(staticBuffer, n, "%g", static_cast<double>(v.f)); break;
    case ZEL_TYP_FLOAT64: snprintf(staticBuffer, n, "%g", v.d); break;
    case ZEL_TYP_COMPLEX64:
        snprintf(staticBuffer, n, "(%g, %g)", static_cast<double>(v.cmp.r),
                 static_cast<double>(v.cmp.i));
        break;
    case ZEL_TYP_STRING: return (v.str.length != 0 && v.str.text != nullptr) ? v.str.text : "";
    case ZEL_TYP_STRUCTURE: return kUnsupported;
    case ZEL_TYP_COMPLEX128: snprintf(staticBuffer, n, "(%g, %g)", v.dcmp.r, v.dcmp.i); break;
    case ZEL_TYP_POINTER:
    case ZEL_TYP_OBJECT_REFERENCE: snprintf(staticBuffer, n, "%u", v.hvid); break;
    case ZEL_TYP_UINT16: snprintf(staticBuffer, n, "%u", v.ui); break;
    case ZEL_TYP_UINT32: snprintf(staticBuffer, n, "%u", v.ul); break;
    case ZEL_TYP_INT64: snprintf(staticBuffer, n, "%lld", static_cast<long long>(v.l64)); break;
    case ZEL_TYP_UINT64:
        snprintf(staticBuffer, n, "%llu", static_cast<unsigned long long>(v.ul64));
        break;
    default: return kUnsupported;
    }
    return staticBuffer;
}

// Writes the members "stack" and "system" of the interpreter state at level.
void jsonifyState(int level, const ZelInterpreterState *state) {
    if (state == nullptr)
        return;
    const bool changed = state->stackChanged != 0;
    jprintf(level, "\"stack\": {");
    jprintf(level + 1, "\"changed\": %s", changed ? "true," : "false");
    if (changed) {
        jprintf(level + 1, "\"frames\": [");
        const int count = state->frames != nullptr ? state->frameCount : 0;
        for (int i = 0; i < count; ++i) {
            jsonifyFrame(level + 2, &state->frames[i], i < count - 1);
        }
        jprintf(level + 1, "]");
    }
    jprintf(level, "},");
    jprintf(level, "\"system\": [");
    if (state->systemVariableCount > 0)
        writeVariableList(level + 1, state->systemVariables, 0);
    jprintf(level, "]");
}

// Writes one call frame with its local variables as an object at level.
void jsonifyFrame(int level, const ZelFrameInfo *frame, int hasNext) {
    if (frame == nullptr)
        return;
    char changes[64];
    buildChangeList(frame->changes, kFrameChanges, changes);
    const bool hasFile = frame->file != nullptr && frame->file->length != 0;
    const int m = level + 1;
    jprintf(level, "{");
    jprintf(m, "\"level\": %d,", frame->level);
    jprintf(m, "\"file\": \"%s\",", hasFile ? escapeJson(stringText(frame->file)) : "");
    jprintf(m, "\"name\": \"%s\",", stringText(frame->routine));
    jprintf(m, "\"line\": %d,", frame->line);
    jprintf(m, "\"changes\": [%s],", changes);
    if (frame->variableCount >= 1) {
        jprintf(m, "\"variables\": [");
        writeVariableList(level + 2, frame->variables, 0);
        jprintf(m, "]");
    } else {
        jprintf(m, "\"variables\": []");
    }
    jprintf(level, "}%s", hasNext ? "," : "");
}

// Writes one variable with its tree of children as an object at level.
void jsonifyVariable(int level, const ZelVariableInfo *info, int isHeap, int hasNext) {
    if (info == nullptr)
        return;
    writeVariableMembers(level, info, isHeap);
    const int m = level + 1;
    if (info->childCount > 0 && (info->changes & ZEL_VI_CHANGED_CHILD)) {
        const bool childrenOnHeap =
            info->type == ZEL_TYP_POINTER || info->type == ZEL_TYP_OBJECT_REFERENCE;
        jprintf(m, "\"children\": [");
        writeVariableList(level + 2, info->firstChild, childrenOnHeap);
        jprintf(m, "]");
    } else {
        jprintf(m, "\"children\": []");
    }
    jprintf(level, "}%s", hasNext ? "," : "");
}

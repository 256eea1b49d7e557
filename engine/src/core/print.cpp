// print.cpp - the lines that print writes for one value: a scalar on one
// line; an array row by row (first dimension along a line, a blank line
// between planes), wrapped at element boundaries so no line exceeds the
// width; a structure tag by tag; a LIST item by item; a HASH entry by entry.
#include "core_private.h"

namespace zelcore {
namespace {

// Collects lines, starting a new one when the next piece would not fit.
struct LineBuilder {
    int width;
    std::vector<std::string> lines;
    std::string current;

    void add(const std::string &piece, bool spaced) {
        std::string text = (spaced && !current.empty()) ? " " + piece : piece;
        if (width > 0 && !current.empty() &&
            current.size() + text.size() > static_cast<size_t>(width)) {
            finish();
            text = piece;
        }
        current += text;
    }
    void finish() {
        lines.push_back(current);
        current.clear();
    }
};

void arrayLines(const ZelVariable *var, LineBuilder &out) {
    const ZelArrayDescriptor *desc = var->value.arr;
    int64_t count = descriptorCount(desc);
    int64_t row = desc->dimensions[0];
    int64_t plane = desc->dimensionCount > 1 ? row * desc->dimensions[1] : count;
    int64_t size = elementSize(var->type, nullptr);
    bool numeric = isNumericType(var->type);  // padded columns; other elements are spaced
    for (int64_t k = 0; k < count; ++k) {
        out.add(elementText(var->type, var->flags, desc->data + k * size, numeric), !numeric);
        if ((k + 1) % row == 0)
            out.finish();
        if ((k + 1) % plane == 0 && k + 1 < count)
            out.finish();  // blank line between planes
    }
}

void structureLines(const ZelVariable *var, LineBuilder &out) {
    const ZelStructDefinition *def = var->value.s.sdef;
    for (int64_t e = 0, n = valueCount(var); e < n; ++e) {
        const char *elem = valueData(var) + e * def->length;
        for (size_t t = 0; t < def->tags.size(); ++t) {
            ZelVariable *tag = loadTag(def, static_cast<int>(t), elem);
            out.add(def->tags[t].name + ": " + valueText(tag), false);
            out.finish();
            if (tag)
                destroyTemp(tag);
        }
    }
}

// Items of a LIST or entries of a HASH; false for any other value.
bool objectLines(const ZelVariable *var, LineBuilder &out) {
    if (var->type != ZEL_TYP_OBJECT_REFERENCE || (var->flags & ZEL_V_ARRAY))
        return false;
    HeapEntry *entry = heapFind(var->value.hvid);
    if (!entry || entry->kind != HeapKind::Object)
        return false;
    if (entry->cls == ObjClass::List) {
        for (const ZelVariable *item : entry->items) {
            out.add(valueText(item), false);
            out.finish();
        }
        return true;
    }
    if (entry->cls == ObjClass::Hash || entry->cls == ObjClass::OrderedHash) {
        for (const HashEntry &e : entry->entries) {
            out.add(valueText(e.key) + ": " + valueText(e.value), false);
            out.finish();
        }
        return true;
    }
    return false;
}

}  // namespace

}  // namespace zelcore

using namespace zelcore;

// Calls fn once per printed line of var (no line ends); width 0: no limit.
void zelx_FormatForPrint(const ZelVariable *var, int width, ZelLineFn fn, void *ctx) {
    LineBuilder out{width, {}, {}};
    {
        ApiGuard guard;
        if (var && var->type == ZEL_TYP_STRUCTURE && var->value.s.arr) {
            structureLines(var, out);
        } else if (var && (var->flags & ZEL_V_ARRAY) && var->value.arr &&
                   var->type <= ZEL_MAX_TYPE && var->type != ZEL_TYP_UNDEFINED) {
            arrayLines(var, out);
        } else if (!var || !objectLines(var, out)) {
            out.add(valueText(var), false);
            out.finish();
        }
    }
    for (const std::string &line : out.lines)
        if (fn)
            fn(ctx, line.c_str());
}

// print.cpp - the lines that print writes for one value: a scalar on one
// line; an array row by row (first dimension along a line, a blank line
// between planes), wrapped at element boundaries so no line exceeds the
// width; a structure tag by tag; a LIST item by item; a HASH entry by entry.
#include "core_private.h"

#include <cstring>

namespace zelcore {
namespace {

// Lines of one batch, each followed by a NUL, then the line being built
// (from lineStart on); a new line starts when the next piece would not fit.
struct LineBuilder {
    int width;
    std::string batch;
    size_t lineStart = 0;

    void add(const char *piece, size_t length, bool spaced) {
        const size_t current = batch.size() - lineStart;
        bool space = spaced && current != 0;
        if (width > 0 && current != 0 && current + space + length > static_cast<size_t>(width)) {
            finish();
            space = false;
        }
        if (space)
            batch += ' ';
        batch.append(piece, length);
    }
    void add(const std::string &piece, bool spaced) { add(piece.data(), piece.size(), spaced); }
    void finish() {
        batch += '\0';
        lineStart = batch.size();
    }
    // Bytes of the lines finished so far.
    size_t finished() const { return lineStart; }
    // Hands the finished lines to fn (no lock held) and keeps the line being
    // built; false when fn stops.
    bool deliver(ZelLinesFn fn, void *ctx) {
        const bool go = lineStart == 0 || fn(ctx, batch.data(), lineStart) == 0;
        batch.erase(0, lineStart);
        lineStart = 0;
        return go;
    }
};

// Text of the batch size at which lines are handed over.
constexpr size_t kBatchBytes = 64 * 1024;

// Lines of the array's elements from k on, until the batch is full (the
// line being built carries over); returns the element to go on from (count
// when done).
int64_t arrayLines(const ZelVariable *var, LineBuilder &out, int64_t k) {
    const ZelArrayDescriptor *desc = var->value.arr;
    int64_t count = descriptorCount(desc);
    int64_t row = desc->dimensions[0];
    int64_t plane = desc->dimensionCount > 1 ? row * desc->dimensions[1] : count;
    int64_t size = elementSize(var->type, nullptr);
    bool numeric = isNumericType(var->type);  // padded columns; other elements are spaced
    char text[kNumberTextMax];
    int64_t rowLeft = row > 0 ? row - k % row : 0;  // elements until the row ends
    while (k < count) {
        const char *element = desc->data + k * size;
        if (numeric) {
            out.add(text, numberChars(var->type, var->flags, element, true, text), false);
        } else if (var->type == ZEL_TYP_STRING) {
            const char *s = stringText(*reinterpret_cast<const ZelString *>(element));
            out.add(s, std::strlen(s), true);
        } else {
            out.add(elementText(var->type, var->flags, element, false), true);
        }
        ++k;
        if (--rowLeft == 0) {
            rowLeft = row;
            out.finish();
            if (k % plane == 0 && k < count)
                out.finish();  // blank line between planes
        }
        if (out.finished() >= kBatchBytes)
            break;  // a long row goes on in the next batch
    }
    return k;
}

// Lines of the structure's elements from e on, tag by tag, until the batch
// is full; returns the element to go on from (their count when done).
int64_t structureLines(const ZelVariable *var, LineBuilder &out, int64_t e) {
    const ZelStructDefinition *def = var->value.s.sdef;
    for (int64_t n = valueCount(var); e < n && out.finished() < kBatchBytes; ++e) {
        const char *elem = valueData(var) + e * def->length;
        for (size_t t = 0; t < def->tags.size(); ++t) {
            ZelVariable *tag = loadTag(def, static_cast<int>(t), elem);
            out.add(def->tags[t].name + ": " + valueText(tag), false);
            out.finish();
            if (tag)
                destroyTemp(tag);
        }
    }
    return e;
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

// Hands fn the printed lines of var a batch at a time, each line ended by
// a NUL; width 0: no limit.
void zelx_FormatBatchesForPrint(const ZelVariable *var, int width, ZelLinesFn fn, void *ctx) {
    LineBuilder out{width, {}};
    bool structure = false, array = false;
    {
        ApiGuard guard;
        if (var && var->type == ZEL_TYP_STRUCTURE && var->value.s.arr) {
            structure = true;
        } else if (var && (var->flags & ZEL_V_ARRAY) && var->value.arr &&
                   var->type <= ZEL_MAX_TYPE && var->type != ZEL_TYP_UNDEFINED) {
            array = true;
        } else if (!var || !objectLines(var, out)) {
            out.add(valueText(var), false);
            out.finish();
        }
    }
    if (!structure && !array) {
        out.deliver(fn, ctx);
        return;
    }
    for (int64_t k = 0, count = 1; k < count;) {
        {
            ApiGuard guard;
            count = structure ? valueCount(var) : descriptorCount(var->value.arr);
            k = structure ? structureLines(var, out, k) : arrayLines(var, out, k);
        }
        if (!out.deliver(fn, ctx))
            return;
    }
}

namespace {

struct LineByLine {
    ZelLineFn fn;
    void *ctx;
};

int eachLine(void *p, const char *lines, size_t length) {
    const LineByLine &to = *static_cast<const LineByLine *>(p);
    for (size_t at = 0; at < length; at += std::strlen(lines + at) + 1)
        if (to.fn && to.fn(to.ctx, lines + at) != 0)
            return 1;
    return 0;
}

}  // namespace

// Calls fn once per printed line of var (no line ends); width 0: no limit.
void zelx_FormatForPrint(const ZelVariable *var, int width, ZelLineFn fn, void *ctx) {
    LineByLine to{fn, ctx};
    zelx_FormatBatchesForPrint(var, width, eachLine, &to);
}

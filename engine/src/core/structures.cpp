// structures.cpp - structure types and their tags: definitions (kept for the
// life of the process), one-element structures, reading and writing tags,
// and the exported tag look-ups.
//
// Layout of one element: the tags in definition order, each at an offset
// aligned to its element size (at most 8); an array tag or a structure tag
// is stored inline.  The descriptor variable of an array tag and of a
// structure tag has ARRAY set and a descriptor of the tag's extents (a
// structure tag: one element) whose data pointer is NULL; a structure tag's
// descriptor variable holds the nested definition at offset 16.
#include "core_private.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <unordered_map>
#include <unordered_set>

namespace zelcore {
namespace {

struct DefinitionTable {
    std::vector<std::unique_ptr<ZelStructDefinition>> all;
    std::unordered_set<const ZelStructDefinition *> known;
    std::unordered_map<std::string, ZelStructDefinition *> byLayout;  // see layoutKey
};

DefinitionTable &definitions() {
    static DefinitionTable *table = new DefinitionTable;  // definitions outlive every record
    return *table;
}

// A descriptor without data for a tag's extents (ndim 0: one element).
ZelArrayDescriptor *tagDescriptor(int64_t elemLen, int ndim, const int64_t *dims) {
    auto *desc = static_cast<ZelArrayDescriptor *>(std::calloc(1, sizeof(ZelArrayDescriptor)));
    if (!desc)
        throw std::bad_alloc();  // reported by the entry point
    desc->elementLength = elemLen;
    desc->dimensionCount = static_cast<uint8_t>(ndim == 0 ? 1 : ndim);
    desc->dimensions[0] = 1;
    for (int i = 0; i < ndim; ++i)
        desc->dimensions[i] = dims[i];
    desc->byteLength = elemLen * descriptorCount(desc);
    return desc;
}

// Fills tag's type, shape and descriptor from sample; its byte size.
int64_t describeTag(ZelTag &tag, const ZelVariable *sample) {
    bool isStruct = sample->type == ZEL_TYP_STRUCTURE;
    const ZelStructDefinition *sub = isStruct ? sample->value.s.sdef : nullptr;
    int64_t elemLen = elementSize(sample->type, sub);
    tag.desc.type = sample->type;
    tag.scalar = !(sample->flags & ZEL_V_ARRAY);
    tag.desc.flags = sample->flags & ZEL_V_BOOLEAN;
    if (!tag.scalar || isStruct) {
        const ZelArrayDescriptor *sd = sample->value.arr;
        tag.desc.flags |= ZEL_V_ARRAY;
        tag.desc.value.arr = tag.scalar
                                 ? tagDescriptor(elemLen, 0, nullptr)
                                 : tagDescriptor(elemLen, sd->dimensionCount, sd->dimensions);
        if (isStruct)
            tag.desc.value.s.sdef = const_cast<ZelStructDefinition *>(sub);
        return tag.desc.value.arr->byteLength;
    }
    return elemLen;
}

bool validSample(const ZelVariable *sample) {
    return sample && sample->type != ZEL_TYP_UNDEFINED && sample->type <= ZEL_MAX_TYPE &&
           valueCount(sample) > 0;
}

int64_t alignUp(int64_t value, int64_t align) {
    return (value + align - 1) / align * align;
}

// The tag's block: its type, nested definition and element count.
void tagBlock(const ZelTag &tag, int *type, const ZelStructDefinition **sub, int64_t *count) {
    *type = tag.desc.type;
    *sub = tag.desc.type == ZEL_TYP_STRUCTURE ? tag.desc.value.s.sdef : nullptr;
    *count = tag.scalar ? 1 : descriptorCount(tag.desc.value.arr);
}

// Frees the data-less descriptors of def's tags (of a definition that is
// not kept).
void freeTagDescriptors(ZelStructDefinition &def) {
    for (ZelTag &tag : def.tags)
        if (tag.desc.flags & ZEL_V_ARRAY)
            std::free(tag.desc.value.arr);
    def.tags.clear();
}

// What makes two definitions the same type: per tag its name,
// type, flags, offset, extents and nested definition.
std::string layoutKey(const ZelStructDefinition &def) {
    std::string key;
    for (const ZelTag &tag : def.tags) {
        key += tag.name + '\0' + std::to_string(tag.desc.type) + ',' +
               std::to_string(tag.desc.flags) + ',' + std::to_string(tag.offset);
        if (tag.desc.flags & ZEL_V_ARRAY) {
            const ZelArrayDescriptor *d = tag.desc.value.arr;
            for (int i = 0; i < d->dimensionCount; ++i)
                key += ',' + std::to_string(d->dimensions[i]);
            if (tag.desc.type == ZEL_TYP_STRUCTURE)
                key += '@' + std::to_string(reinterpret_cast<uintptr_t>(tag.desc.value.s.sdef));
        }
        key += tag.scalar ? ";" : "[];";
    }
    return key;
}

}  // namespace

// Structures of the same tags (names, types, shapes) share one definition,
// so that values built apart, such as two literals, form one array.
ZelStructDefinition *defineStructure(const std::vector<std::string> &names,
                                     const std::vector<const ZelVariable *> &samples) {
    auto def = std::make_unique<ZelStructDefinition>();
    int64_t offset = 0;
    for (size_t k = 0; k < names.size(); ++k) {
        std::string name = upper(names[k]);
        if (!validName(name.c_str()) || findTag(def.get(), name.c_str()) >= 0) {
            setError("Invalid or repeated tag name: " + names[k]);
            freeTagDescriptors(*def);
            return nullptr;
        }
        if (k >= samples.size() || !validSample(samples[k])) {
            setError("Tag value is undefined: " + name);
            freeTagDescriptors(*def);
            return nullptr;
        }
        ZelTag tag;
        tag.name = name;
        int64_t size = describeTag(tag, samples[k]);
        int64_t base =
            samples[k]->type == ZEL_TYP_STRUCTURE ? 8 : elementSize(samples[k]->type, nullptr);
        tag.offset = alignUp(offset, std::min<int64_t>(8, std::max<int64_t>(1, base)));
        offset = tag.offset + size;
        def->tags.push_back(tag);
    }
    def->length = std::max<int64_t>(8, alignUp(offset, 8));
    DefinitionTable &table = definitions();
    const std::string key = layoutKey(*def);
    auto same = table.byLayout.find(key);
    if (same != table.byLayout.end()) {
        freeTagDescriptors(*def);
        return same->second;
    }
    table.known.insert(def.get());
    table.byLayout.emplace(key, def.get());
    table.all.push_back(std::move(def));
    return table.all.back().get();
}

bool knownDefinition(const ZelStructDefinition *def) {
    return def && definitions().known.count(def) != 0;
}

int findTag(const ZelStructDefinition *def, const char *name) {
    if (!def || !name)
        return -1;
    std::string wanted = upper(name);
    for (size_t k = 0; k < def->tags.size(); ++k)
        if (def->tags[k].name == wanted)
            return static_cast<int>(k);
    return -1;
}

ZelVariable *newStructTemp(ZelStructDefinition *def) {
    ZelArrayDescriptor *desc = newDescriptor(def->length, 0, nullptr);
    if (!desc) {
        setError("Not enough memory for the structure.");
        return nullptr;
    }
    ZelVariable *var = newTemp();
    var->type = ZEL_TYP_STRUCTURE;
    var->value.s.arr = desc;
    var->value.s.sdef = def;
    return var;
}

bool storeTag(const ZelStructDefinition *def, int index, char *elem, const ZelVariable *value) {
    const ZelTag &tag = def->tags[index];
    int type;
    const ZelStructDefinition *sub;
    int64_t count;
    tagBlock(tag, &type, &sub, &count);
    bool numeric = isNumericType(type) && value && isNumericType(value->type);
    bool sameKind = value && (numeric || (value->type == type && (type != ZEL_TYP_STRUCTURE ||
                                                                  value->value.s.sdef == sub)));
    bool shapeFits = value && valueCount(value) == count &&
                     (tag.scalar == !(value->flags & ZEL_V_ARRAY) || type == ZEL_TYP_STRUCTURE);
    if (!sameKind || !shapeFits)
        return false;
    char *slot = elem + tag.offset;
    releaseBlock(type, sub, slot, count);
    if (numeric) {
        convertNumbers(value->type, valueData(value), type, slot, count);
        return true;
    }
    if (!copyBlock(type, sub, slot, valueData(value), count)) {
        std::memset(slot, 0, static_cast<size_t>(count * elementSize(type, sub)));
        return false;
    }
    return true;
}

ZelVariable *loadTag(const ZelStructDefinition *def, int index, const char *elem) {
    const ZelTag &tag = def->tags[index];
    ZelVariable view = tag.desc;
    ZelArrayDescriptor viewDesc;
    view.flags &= ~ZEL_V_TEMPORARY;
    if (tag.desc.flags & ZEL_V_ARRAY) {
        viewDesc = *tag.desc.value.arr;
        viewDesc.data = const_cast<char *>(elem + tag.offset);
        view.value.arr = &viewDesc;
        if (tag.scalar)
            view.flags &= ~ZEL_V_ARRAY;  // a structure-valued tag reads as one structure
    } else {
        std::memcpy(&view.value, elem + tag.offset,
                    static_cast<size_t>(elementSize(tag.desc.type, nullptr)));
    }
    return duplicate(&view);
}

}  // namespace zelcore

using namespace zelcore;

// Number of tags of def (0 for an unknown definition).
int ZEL_StructNumTags(ZelStructDefinition *def) {
    ApiGuard guard;
    return knownDefinition(def) ? static_cast<int>(def->tags.size()) : 0;
}

// Offset of tag index; its descriptor variable in *descriptor.
int64_t ZEL_StructTagInfoByIndex(ZelStructDefinition *def, int index, int flags,
                                 ZelVariable **descriptor) {
    (void)flags;
    ApiGuard guard;
    if (descriptor)
        *descriptor = nullptr;
    if (!knownDefinition(def) || index < 0 || index >= static_cast<int>(def->tags.size()))
        return -1;
    if (descriptor)
        *descriptor = &def->tags[index].desc;
    return def->tags[index].offset;
}

// Name of tag index (upper case), NULL for a bad index.
const char *ZEL_StructTagNameByIndex(ZelStructDefinition *def, int index, int flags,
                                     ZelVariable **descriptor) {
    ApiGuard guard;
    if (ZEL_StructTagInfoByIndex(def, index, flags, descriptor) < 0)
        return nullptr;
    return def->tags[index].name.c_str();
}

// Offset of the tag named name (ignoring case), -1 when none.
int64_t ZEL_StructTagInfoByName(ZelStructDefinition *def, const char *name, int flags,
                                ZelVariable **descriptor) try {
    ApiGuard guard;
    if (descriptor)
        *descriptor = nullptr;
    if (!knownDefinition(def))
        return -1;
    int index = findTag(def, name);
    return index < 0 ? -1 : ZEL_StructTagInfoByIndex(def, index, flags, descriptor);
} catch (...) {
    return caughtFault<int64_t>(-1);
}

// One-element structure of a fresh definition; consumes the values.
ZelVariable *zelx_StructNew(int ntags, const char *const *names, ZelVariable **values) {
    ApiGuard guard;
    std::vector<std::string> tagNames;
    std::vector<const ZelVariable *> samples;
    for (int k = 0; k < ntags && names && values; ++k) {
        tagNames.push_back(names[k] ? names[k] : "");
        samples.push_back(values[k]);
    }
    ZelStructDefinition *def = ntags >= 0 && (ntags == 0 || (names && values))
                                   ? defineStructure(tagNames, samples)
                                   : nullptr;
    ZelVariable *out = def ? newStructTemp(def) : nullptr;
    for (int k = 0; out && k < ntags; ++k) {
        if (!storeTag(def, k, valueData(out), samples[k])) {
            setError("Unable to store tag " + def->tags[k].name + ".");
            destroyTemp(out);
            out = nullptr;
        }
    }
    for (int k = 0; k < ntags && values; ++k)
        ZEL_Deltmp(values[k]);
    return out;
}

namespace {

// Tag index over every element of a structure array, as one array.
ZelVariable *tagOverElements(const ZelVariable *structure, int index) {
    const ZelStructDefinition *def = structure->value.s.sdef;
    const ZelTag &tag = def->tags[index];
    int type;
    const ZelStructDefinition *sub;
    int64_t count;
    tagBlock(tag, &type, &sub, &count);
    std::vector<int64_t> dims;
    if (!tag.scalar)
        dims.assign(tag.desc.value.arr->dimensions,
                    tag.desc.value.arr->dimensions + tag.desc.value.arr->dimensionCount);
    const ZelArrayDescriptor *sd = structure->value.s.arr;
    dims.insert(dims.end(), sd->dimensions, sd->dimensions + sd->dimensionCount);
    if (dims.size() > ZEL_MAX_DIMS) {
        setError("The tag over all elements would need more than 8 dimensions.");
        return nullptr;
    }
    ZelVariable *out = newArrayTemp(type, sub, static_cast<int>(dims.size()), dims.data());
    if (!out)
        return nullptr;
    out->flags |= tag.desc.flags & ZEL_V_BOOLEAN;
    int64_t bytes = count * elementSize(type, sub);
    for (int64_t e = 0, n = descriptorCount(sd); e < n; ++e) {
        if (!copyBlock(type, sub, valueData(out) + e * bytes,
                       sd->data + e * def->length + tag.offset, count)) {
            destroyTemp(out);
            setError("Not enough memory for the tag values.");
            return nullptr;
        }
    }
    return out;
}

}  // namespace

// Copy of tag name of a structure (of an array: over its elements).
ZelVariable *zelx_StructGetTag(const ZelVariable *structure, const char *name) {
    ApiGuard guard;
    if (!structure || structure->type != ZEL_TYP_STRUCTURE || !structure->value.s.arr) {
        setError("The value is not a structure.");
        return nullptr;
    }
    int index = findTag(structure->value.s.sdef, name);
    if (index < 0) {
        setError(std::string("The structure has no tag ") + (name ? upper(name) : "") + ".");
        return nullptr;
    }
    if (!(structure->flags & ZEL_V_ARRAY))
        return loadTag(structure->value.s.sdef, index, valueData(structure));
    return tagOverElements(structure, index);
}

namespace {

// A one-element structure like var's with tag name set to value (added
// when missing), of a fresh definition.
ZelVariable *rebuiltWithTag(const ZelVariable *var, const std::string &name,
                            const ZelVariable *value) {
    const ZelStructDefinition *def = var->value.s.sdef;
    std::vector<std::string> names;
    std::vector<ZelVariable *> held;
    std::vector<const ZelVariable *> samples;
    bool replaced = false;
    for (size_t k = 0; k < def->tags.size(); ++k) {
        names.push_back(def->tags[k].name);
        bool same = def->tags[k].name == name;
        replaced = replaced || same;
        held.push_back(same ? nullptr : loadTag(def, static_cast<int>(k), valueData(var)));
        samples.push_back(same ? value : held.back());
    }
    if (!replaced) {
        names.push_back(name);
        samples.push_back(value);
    }
    ZelStructDefinition *fresh = defineStructure(names, samples);
    ZelVariable *out = fresh ? newStructTemp(fresh) : nullptr;
    for (size_t k = 0; out && k < samples.size(); ++k) {
        if (!storeTag(fresh, static_cast<int>(k), valueData(out), samples[k])) {
            destroyTemp(out);
            out = nullptr;
            setError("Unable to store tag " + names[k] + ".");
        }
    }
    for (ZelVariable *h : held)
        if (h)
            destroyTemp(h);
    return out;
}

}  // namespace

// Sets (or adds) tag name of the one-element structure var; consumes value.
int zelx_StructSetTag(ZelVariable *var, const char *name, ZelVariable *value) {
    ApiGuard guard;
    int rc = -1;
    if (!var || var->type != ZEL_TYP_STRUCTURE || valueCount(var) != 1) {
        setError("The value is not a single structure.");
    } else if (!name || !validName(name)) {
        setError("Invalid tag name.");
    } else {
        int index = findTag(var->value.s.sdef, name);
        if (index >= 0 && storeTag(var->value.s.sdef, index, valueData(var), value)) {
            rc = 0;
        } else if (ZelVariable *out = rebuiltWithTag(var, upper(name), value)) {
            releaseValue(var);
            moveValue(var, out);
            destroyTemp(out);
            rc = 0;
        }
    }
    ZEL_Deltmp(value);
    return rc;
}

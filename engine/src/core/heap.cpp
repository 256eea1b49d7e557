// heap.cpp - heap variables (pointer targets and objects) with reference
// counts.  Identifiers start at 1 and are never reused in a process; a heap
// variable is freed when its count reaches 0, after it has left the table, so
// a look-up during its teardown already finds nothing.
//
// Freeing one heap variable may drop the last reference to others (a list
// of lists, a chain of pointers): those wait in a work list and are freed
// one after another by the outermost free, so the depth of a chain never
// deepens the stack.
#include "core_private.h"

#include <memory>
#include <new>
#include <unordered_map>

namespace zelcore {
namespace {

struct HeapTable {
    std::unordered_map<HVID, std::unique_ptr<HeapEntry>> entries;
    HVID next = 1;
    // entries out of the table whose contents are still to be freed, and
    // whether a free is draining them
    std::vector<std::unique_ptr<HeapEntry>> doomed;
    bool draining = false;
};

HeapTable &heap() {
    static HeapTable *table = new HeapTable;  // lives until the process ends
    return *table;
}

// Frees what an entry owns; the entry has already left the table.  The
// entries whose last reference this drops are queued, not freed here.
void destroyEntry(std::unique_ptr<HeapEntry> entry) {
    if (entry->kind == HeapKind::Object)
        releaseObject(entry.get());
    releaseValue(&entry->rec.variable);
}

// Queues an entry that has left the table; the outermost call frees it and
// everything that its freeing queues, one at a time.
void freeEntry(std::unique_ptr<HeapEntry> entry) {
    HeapTable &table = heap();
    try {
        table.doomed.push_back(std::move(entry));
    } catch (const std::bad_alloc &) {
        destroyEntry(std::move(entry));  // no room to queue it: freed at once
        return;
    }
    if (table.draining)
        return;
    table.draining = true;
    struct Draining {
        bool &flag;
        ~Draining() { flag = false; }
    } draining{table.draining};
    while (!table.doomed.empty()) {
        std::unique_ptr<HeapEntry> next = std::move(table.doomed.back());
        table.doomed.pop_back();
        destroyEntry(std::move(next));
    }
}

}  // namespace

HeapEntry *heapFind(HVID id) {
    auto &entries = heap().entries;
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : it->second.get();
}

HeapEntry *heapCreate(HeapKind kind) {
    HeapTable &table = heap();
    auto entry = std::make_unique<HeapEntry>();
    entry->kind = kind;
    entry->rec.heapId = table.next++;
    HeapEntry *raw = entry.get();
    table.entries.emplace(raw->rec.heapId, std::move(entry));
    return raw;
}

void heapIncr(HVID id) {
    if (HeapEntry *entry = heapFind(id))
        ++entry->refs;
}

void heapDecr(HVID id) {
    auto &entries = heap().entries;
    auto it = entries.find(id);
    if (it == entries.end() || --it->second->refs > 0)
        return;
    std::unique_ptr<HeapEntry> entry = std::move(it->second);
    entries.erase(it);
    freeEntry(std::move(entry));
}

void heapClear() {
    auto &entries = heap().entries;
    while (!entries.empty()) {
        auto it = entries.begin();
        std::unique_ptr<HeapEntry> entry = std::move(it->second);
        entries.erase(it);
        freeEntry(std::move(entry));
    }
}

}  // namespace zelcore

using namespace zelcore;

// The heap record of id, NULL when there is none.
ZelHeapRecord *ZEL_HeapVarHashFind(HVID id) {
    ApiGuard guard;
    HeapEntry *entry = heapFind(id);
    return entry ? &entry->rec : nullptr;
}

// One reference more for each listed heap variable.
void ZEL_HeapIncrRefCount(const HVID *ids, int count) try {
    ApiGuard guard;
    for (int k = 0; ids && k < count; ++k)
        heapIncr(ids[k]);
} catch (...) {
    caughtFault();
}

// One reference fewer for each listed heap variable; freed at 0.  The list
// may lie inside a record that the drop frees, so each id is read first.
void ZEL_HeapDecrRefCount(const HVID *ids, int count) try {
    ApiGuard guard;
    std::vector<HVID> copy(ids ? ids : nullptr, ids ? ids + (count > 0 ? count : 0) : nullptr);
    for (HVID id : copy)
        heapDecr(id);
} catch (...) {
    caughtFault();
}

// New heap variable holding value (consumed); a POINTER temporary to it.
ZelVariable *zelx_PointerNew(ZelVariable *value) {
    ApiGuard guard;
    HeapEntry *entry = heapCreate(HeapKind::Pointer);
    if (value) {
        if (isTemp(value)) {
            moveValue(&entry->rec.variable, value);
            destroyTemp(value);
        } else if (!copyValue(&entry->rec.variable, value)) {
            setError("Not enough memory for the heap variable.");
        }
    }
    ZelVariable *ptr = newTemp();
    ptr->type = ZEL_TYP_POINTER;
    ptr->value.hvid = entry->rec.heapId;
    return ptr;
}

// Class name of object id, NULL when id is no object.
const char *zelx_ObjectClass(HVID id) {
    ApiGuard guard;
    HeapEntry *entry = heapFind(id);
    return entry && entry->kind == HeapKind::Object ? className(entry) : nullptr;
}

// Heap name of heap variable id: an object's class ("LIST"), or "ptr target"
// for the target of a pointer.
const char *zelx_HeapName(HVID id) {
    ApiGuard guard;
    HeapEntry *entry = heapFind(id);
    if (!entry)
        return nullptr;
    if (entry->heapName.empty())
        entry->heapName = entry->kind == HeapKind::Pointer ? "ptr target" : className(entry);
    return entry->heapName.c_str();
}

// Number of live heap variables.
int64_t zelx_HeapCount(void) {
    ApiGuard guard;
    return static_cast<int64_t>(heap().entries.size());
}

// Reference count of id, 0 when there is none.
int64_t zelx_HeapRefCount(HVID id) {
    ApiGuard guard;
    HeapEntry *entry = heapFind(id);
    return entry ? entry->refs : 0;
}

// The heap: identifiers, records, reference counts and freeing.
#include "test_support.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include <thread>

namespace {

// Each new heap variable, object or pointer alike, takes the next identifier. Freeing the first
// object does not let the next one reuse its identifier.
TEST(Heap, IdentifiersCountUpAndAreNotReused) {
    Tmp a = newObject("LIST");
    HVID first = a->value.hvid;
    EXPECT_GE(first, 1u);
    a.reset();
    Tmp b = newObject("HASH");
    EXPECT_EQ(b->value.hvid, first + 1);
    Tmp p = hold(zelx_PointerNew(ZEL_GettmpLong(1)));
    EXPECT_EQ(p->value.hvid, first + 2);
}

// The test fixes the record's byte layout: the identifier at offset 8, the type byte at 24, the
// array descriptor at 32 and the structure definition at 40. The LIST definition must have a COUNT
// tag.
TEST(Heap, ObjectRecordLayout) {
    Tmp obj = newObject("LIST");
    HVID id = obj->value.hvid;
    ZelHeapRecord *rec = ZEL_HeapVarHashFind(id);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(readAt<HVID>(rec, 8), id);
    EXPECT_EQ(readAt<uint8_t>(rec, 24), ZEL_TYP_STRUCTURE);
    auto *desc = readAt<ZelArrayDescriptor *>(rec, 32);
    auto *def = readAt<ZelStructDefinition *>(rec, 40);
    ASSERT_NE(desc, nullptr);
    EXPECT_GE(ZEL_StructTagInfoByName(def, "COUNT", 2, nullptr), 0);
    EXPECT_STREQ(zelx_ObjectClass(id), "LIST");
    EXPECT_STREQ(zelx_HeapName(id), "LIST");
}

// The object starts with count 1, held by obj, and an explicit increment makes it 2. Deleting obj
// brings it back to 1, so the record stays. The final decrement frees the record and restores the
// heap count. After that, increments and decrements on the dead identifier do nothing and do not
// bring the record back.
TEST(Heap, ObjectFreedWhenLastReferenceGoes) {
    int64_t start = zelx_HeapCount();
    ZelVariable *obj = newObject("HASH").release();
    HVID id = obj->value.hvid;
    EXPECT_EQ(zelx_HeapRefCount(id), 1);
    ZEL_HeapIncrRefCount(&id, 1);
    EXPECT_EQ(zelx_HeapRefCount(id), 2);
    ZEL_Deltmp(obj);
    ASSERT_NE(ZEL_HeapVarHashFind(id), nullptr);
    ZEL_HeapDecrRefCount(&id, 1);
    EXPECT_EQ(ZEL_HeapVarHashFind(id), nullptr);
    EXPECT_EQ(zelx_HeapCount(), start);
    EXPECT_EQ(zelx_ObjectClass(id), nullptr);
    ZEL_HeapDecrRefCount(&id, 1);  // unknown now: ignored
    ZEL_HeapIncrRefCount(&id, 1);
    EXPECT_EQ(ZEL_HeapVarHashFind(id), nullptr);
}

// The caller's identifier is zeroed so the temporary gives up nothing. The decrement then goes
// through the heapId field inside the very record that the call frees.
TEST(Heap, DecrementThroughTheRecordsOwnIdentifier) {
    ZelVariable *obj = newObject("LIST").release();
    HVID id = obj->value.hvid;
    obj->value.hvid = 0;
    ZEL_Deltmp(obj);  // the reference stays with the heap variable
    ZelHeapRecord *rec = ZEL_HeapVarHashFind(id);
    ASSERT_NE(rec, nullptr);
    ZEL_HeapDecrRefCount(&rec->heapId, 1);
    EXPECT_EQ(ZEL_HeapVarHashFind(id), nullptr);
}

// Making an object reference adds one count (1 to 2). Zeroing its hvid makes Deltmp release
// nothing, so the count stays 2 until it is decremented by hand.
TEST(Heap, ObjRefTemporaryWithZeroedHvidReleasesNothing) {
    Tmp obj = newObject("LIST");
    HVID id = obj->value.hvid;
    ZelVariable *ref = ZEL_GettmpObjRef(id);
    EXPECT_EQ(ref->value.hvid, id);
    EXPECT_EQ(zelx_HeapRefCount(id), 2);
    ref->value.hvid = 0;
    ZEL_Deltmp(ref);
    EXPECT_EQ(zelx_HeapRefCount(id), 2);
    ZEL_HeapDecrRefCount(&id, 1);
    EXPECT_EQ(zelx_HeapRefCount(id), 1);
}

// A reference to an identifier with no record comes back as an object reference that holds
// identifier 0.
TEST(Heap, ObjRefToMissingObjectHoldsNothing) {
    Tmp ref = hold(ZEL_GettmpObjRef(77));
    EXPECT_EQ(ref->type, ZEL_TYP_OBJECT_REFERENCE);
    EXPECT_EQ(ref->value.hvid, 0u);
}

// Elements 0 and 2 get objects and element 1 stays 0. Each object's temporary is zeroed before it
// is deleted, so the array element holds the only reference (count 1). Duplicating the array adds
// one count per nonzero element, and deleting both arrays frees both objects.
TEST(Heap, ObjectArrayHoldsOneReferencePerNonzeroElement) {
    int64_t start = zelx_HeapCount();
    ZelVariable *arr = nullptr;
    int64_t dims[] = {3};
    char *data = ZEL_MakeTempArray(ZEL_TYP_OBJECT_REFERENCE, 1, dims, 0, &arr);
    HVID ids[2];
    for (int k = 0; k < 2; ++k) {
        ZelVariable *obj = newObject("LIST").release();
        ids[k] = obj->value.hvid;
        // The byte offsets are 0 and 8, 4 bytes per identifier.
        std::memcpy(data + 4 * (2 * k), &ids[k], 4);  // elements 0 and 2
        obj->value.hvid = 0;
        ZEL_Deltmp(obj);
    }
    EXPECT_EQ(zelx_HeapRefCount(ids[0]), 1);
    EXPECT_EQ(zelx_HeapRefCount(ids[1]), 1);
    Tmp copy = hold(zelx_Duplicate(arr));
    EXPECT_EQ(zelx_HeapRefCount(ids[0]), 2);
    copy.reset();
    ZEL_Deltmp(arr);
    EXPECT_EQ(ZEL_HeapVarHashFind(ids[0]), nullptr);
    EXPECT_EQ(ZEL_HeapVarHashFind(ids[1]), nullptr);
    EXPECT_EQ(zelx_HeapCount(), start);
}

// The outer list holds the only reference to the inner one. The pointer takes outer, and its
// target record holds a non-temporary object reference named "ptr target". Dropping the pointer
// frees three records: the target, outer and inner.
TEST(Heap, PointerTargetsAndNestedObjectsAreFreedTogether) {
    Tmp inner = newObject("LIST");
    HVID innerId = inner->value.hvid;
    Tmp outer = newObject("LIST");
    ASSERT_EQ(callMethod(outer->value.hvid, "Add", nullptr, {inner.get()}), 0);
    inner.reset();
    EXPECT_EQ(zelx_HeapRefCount(innerId), 1);
    Tmp ptr = hold(zelx_PointerNew(outer.release()));
    ZelHeapRecord *rec = ZEL_HeapVarHashFind(ptr->value.hvid);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->variable.type, ZEL_TYP_OBJECT_REFERENCE);
    EXPECT_FALSE(rec->variable.flags & ZEL_V_TEMPORARY);
    EXPECT_STREQ(zelx_HeapName(ptr->value.hvid), "ptr target");
    int64_t before = zelx_HeapCount();
    ptr.reset();
    EXPECT_EQ(zelx_HeapCount(), before - 3);
    EXPECT_EQ(ZEL_HeapVarHashFind(innerId), nullptr);
}

// Looking up x with second argument 1 gives a variable to copy the list into. After ResetAll, the
// heap is empty and a lookup with 0 finds no x.
TEST(Heap, ResetAllFreesEverything) {
    ZelVariable *x = ZEL_FindNamedVariableLevel("x", 1, 0);
    ZEL_VarCopy(newObject("LIST").release(), x);
    Tmp held = newObject("HASH");
    EXPECT_GE(zelx_HeapCount(), 2);
    zelx_ResetAll();
    EXPECT_EQ(zelx_HeapCount(), 0);
    EXPECT_EQ(ZEL_FindNamedVariableLevel("x", 0, 0), nullptr);
    held.reset();  // its object is gone already: nothing happens
}

// Several threads share one object and make, copy and drop their own: the
// counts come back to where they started.
TEST(Heap, ReferenceCountsHoldUnderConcurrentUse) {
    // Six threads each run 300 rounds. In each round a thread takes a reference to the shared
    // list, stores it in a new hash, duplicates the hash and calls COUNT on the shared list. Every
    // temporary goes at the end of the round, so the shared list must be back to count 1 and the
    // heap count back to start.
    Tmp shared = newObject("LIST");
    HVID id = shared->value.hvid;
    int64_t start = zelx_HeapCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([id] {
            for (int i = 0; i < 300; ++i) {
                Tmp ref = hold(ZEL_GettmpObjRef(id));
                Tmp mine = newObject("HASH");
                Tmp key = hold(ZEL_GettmpLong(i));
                callMethod(mine->value.hvid, "Set", nullptr, {key.get(), ref.get()});
                Tmp copy = hold(zelx_Duplicate(mine.get()));
                callMethod(id, "COUNT", nullptr, {});
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(zelx_HeapRefCount(id), 1);
    EXPECT_EQ(zelx_HeapCount(), start);
}

// Chains of heap variables, each link holding the only reference to the
// next: freeing the head frees them all.
struct ChainCase {
    // label names the case in test output.
    const char *label;
    // depth is the number of links the builder adds on top of its first value.
    int depth;
    // build returns the head, which holds the only reference to the rest of the chain.
    Tmp (*build)(int depth);
};

// Lets gtest print the label for a parameter instead of its raw bytes.
void PrintTo(const ChainCase &c, std::ostream *os) {
    *os << c.label;
}

// Each round adds cur to a new outer list and then drops the temporary cur. The outer list is then
// the only holder, so depth rounds give depth + 1 lists.
Tmp nestedLists(int depth) {
    Tmp cur = newObject("LIST");
    for (int k = 0; k < depth; ++k) {
        Tmp outer = newObject("LIST");
        callMethod(outer->value.hvid, "Add", nullptr, {cur.get()});
        cur = std::move(outer);
    }
    return cur;
}

// Same as nestedLists, with each hash storing the previous one under key 1.
Tmp nestedHashes(int depth) {
    Tmp cur = newObject("HASH");
    Tmp key = hold(ZEL_GettmpLong(1));
    for (int k = 0; k < depth; ++k) {
        Tmp outer = newObject("HASH");
        callMethod(outer->value.hvid, "Set", nullptr, {key.get(), cur.get()});
        cur = std::move(outer);
    }
    return cur;
}

// Each PointerNew takes the released cur, which gives depth pointers that end at the long 0.
Tmp pointerChain(int depth) {
    Tmp cur = hold(ZEL_GettmpLong(0));
    for (int k = 0; k < depth; ++k)
        cur = hold(zelx_PointerNew(cur.release()));
    return cur;
}

// Pointers to structures whose tag points on.
Tmp structurePointerChain(int depth) {
    // Each round builds a one-tag structure whose NEXT holds the previous pointer, then a new
    // pointer to that structure.
    Tmp cur = hold(zelx_PointerNew(ZEL_GettmpLong(0)));
    const char *name = "NEXT";
    for (int k = 0; k < depth; ++k) {
        ZelVariable *tag = cur.release();
        cur = hold(zelx_PointerNew(zelx_StructNew(1, &name, &tag)));
    }
    return cur;
}

// Runs fn on a thread of its own whose stack is small enough that one
// frame per link would overflow it.
void onSmallStack(const std::function<void()> &fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // The stack is 1 MiB, which is far too small for one frame per link at these depths.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{1} << 20), 0);
    pthread_t thread;
    // A captureless lambda converts to the function pointer that pthread_create needs. It calls fn
    // through the void pointer it is passed.
    auto body = [](void *arg) -> void * {
        (*static_cast<const std::function<void()> *>(arg))();
        return nullptr;
    };
    // The const_cast exists only to pass fn through void *; body reads it back as const.
    ASSERT_EQ(pthread_create(&thread, &attr, body, const_cast<std::function<void()> *>(&fn)), 0);
    pthread_attr_destroy(&attr);
    // The join keeps fn, and anything it captures by reference, alive until the thread is done.
    pthread_join(thread, nullptr);
}

class DeepChains : public ::testing::TestWithParam<ChainCase> {};

// Building must add at least depth records. Dropping the head on the small stack must then bring
// the heap count back to start.
TEST_P(DeepChains, FreeWithoutDeepeningTheStack) {
    const ChainCase &c = GetParam();
    const int64_t start = zelx_HeapCount();
    Tmp head = c.build(c.depth);
    ASSERT_NE(head, nullptr);
    EXPECT_GE(zelx_HeapCount(), start + c.depth);
    onSmallStack([&head] { head.reset(); });
    EXPECT_EQ(zelx_HeapCount(), start);
}

// The depths vary per builder. Each is high enough that recursive freeing would overflow the 1 MiB
// stack.
INSTANTIATE_TEST_SUITE_P(Table, DeepChains,
                         ::testing::Values(ChainCase{"lists", 50000, nestedLists},
                                           ChainCase{"hashes", 50000, nestedHashes},
                                           ChainCase{"pointers", 1000000, pointerChain},
                                           ChainCase{"structure_pointers", 200000,
                                                     structurePointerChain}));

// A named variable that holds a chain frees it when it is reset.
TEST(Heap, ResetAllFreesADeepChain) {
    // A chain of 300000 pointers is held by a named variable, and ResetAll is run on the small
    // stack.
    ZelVariable *x = ZEL_FindNamedVariableLevel("deep_chain", 1, 0);
    ZEL_VarCopy(pointerChain(300000).release(), x);
    onSmallStack([] { zelx_ResetAll(); });
    EXPECT_EQ(zelx_HeapCount(), 0);
}

}  // namespace

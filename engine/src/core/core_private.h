// core_private.h - what the files of libzel share among themselves: the table
// lock, the temporary registry, value and data-block helpers, structure
// definitions and the heap.  Nothing here is exported.
//
// Locking: every exported operation that touches engine tables takes one
// ApiGuard (a recursive table lock, so helpers nest freely).  Work that must
// not run under the table lock (Python reference drops) is queued while the
// lock is held and carried out when the thread's outermost guard ends.
#ifndef ZEL_CORE_PRIVATE_H
#define ZEL_CORE_PRIVATE_H

#include "zel_core_internal.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One tag of a structure type.
struct ZelTag {
    std::string name;    // upper case
    int64_t offset = 0;  // byte offset in one element
    bool scalar = true;  // false: an array tag (inline extents)
    ZelVariable desc{};  // type, flags and (array/structure) descriptor
};

// A structure type.  Definitions live as long as the process, so a
// definition pointer read from any record stays valid.
struct ZelStructDefinition {
    std::string name;  // "" for an anonymous structure
    std::vector<ZelTag> tags;
    int64_t length = 0;  // bytes of one element
};

namespace zelcore {

// ---- lock and per-thread error ----

// Holds the table lock for its scope; the outermost guard of a thread also
// runs the Python reference drops queued meanwhile, after unlocking.
class ApiGuard {
public:
    ApiGuard();
    ~ApiGuard();
    ApiGuard(const ApiGuard &) = delete;
    ApiGuard &operator=(const ApiGuard &) = delete;
};

// Records the reason of a failure for zelx_LastError on this thread.
void setError(const std::string &text);
void clearError();
// setError for an entry point that failed by an exception; never throws.
void reportFault(const char *reason) noexcept;

// In the handler of an exported operation's function-try-block: records
// the exception's reason and gives failed (see zelx::caught).
template <class R = int>
R caughtFault(R failed = R()) noexcept {
    return zelx::caught(reportFault, failed);
}

// ---- records ----

// New UNDEFINED temporary, registered so that ZEL_Deltmp knows it.  Throws
// std::bad_alloc when memory runs out (the entry points report it).
ZelVariable *newTemp();
// True when var is a live temporary record handed out by the engine.
bool isTemp(const ZelVariable *var);
// Frees a temporary's value and its record.
void destroyTemp(ZelVariable *var);
// Frees var's value, leaving it UNDEFINED; keeps its TEMPORARY bit and the
// engine bytes.
void releaseValue(ZelVariable *var);
// Deep copy of src's value into dst, whose value must be empty.  Keeps dst's
// TEMPORARY bit and engine bytes.  false (dst left UNDEFINED) when memory
// runs out.
bool copyValue(ZelVariable *dst, const ZelVariable *src);
// Moves src's value into the empty dst (keeping dst's TEMPORARY bit and
// engine bytes); src is left UNDEFINED.
void moveValue(ZelVariable *dst, ZelVariable *src);
// New temporary holding a deep copy of src, NULL when memory runs out.
ZelVariable *duplicate(const ZelVariable *src);

// ---- strings ----

// Sets s to a copy of len bytes of text; false when memory runs out.
bool setString(ZelString *s, const char *text, size_t len);
void freeString(ZelString *s);
// The text of s, "" for the empty string.
const char *stringText(const ZelString &s);
// Upper-case copy.
std::string upper(const std::string &text);
// True for a valid variable or tag name: a letter or '_', then letters,
// digits, '_' or '$'.
bool validName(const char *name);

// ---- text arrays ----

// The texts of a STRING array built whole (filled, copied, made from
// scalars) lie in one block, the array's text pool, owned by its descriptor
// and freed with it; equal neighbours share one copy.  Such an element is
// marked in its ZelString's engine bytes, so freeing it frees no text of its
// own.  Any other STRING element owns its text.
constexpr uint8_t kPooledTextMark = 1;
inline bool pooledText(const ZelString &s) {
    return s.engine_[0] == kPooledTextMark;
}
// The descriptor's text pool (NULL when it has none).
char *textPool(const ZelArrayDescriptor *desc);
// The element i of a source of texts.
using TextAt = std::function<const ZelString &(int64_t i)>;
// Gives the count empty elements of desc's data, which has no pool yet, the
// texts from text, in a new pool of desc; false when memory runs out (the
// elements stay empty).
bool storeTexts(ZelArrayDescriptor *desc, int64_t count, const TextAt &text);
// New STRING array temporary of extents dims holding the texts from text,
// one an element; its size, pool included, is checked before anything is
// allocated.  NULL with the error set.
ZelVariable *newTextArray(int ndim, const int64_t *dims, const TextAt &text);
// New STRING array temporary of extents dims whose element i is the text of
// first(i) followed by that of second(i), all in one pool; checked as
// newTextArray.  NULL with the error set.
ZelVariable *newJoinedTextArray(int ndim, const int64_t *dims, const TextAt &first,
                                const TextAt &second);

// ---- data blocks: count elements of one type, contiguous ----

// Bytes of one element (STRUCTURE: the definition's length).
int64_t elementSize(int type, const ZelStructDefinition *def);
// Frees what the elements own (texts, references, nested values).
void releaseBlock(int type, const ZelStructDefinition *def, char *data, int64_t count);
// Deep copy of count elements into uninitialised dst; false when memory runs
// out (dst then holds nothing that needs freeing).
bool copyBlock(int type, const ZelStructDefinition *def, char *dst, const char *src, int64_t count);

// ---- array descriptors ----

// The most bytes that one array may take: its elements and its text pool.
// Checked before anything is allocated, so that a request for a huge array
// fails at once instead of exhausting the machine.  8 GiB; a build may
// lower it (the command-language fuzz target does, to fit its limits).
#ifndef ZEL_MAX_ARRAY_BYTES
#define ZEL_MAX_ARRAY_BYTES (int64_t{8} << 30)
#endif
constexpr int64_t kMaxArrayBytes = ZEL_MAX_ARRAY_BYTES;
// Element count of extents whose elements of elemLen bytes, with extraBytes
// more, stay within kMaxArrayBytes; -1 with the error set for bad extents
// or a size past the limit.
int64_t checkedCount(int ndim, const int64_t *dims, int64_t elemLen, int64_t extraBytes);

// Element count of extents, -1 when an extent is below 1, there are more
// than 8, or bytes of elemLen each would overflow.
int64_t extentCount(int ndim, const int64_t *dims, int64_t elemLen);
// New descriptor with zero-filled data (zero false: left as it comes, for a
// caller that writes every byte); NULL for bad extents or no memory.  ndim 0
// gives one element of extent 1.
ZelArrayDescriptor *newDescriptor(int64_t elemLen, int ndim, const int64_t *dims, bool zero = true);
// Frees the data and the descriptor (not what the elements own).
void freeDescriptor(ZelArrayDescriptor *desc);
int64_t descriptorCount(const ZelArrayDescriptor *desc);
// Element count of a variable (1 scalar, 0 undefined/null).
int64_t valueCount(const ZelVariable *var);
// First element of a variable's data (scalar: its value slot).
char *valueData(const ZelVariable *var);
// New array temporary of type (STRUCTURE: def) with zero data, within the
// size limit of one array; NULL with the error set.  zero false leaves a
// numeric type's data as it comes (other types are always zeroed).
ZelVariable *newArrayTemp(int type, const ZelStructDefinition *def, int ndim, const int64_t *dims,
                          bool zero = true);
// A temporary of var's shape (array extents, or a scalar) and of type type,
// with zero data.
ZelVariable *likeShape(const ZelVariable *var, int type);
// Array (or scalar when count is 1 and asScalar) temporary built from
// scalars: numbers are promoted to one type; strings, structures of one
// definition, object references or pointers must not be mixed.
ZelVariable *buildArray(const std::vector<const ZelVariable *> &items, int ndim,
                        const int64_t *dims);

// ---- numbers ----

bool isNumericType(int type);
bool isIntegerType(int type);
bool isComplexType(int type);
// The wider of two numeric types (the arithmetic's promotion rule).
int promoteTypes(int a, int b);
// Converts count elements of numeric type st at src to numeric type dt.
void convertNumbers(int st, const void *src, int dt, void *dst, int64_t count);
// Value of a numeric element as a double (real part).
double numberAsDouble(int type, const void *p);

// ---- text ----

// The value of type T stored at p (any alignment).
template <typename T>
T readAs(const void *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
// Room for any numeric element's text (a padded COMPLEX128 is the longest).
constexpr size_t kNumberTextMax = 64;
// A numeric element (BYTE to UINT64, reals, complex) as text into out, which
// has kNumberTextMax bytes (no NUL); padded to the type's column width when
// padded.  Returns the length.
size_t numberChars(int type, uint8_t flags, const void *p, bool padded, char *out);
// One element as text; padded to the type's column width when padded.
std::string elementText(int type, uint8_t flags, const void *p, bool padded);
std::string valueText(const ZelVariable *var);
// "array 3x2"
std::string extentText(const ZelArrayDescriptor *desc);

// ---- structures ----

// The definition of tag names and sample values (their types and extents;
// nested structures inline): the one made before for the same tags, else a
// new one.  NULL with an error for bad names or values.
ZelStructDefinition *defineStructure(const std::vector<std::string> &names,
                                     const std::vector<const ZelVariable *> &samples);
// True when def is one of the engine's definitions.
bool knownDefinition(const ZelStructDefinition *def);
// New one-element structure temporary of def, all tags zero.
ZelVariable *newStructTemp(ZelStructDefinition *def);
// Stores a copy of value into tag index of the element at elem; false when
// the value does not fit the tag.
bool storeTag(const ZelStructDefinition *def, int index, char *elem, const ZelVariable *value);
// A temporary holding a copy of tag index of the element at elem.
ZelVariable *loadTag(const ZelStructDefinition *def, int index, const char *elem);
int findTag(const ZelStructDefinition *def, const char *name);

// ---- heap ----

enum class HeapKind { Pointer, Object };
enum class ObjClass { List, Hash, OrderedHash, Python, Plain };

struct HashEntry {
    ZelVariable *key;
    ZelVariable *value;
};

struct HeapEntry {
    ZelHeapRecord rec{};  // handed out by ZEL_HeapVarHashFind
    int64_t refs = 1;
    HeapKind kind = HeapKind::Pointer;
    ObjClass cls = ObjClass::Plain;
    std::string className;  // upper case
    std::string heapName;
    std::vector<ZelVariable *> items;     // LIST: engine-owned copies
    std::vector<HashEntry> entries;       // HASH: insertion order
    std::map<std::string, size_t> index;  // key text -> entry
    void *pyObject = nullptr;             // PYTHON
};

HeapEntry *heapFind(HVID id);
// New heap entry with one reference; its record is zeroed and numbered.
HeapEntry *heapCreate(HeapKind kind);
void heapIncr(HVID id);
void heapDecr(HVID id);
// Frees every heap variable regardless of references.
void heapClear();

// ---- objects ----

// One method call: arguments with their keyword names ("" positional);
// the method sets result, or error when it fails.
struct MethodCall {
    int argc = 0;
    ZelVariable **argv = nullptr;
    std::vector<std::string> keywords;
    ZelVariable *result = nullptr;
    std::string error;
};

// Method results: done, failed (call.error set), no such method.  A method
// that runs out of memory throws std::bad_alloc, having released what it
// made.
enum { METHOD_OK = 0, METHOD_FAILED = -1, METHOD_UNKNOWN = -2 };

// Methods of LIST and of HASH/ORDEREDHASH objects; method in upper case.
int listMethod(HeapEntry *list, const std::string &method, MethodCall &call);
int hashMethod(HeapEntry *hash, const std::string &method, MethodCall &call);
// Keeps the COUNT tag of a LIST's or HASH's instance data current.
void updateObjectCount(HeapEntry *entry);
// True when var is an OBJECT_REFERENCE scalar to a LIST; that LIST.
HeapEntry *listOf(const ZelVariable *var);

// Frees what an object owns (items, entries; queues the Python drop).
void releaseObject(HeapEntry *entry);
const char *className(const HeapEntry *entry);

// ---- Python runtime (found at run time, never linked) ----

// Takes a reference to a Python object; call without the table lock.
void pythonIncRef(void *object);
// Queues a reference drop, done when the outermost guard ends.
void pythonQueueDecRef(void *object);
// Carries out the queued drops; call without the table lock.
void pythonRunQueued();

// ---- names ----

// A malloc'd array of malloc'd copies of list (freed by zelx_FreeNames).
int namesToC(const std::vector<std::string> &list, char ***names);

// ---- output ----

// Sends one piece of output on the calling thread (no table lock held).
void emit(int flags, const char *text, int length);

}  // namespace zelcore

#endif /* ZEL_CORE_PRIVATE_H */

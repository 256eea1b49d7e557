// zel_core.h - libzel, the engine core: variables, temporaries, arrays,
// structures, the heap, objects and their methods, text output.
//
// Ownership: every variable record is allocated and freed by the engine.  A
// temporary (flag ZEL_V_TEMPORARY) belongs to the code that received it until
// it is released with ZEL_Deltmp, moved into a variable with ZEL_VarCopy, or
// handed to KOV_CreateArg (libzel_kov).  Named, system and heap variables stay
// the engine's.  An OBJECT_REFERENCE or POINTER temporary holds one reference
// to its heap variable; once its HVID is overwritten with 0, releasing it
// releases no reference.
//
// Failures: no operation lets a C++ exception out; when memory runs out an
// operation fails as its description says (a NULL temporary, mostly).
//
// Threads: every operation may be called from any thread; the core guards its
// own tables.  The session data lock of libzel_kov (KOV_AtomicLock) is a
// separate, coarser lock.
#ifndef ZEL_CORE_H
#define ZEL_CORE_H

#include "zel_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Output hook: receives text written while it is pushed (see ZEL_ToutPush).
typedef void (*ToutHook)(int flags, char *text, int length);

// Opaque handles of the system-variable look-up.
typedef const void *ZelIdent;
typedef const void *ZelSysvarHandle;

// Output flags of ZEL_Tout.
#define ZEL_TOUT_NEWLINE 0x04 /* a line end follows the text */
#define ZEL_TOUT_FLUSH 0x02   /* (2, NULL, 0): finish pending output */

// ZEL_HelpItem flags.
#define ZEL_HELP_HEAP_MISSING 0x100 /* no live heap target to describe */

// ---- named and system variables ----

// Look a named variable up (names ignore case).  level 0: main level;
// -2: the caller of the running routine (the main level when none runs).
// create 1 makes a missing variable (UNDEFINED).  NULL when missing and not
// to be made, or when the name is not a valid variable name.
ZEL_EXPORT ZelVariable *ZEL_FindNamedVariableLevel(const char *name, int create, int level);

// System variables: names start with '@' (the look-up also accepts the name
// without it).  ZEL_IdentHash(name, 0, 1, 2, 0) gives the identifier that
// ZEL_SysvarLookup takes; ZEL_SysvarGet gives the value, which may be a
// TEMPORARY that the caller then owns.
ZEL_EXPORT ZelIdent ZEL_IdentHash(const char *name, int a, int b, int c, int d);
ZEL_EXPORT ZelSysvarHandle ZEL_SysvarLookup(ZelIdent ident);
ZEL_EXPORT ZelVariable *ZEL_SysvarGet(ZelSysvarHandle handle);

// ---- heap ----

// The heap record of a heap variable, NULL when there is none.
ZEL_EXPORT ZelHeapRecord *ZEL_HeapVarHashFind(HVID id);
// One reference more, or fewer, for each of count identifiers.  A heap
// variable whose count reaches 0 is freed; unknown identifiers are ignored.
ZEL_EXPORT void ZEL_HeapIncrRefCount(const HVID *ids, int count);
ZEL_EXPORT void ZEL_HeapDecrRefCount(const HVID *ids, int count);

// ---- temporaries ----

ZEL_EXPORT ZelVariable *ZEL_Gettmp(void); /* UNDEFINED */
ZEL_EXPORT ZelVariable *ZEL_GettmpByte(uint8_t value);
ZEL_EXPORT ZelVariable *ZEL_GettmpLong(int32_t value);
ZEL_EXPORT ZelVariable *ZEL_GettmpLong64(int64_t value);
ZEL_EXPORT ZelVariable *ZEL_GettmpDouble(double value);
ZEL_EXPORT ZelVariable *ZEL_GettmpMEMINT(int64_t value); /* pointer-wide: INT64 */
// OBJECT_REFERENCE temporary to an existing heap object; takes one reference
// when the object exists.
ZEL_EXPORT ZelVariable *ZEL_GettmpObjRef(HVID id);
// STRING temporary holding a copy of text (up to its NUL).
ZEL_EXPORT ZelVariable *ZEL_StrToSTRING(const char *text);
// Array temporary of ndim (1 to 8; 0 is taken as one element of extent 1)
// extents; with init nonzero the data is zero-filled (STRING elements empty,
// OBJECT_REFERENCE elements 0).  Stores the temporary in *out and returns its
// data, or NULL (and *out NULL) for a bad type or extents, or when memory
// runs out.
ZEL_EXPORT char *ZEL_MakeTempArray(int type, int ndim, const int64_t *dims, int init,
                                   ZelVariable **out);
// Element count and first element (a scalar: 1 and its value slot).
ZEL_EXPORT void ZEL_VarGetData(ZelVariable *var, int64_t *count, char **data, int zero);
// Bytes of one element of a type; 0 for UNDEFINED and codes above 15.
ZEL_EXPORT int ZEL_TypeSizeFunc(int type);
// dst takes the temporary's value; the temporary is used up.
ZEL_EXPORT void ZEL_VarCopy(ZelVariable *tmp, ZelVariable *dst);
// Frees a variable's value, leaving it UNDEFINED.
ZEL_EXPORT void ZEL_Delvar(ZelVariable *var);
// Releases a temporary; no-op for NULL or a variable that is not one.
ZEL_EXPORT void ZEL_Deltmp(ZelVariable *var);
// Name of a named variable, NULL for anything else.
ZEL_EXPORT const char *ZEL_VarName(ZelVariable *var);
// Value of a numeric scalar as int32 (truncated); 0 for anything else.
ZEL_EXPORT int32_t ZEL_LongScalar(ZelVariable *var);

// ---- objects ----

// New object: argv[0] a STRING class name, further arguments the class's
// ("PYTHON": the wrapped object's address as an integer, -1 for the main
// module).  Returns an OBJECT_REFERENCE temporary, or NULL for an unknown
// class.  kw is unused (NULL).
ZEL_EXPORT ZelVariable *ZEL_ObjNew(int argc, ZelVariable **argv, const void *kw);
// argv: the object and a STRING class name; a BYTE temporary, 1 when the
// object is of that class (ORDEREDHASH is a HASH).
ZEL_EXPORT ZelVariable *ZEL_ObjIsA(int argc, ZelVariable **argv);
// Calls a method (name ignores case) of heap object id with argc argument
// variables (only read, except the two of "_OVERLOADFOREACH", which receive
// value and key).  The result, when result is not NULL, is stored in *result;
// a TEMPORARY result is the caller's.  Returns 0, or -1 when the object or
// method does not exist or the arguments do not fit, or -2 when memory ran
// out (what the method made is released again).
ZEL_EXPORT int ZEL_ObjCallMethodByString(const char *method, HVID id, ZelVariable **result,
                                         int argc, ZelVariable **argv, const ZelKeywordBlock *kw);

// ---- structures ----

ZEL_EXPORT int ZEL_StructNumTags(ZelStructDefinition *def);
// Byte offset of tag index in one element; *descriptor (when not NULL)
// receives the tag's descriptor variable (type, flags and, for an array tag,
// its ZelArrayDescriptor; for a structure tag, its definition at offset 16).
// -1 for a bad index.
ZEL_EXPORT int64_t ZEL_StructTagInfoByIndex(ZelStructDefinition *def, int index, int flags,
                                            ZelVariable **descriptor);
ZEL_EXPORT const char *ZEL_StructTagNameByIndex(ZelStructDefinition *def, int index, int flags,
                                                ZelVariable **descriptor);
// Offset of a tag by name (ignoring case), -1 when there is none.
ZEL_EXPORT int64_t ZEL_StructTagInfoByName(ZelStructDefinition *def, const char *name, int flags,
                                           ZelVariable **descriptor);

// ---- output ----

// Pushes a hook for output made on the calling thread; hooks nest.  Output
// of other threads is not affected.
ZEL_EXPORT void ZEL_ToutPush(ToutHook hook);
ZEL_EXPORT void ZEL_ToutPop(void);
// Writes text: to the calling thread's innermost hook, else to the output of
// the session running on this thread, else to standard output.
ZEL_EXPORT void ZEL_Tout(int flags, const char *text, int length);
// Writes the one-line description of var (name, type, value) to the output.
// name NULL: the variable's own name.  data: the value slot, or an array's
// data.
ZEL_EXPORT void ZEL_HelpItem(int flags, const char *name, ZelVariable *var, void *data, int a,
                             int b);

// ---- bounded strings: the result holds at most size - 1 characters and a
// NUL; each returns the length it tried to make ----
ZEL_EXPORT size_t ZEL_StrBase_strlcpy(char *dst, const char *src, size_t size);
ZEL_EXPORT size_t ZEL_StrBase_strlcat(char *dst, const char *src, size_t size);
ZEL_EXPORT size_t ZEL_StrBase_strbcopy(char *dst, const char *src, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* ZEL_CORE_H */

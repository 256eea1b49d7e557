// zel_core_internal.h - what libzel_kov (the interpreter and sessions) needs
// of the core beyond the public client interface.  Exported from libzel under
// the zelx_ prefix; not for the engine's clients.
//
// Conventions as in zel_core.h: every function is thread-safe; a function
// that "consumes" a temporary takes it over (the caller must not release it);
// every returned ZelVariable* is a new TEMPORARY owned by the caller unless
// said otherwise.  NULL means failure; then zelx_LastError() gives the reason
// on the calling thread.
#ifndef ZEL_CORE_INTERNAL_H
#define ZEL_CORE_INTERNAL_H

#include <zel/zel_core.h>

#ifdef __cplusplus
extern "C" {
#endif

// The start of every error line that the engine writes: "Error: message".
#define ZEL_ERROR_PREFIX "Error: "

// Text of the last failure on this thread ("" when none).
ZEL_EXPORT const char *zelx_LastError(void);

// ---- values ----

// Deep copy of any variable (objects and pointers: one more reference).
ZEL_EXPORT ZelVariable *zelx_Duplicate(const ZelVariable *var);
// Numeric conversion of a scalar or array to another numeric type (1-6, 9,
// 12-15); strings of numbers are parsed.  NULL when it cannot convert.
ZEL_EXPORT ZelVariable *zelx_ConvertType(const ZelVariable *var, int type);
// Builds an array from n scalar temporaries of one type (numbers, strings,
// structures of one definition, object references), with ndim extents whose
// product is n (first extent fastest).  Consumes the elements, also on
// failure.  BOOLEAN is kept when every element has it.
ZEL_EXPORT ZelVariable *zelx_MakeArray(int n, ZelVariable **elements, int ndim,
                                       const int64_t *dims);
// Stacks n arrays of one shape (ndim extents, at most 7) into one of ndim
// + 1 extents, the last n: part k is the k-th block of elements.  Element
// types as zelx_MakeArray.  NULL, before anything is allocated, when the
// result would exceed the engine's size limit for one array.  Does not
// consume the parts.
ZEL_EXPORT ZelVariable *zelx_StackArrays(int n, const ZelVariable *const *parts);
// An array of ndim extents whose every element is a copy of the defined
// scalar value (a text array keeps one copy of the text).  NULL, before
// anything is allocated, when the array would exceed the engine's size
// limit for one array.
ZEL_EXPORT ZelVariable *zelx_Fill(const ZelVariable *value, int ndim, const int64_t *dims);
// Element i (memory order) of an array as a scalar temporary.
ZEL_EXPORT ZelVariable *zelx_ArrayElement(const ZelVariable *array, int64_t i);
// The same data with other extents (product must match).
ZEL_EXPORT ZelVariable *zelx_Reshape(const ZelVariable *var, int ndim, const int64_t *dims);

// Element by element '+', '-', '*', '/' of numbers: scalar with scalar,
// scalar with array, or arrays of one element count (the first operand's
// extents are kept).  The result type is the wider of the two (integer with
// float gives FLOAT64 unless both are FLOAT32; complex wins); integer '/'
// by 0 is an error.  '+' of two strings concatenates.
ZEL_EXPORT ZelVariable *zelx_Arith(int op, const ZelVariable *a, const ZelVariable *b);
// Sum of all elements: INT64 for integers, FLOAT64 for floats, COMPLEX128
// for complex.
ZEL_EXPORT ZelVariable *zelx_Sum(const ZelVariable *var);
// Number of elements (1 for a scalar, 0 for undefined or null).
ZEL_EXPORT int64_t zelx_Count(const ZelVariable *var);

// ---- structures ----

// New one-element structure of a fresh anonymous definition; tag names keep
// their order (kept in upper case); consumes the values, also on failure.
ZEL_EXPORT ZelVariable *zelx_StructNew(int ntags, const char *const *names, ZelVariable **values);
// Copy of tag name of a structure (one element; of an array: an array of the
// tag over the elements).  NULL when there is no such tag.
ZEL_EXPORT ZelVariable *zelx_StructGetTag(const ZelVariable *structure, const char *name);
// Sets tag name of the one-element structure var (a named variable),
// adding the tag when missing; consumes value.  0, or -1 on failure.
ZEL_EXPORT int zelx_StructSetTag(ZelVariable *var, const char *name, ZelVariable *value);

// ---- heap ----

// New heap variable holding value (consumed); returns a POINTER temporary
// that holds its one reference.
ZEL_EXPORT ZelVariable *zelx_PointerNew(ZelVariable *value);
// Class name of heap object id ("LIST", "HASH", "ORDEREDHASH", "PYTHON", or
// the plain class's own name); NULL when id is no object.  Engine-owned.
ZEL_EXPORT const char *zelx_ObjectClass(HVID id);
// Optional heap name of a heap variable (NULL when it has none).
ZEL_EXPORT const char *zelx_HeapName(HVID id);
// Number of live heap variables (tests watch it return to its start).
ZEL_EXPORT int64_t zelx_HeapCount(void);
// Reference count of a heap variable, 0 when there is none.
ZEL_EXPORT int64_t zelx_HeapRefCount(HVID id);

// ---- named and system variables ----

// Names of the main level's variables in creation order.  *names receives a
// malloc'd array of malloc'd texts; free with zelx_FreeNames.
ZEL_EXPORT int zelx_NamedVariableNames(char ***names);
ZEL_EXPORT int zelx_SystemVariableNames(char ***names);
ZEL_EXPORT void zelx_FreeNames(int count, char **names);
// Removes a named variable; 1 when there was one.
ZEL_EXPORT int zelx_DeleteNamedVariable(const char *name);
// Removes every named variable and every heap variable.
ZEL_EXPORT void zelx_ResetAll(void);
// Assigns a system variable (name with or without '@'); consumes value.
// 0, or -1 for an unknown or read-only one.
ZEL_EXPORT int zelx_SysvarSet(const char *name, ZelVariable *value);
// The system variable's value, engine-owned (not a temporary); NULL when
// there is none.
ZEL_EXPORT ZelVariable *zelx_SysvarPeek(const char *name);

// ---- text ----

// "BYTE", "INT32", ... "UNDEFINED"; "?" above 15.
ZEL_EXPORT const char *zelx_TypeName(int type);
// One value as text: scalars as print shows them, strings unquoted, arrays
// as "array 3x2", structures as "structure (n elements)", objects "LIST:5" (class and
// heap id; "object:none" names no object), pointers "ptr:5" ("ptr:none"),
// null "@null", undefined "undefined".
// Writes at most size - 1 characters and a NUL; returns buf.
ZEL_EXPORT char *zelx_ValueText(const ZelVariable *var, char *buf, size_t size);

// The lines that print writes for one value: a scalar on one line, an array
// row by row (the first dimension along a line), wrapped so that no line
// exceeds width columns (0: no limit); structures tag by tag; LIST and HASH
// objects element by element.  Calls fn once per line (without line end),
// in order; fn returns nonzero to stop.  The lines of an array or of
// structures are made and handed over in batches of about 64 KB, so a long
// print starts at once and stops between batches: fn runs
// without the core lock held, and var must stay unchanged until this returns.
typedef int (*ZelLineFn)(void *ctx, const char *line);
ZEL_EXPORT void zelx_FormatForPrint(const ZelVariable *var, int width, ZelLineFn fn, void *ctx);
// The same lines a batch at a time: fn gets length bytes of whole lines,
// each ended by a NUL (a batch of the size above, or what a scalar or an
// object prints).
typedef int (*ZelLinesFn)(void *ctx, const char *lines, size_t length);
ZEL_EXPORT void zelx_FormatBatchesForPrint(const ZelVariable *var, int width, ZelLinesFn fn,
                                           void *ctx);

// The output of a thread that runs a session: ZEL_Tout sends text here when
// no hook is pushed on the thread.  fn NULL clears it.
typedef void (*ZelOutputSink)(void *ctx, int flags, const char *text, int length);
ZEL_EXPORT void zelx_SetThreadOutput(ZelOutputSink fn, void *ctx);

#ifdef __cplusplus
}

#include <exception>
#include <new>

namespace zelx {

// Where an entry point reports the reason of its failure; never throws.
using FaultReport = void (*)(const char *reason) noexcept;

// No C++ exception leaves the engine's C interface: each exported operation
// that may throw is a function-try-block whose handler calls this.  It
// reports the exception being handled ("out of memory" for std::bad_alloc)
// and gives failed, the operation's failure result.
template <class R>
R caught(FaultReport report, R failed) noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        report("out of memory");
    } catch (const std::exception &e) {
        report(e.what());
    } catch (...) {
        report("engine fault");
    }
    return failed;
}

}  // namespace zelx
#endif

#endif /* ZEL_CORE_INTERNAL_H */

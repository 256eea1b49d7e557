// zel_types.h - the engine's value records, byte for byte.
//
// Every record here is shared memory between the engine and its callers:
// little-endian, 8-byte pointers, fixed offsets.  Fields named engine_* are
// the engine's own; callers neither read nor write them.  The static asserts
// at the end pin every offset and size that a caller relies on.
//
// Usable from C (C11) and C++.
#ifndef ZEL_TYPES_H
#define ZEL_TYPES_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZEL_EXPORT __attribute__((visibility("default")))
#else
#define ZEL_EXPORT
#endif

// Identifier of an engine session.
typedef int32_t ClientId;

// Identifier of a variable on the engine's heap (pointer target or object).
typedef uint32_t HVID;

// Type code: byte 0 of every variable.
typedef enum ZelTypeCode {
    ZEL_TYP_UNDEFINED = 0,
    ZEL_TYP_BYTE = 1,
    ZEL_TYP_INT16 = 2,
    ZEL_TYP_INT32 = 3,
    ZEL_TYP_FLOAT32 = 4,
    ZEL_TYP_FLOAT64 = 5,
    ZEL_TYP_COMPLEX64 = 6,
    ZEL_TYP_STRING = 7,
    ZEL_TYP_STRUCTURE = 8,
    ZEL_TYP_COMPLEX128 = 9,
    ZEL_TYP_POINTER = 10,
    ZEL_TYP_OBJECT_REFERENCE = 11,
    ZEL_TYP_UINT16 = 12,
    ZEL_TYP_UINT32 = 13,
    ZEL_TYP_INT64 = 14,
    ZEL_TYP_UINT64 = 15
} ZelTypeCode;

#define ZEL_MAX_TYPE 15
#define ZEL_MAX_DIMS 8

// Flag bits: byte 1 of every variable.
typedef enum ZelVariableFlags {
    ZEL_V_TEMPORARY = 0x02,
    ZEL_V_ARRAY = 0x04,
    ZEL_V_ASSOC = 0x08,
    ZEL_V_NULL_VALUE = 0x40,
    ZEL_V_BOOLEAN = 0x80
} ZelVariableFlags;

// Opaque description of one structure type (tags, offsets, tag types).
typedef struct ZelStructDefinition ZelStructDefinition;

// String: 16 bytes.  length 0 is the empty string (text not read).
typedef struct ZelString {
    int32_t length;
    uint8_t engine_[4];
    char *text;
} ZelString;

// Array description: 128 bytes; first dimension varies fastest.
typedef struct ZelArrayDescriptor {
    int64_t elementLength;
    int64_t byteLength;
    uint8_t engine0_[8];
    char *data;
    uint8_t dimensionCount;
    uint8_t engine1_[7];
    int64_t dimensions[ZEL_MAX_DIMS];
    uint8_t engine2_[24];
} ZelArrayDescriptor;

typedef struct ZelComplex64 {
    float r, i;
} ZelComplex64;
typedef struct ZelComplex128 {
    double r, i;
} ZelComplex128;

// The 16-byte value slot at offset 8 of every variable.
typedef union ZelValue {
    uint8_t c;
    int16_t i;
    int32_t l;
    float f;
    double d;
    ZelComplex64 cmp;
    ZelComplex128 dcmp;
    ZelString str;
    HVID hvid;
    uint16_t ui;
    uint32_t ul;
    int64_t l64;
    uint64_t ul64;
    ZelArrayDescriptor *arr; /* ARRAY set (any type) */
    struct {
        ZelArrayDescriptor *arr;   /* STRUCTURE: elements */
        ZelStructDefinition *sdef; /* STRUCTURE: its type */
    } s;
    unsigned char raw[16];
} ZelValue;

// Variable record: 24 bytes.
typedef struct ZelVariable {
    uint8_t type;  /* ZelTypeCode */
    uint8_t flags; /* ZelVariableFlags */
    uint8_t engine_[6];
    ZelValue value;
} ZelVariable;

// What ZEL_HeapVarHashFind returns for a heap identifier.
typedef struct ZelHeapRecord {
    uint8_t engine0_[8];
    HVID heapId;
    uint8_t engine1_[12];
    ZelVariable variable;
} ZelHeapRecord;

// Breakpoint record (40 bytes), filled by the client side for
// KOV_UpdateBreakpoint and by the engine for the breakpoint callbacks.
typedef struct ZelBreakpointInfo {
    const char *file;
    int32_t line;
    uint8_t engine0_[4];
    const char *routine;   /* NULL: main level */
    const char *condition; /* NULL: none */
    uint8_t once;
    uint8_t enabled;
    uint8_t onRecompile;
    uint8_t engine1_;
    int32_t after;
} ZelBreakpointInfo;

// Action bits for KOV_UpdateBreakpoint.
typedef enum ZelBreakpointAction {
    ZEL_BP_SET = 1,
    ZEL_BP_CLEAR = 2,
    ZEL_BP_ENABLE = 4,
    ZEL_BP_DISABLE = 8
} ZelBreakpointAction;

// Change bits and attribute bits of the debugger's records.
enum {
    ZEL_VI_CHANGED_SELF = 0x01,
    ZEL_VI_CHANGED_CHILD = 0x02,
    ZEL_VI_REDO_CHILD = 0x04,
    ZEL_VI_ATTR_PARAM = 0x01,
    ZEL_VI_ATTR_WRITABLE = 0x02,
    ZEL_VI_ATTR_COMMON = 0x04,
    ZEL_VI_ATTR_NOT_SETTABLE = 0x08,
    ZEL_VI_ATTR_NOT_SCALAR = 0x10,
    ZEL_FI_CHANGED_ROUTINE = 0x01,
    ZEL_FI_CHANGED_VARIABLES = 0x04,
    ZEL_FI_CHANGED_FILE = 0x08,
    ZEL_FI_CHANGED_LINE = 0x10
};

// One variable of the debugger's view (328 bytes).
typedef struct ZelVariableInfo {
    uint8_t engine0_[8];
    struct ZelVariableInfo *next;
    struct ZelVariableInfo *firstChild;
    uint8_t engine1_[8];
    int32_t level;
    uint8_t changes;
    uint8_t type;
    uint8_t dimensionCount;
    uint8_t attributes;
    int32_t childCount;
    uint8_t engine2_[4];
    union {
        ZelString *name; /* ordinary variable (never NULL) */
        HVID hvid;       /* heap variable */
    } id;
    ZelString *heapOrCommonName;
    char value[256];
    char *index;
} ZelVariableInfo;

// One frame of the call stack (40 bytes, frames lie in one array).
typedef struct ZelFrameInfo {
    ZelVariableInfo *variables;
    int32_t level;
    uint8_t changes;
    uint8_t engine0_[3];
    ZelString *routine; /* never NULL */
    ZelString *file;    /* NULL or length 0: none */
    int32_t line;
    int32_t variableCount;
} ZelFrameInfo;

// The interpreter state delivered inside the debug-send callback.
typedef struct ZelInterpreterState {
    uint8_t engine0_[72];
    ZelVariableInfo *systemVariables;
    uint8_t engine1_[28];
    int32_t systemVariableCount;
    uint8_t engine2_[48];
    uint8_t stackChanged;
    uint8_t engine3_[3];
    int32_t frameCount;
    uint8_t engine4_[8];
    ZelFrameInfo *frames;
} ZelInterpreterState;

// Routine argument record (16 bytes): keyword NULL for a positional one.
typedef struct ZelCallArgument {
    char *keyword;
    ZelVariable *value;
} ZelCallArgument;

// Keyword block of ZEL_ObjCallMethodByString.
// Byte 0 is the number of leading positional arguments; the NUL-terminated
// keyword names of the remaining arguments follow, one after another, one
// name per remaining argument.  The engine reads exactly argc - byte0 names
// and nothing after them.  The 10-byte form below names one keyword of up to
// eight characters, e.g. {0, "POSITION"}.
typedef struct ZelKeywordBlock {
    uint8_t positionalCount;
    char names[9];
} ZelKeywordBlock;

#ifdef __cplusplus
}
#define ZEL_STATIC_ASSERT static_assert
#else
#define ZEL_STATIC_ASSERT _Static_assert
#endif

ZEL_STATIC_ASSERT(sizeof(void *) == 8, "the engine records need 8-byte pointers");
ZEL_STATIC_ASSERT(sizeof(ZelString) == 16, "ZelString size");
ZEL_STATIC_ASSERT(offsetof(ZelString, length) == 0, "ZelString.length");
ZEL_STATIC_ASSERT(offsetof(ZelString, text) == 8, "ZelString.text");
ZEL_STATIC_ASSERT(sizeof(ZelArrayDescriptor) == 128, "ZelArrayDescriptor size");
ZEL_STATIC_ASSERT(offsetof(ZelArrayDescriptor, elementLength) == 0, "elementLength");
ZEL_STATIC_ASSERT(offsetof(ZelArrayDescriptor, byteLength) == 8, "byteLength");
ZEL_STATIC_ASSERT(offsetof(ZelArrayDescriptor, data) == 24, "data");
ZEL_STATIC_ASSERT(offsetof(ZelArrayDescriptor, dimensionCount) == 32, "dimensionCount");
ZEL_STATIC_ASSERT(offsetof(ZelArrayDescriptor, dimensions) == 40, "dimensions");
ZEL_STATIC_ASSERT(sizeof(ZelValue) == 16, "ZelValue size");
ZEL_STATIC_ASSERT(sizeof(ZelVariable) == 24, "ZelVariable size");
ZEL_STATIC_ASSERT(offsetof(ZelVariable, type) == 0, "ZelVariable.type");
ZEL_STATIC_ASSERT(offsetof(ZelVariable, flags) == 1, "ZelVariable.flags");
ZEL_STATIC_ASSERT(offsetof(ZelVariable, value) == 8, "ZelVariable.value");
ZEL_STATIC_ASSERT(offsetof(ZelVariable, value.s.sdef) == 16, "ZelVariable structure definition");
ZEL_STATIC_ASSERT(offsetof(ZelVariable, value.str.text) == 16, "ZelVariable string text");
ZEL_STATIC_ASSERT(offsetof(ZelVariable, value.dcmp.i) == 16, "ZelVariable complex128 imaginary");
ZEL_STATIC_ASSERT(offsetof(ZelVariable, value.cmp.i) == 12, "ZelVariable complex64 imaginary");
ZEL_STATIC_ASSERT(sizeof(ZelHeapRecord) == 48, "ZelHeapRecord size");
ZEL_STATIC_ASSERT(offsetof(ZelHeapRecord, heapId) == 8, "ZelHeapRecord.heapId");
ZEL_STATIC_ASSERT(offsetof(ZelHeapRecord, variable) == 24, "ZelHeapRecord.variable");
ZEL_STATIC_ASSERT(sizeof(ZelBreakpointInfo) == 40, "ZelBreakpointInfo size");
ZEL_STATIC_ASSERT(offsetof(ZelBreakpointInfo, file) == 0, "bp.file");
ZEL_STATIC_ASSERT(offsetof(ZelBreakpointInfo, line) == 8, "bp.line");
ZEL_STATIC_ASSERT(offsetof(ZelBreakpointInfo, routine) == 16, "bp.routine");
ZEL_STATIC_ASSERT(offsetof(ZelBreakpointInfo, condition) == 24, "bp.condition");
ZEL_STATIC_ASSERT(offsetof(ZelBreakpointInfo, once) == 32, "bp.once");
ZEL_STATIC_ASSERT(offsetof(ZelBreakpointInfo, enabled) == 33, "bp.enabled");
ZEL_STATIC_ASSERT(offsetof(ZelBreakpointInfo, onRecompile) == 34, "bp.onRecompile");
ZEL_STATIC_ASSERT(offsetof(ZelBreakpointInfo, after) == 36, "bp.after");
ZEL_STATIC_ASSERT(sizeof(ZelVariableInfo) == 328, "ZelVariableInfo size");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, next) == 8, "vi.next");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, firstChild) == 16, "vi.firstChild");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, level) == 32, "vi.level");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, changes) == 36, "vi.changes");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, type) == 37, "vi.type");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, dimensionCount) == 38, "vi.dimensionCount");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, attributes) == 39, "vi.attributes");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, childCount) == 40, "vi.childCount");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, id) == 48, "vi.id");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, heapOrCommonName) == 56, "vi.heapOrCommonName");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, value) == 64, "vi.value");
ZEL_STATIC_ASSERT(offsetof(ZelVariableInfo, index) == 320, "vi.index");
ZEL_STATIC_ASSERT(sizeof(ZelFrameInfo) == 40, "ZelFrameInfo size");
ZEL_STATIC_ASSERT(offsetof(ZelFrameInfo, variables) == 0, "fi.variables");
ZEL_STATIC_ASSERT(offsetof(ZelFrameInfo, level) == 8, "fi.level");
ZEL_STATIC_ASSERT(offsetof(ZelFrameInfo, changes) == 12, "fi.changes");
ZEL_STATIC_ASSERT(offsetof(ZelFrameInfo, routine) == 16, "fi.routine");
ZEL_STATIC_ASSERT(offsetof(ZelFrameInfo, file) == 24, "fi.file");
ZEL_STATIC_ASSERT(offsetof(ZelFrameInfo, line) == 32, "fi.line");
ZEL_STATIC_ASSERT(offsetof(ZelFrameInfo, variableCount) == 36, "fi.variableCount");
ZEL_STATIC_ASSERT(offsetof(ZelInterpreterState, systemVariables) == 72, "is.systemVariables");
ZEL_STATIC_ASSERT(offsetof(ZelInterpreterState, systemVariableCount) == 108,
                  "is.systemVariableCount");
ZEL_STATIC_ASSERT(offsetof(ZelInterpreterState, stackChanged) == 160, "is.stackChanged");
ZEL_STATIC_ASSERT(offsetof(ZelInterpreterState, frameCount) == 164, "is.frameCount");
ZEL_STATIC_ASSERT(offsetof(ZelInterpreterState, frames) == 176, "is.frames");
ZEL_STATIC_ASSERT(sizeof(ZelInterpreterState) == 184, "ZelInterpreterState size");
ZEL_STATIC_ASSERT(sizeof(ZelCallArgument) == 16, "ZelCallArgument size");
ZEL_STATIC_ASSERT(offsetof(ZelCallArgument, value) == 8, "ZelCallArgument.value");
ZEL_STATIC_ASSERT(sizeof(ZelKeywordBlock) == 10, "ZelKeywordBlock size");
ZEL_STATIC_ASSERT(offsetof(ZelKeywordBlock, names) == 1, "ZelKeywordBlock.names");

#endif /* ZEL_TYPES_H */

// objects.cpp - engine objects: the classes LIST, HASH, ORDEREDHASH, PYTHON
// and the plain class (any other class name), object creation, class tests
// and method dispatch.  An object's instance data is a one-element structure
// in its heap record: LIST and HASH {COUNT}, PYTHON {PYID}, plain {NAME}.
//
// A PYTHON object holds one Python reference to the object whose address is
// in PYID (none for the main module, PYID -1); it is taken before the object
// is made and dropped, outside the table lock, when the object is freed.
#include "core_private.h"

#include <cstring>

namespace zelcore {
namespace {

// The instance-data definition of a class, made on first use.
ZelStructDefinition *instanceDefinition(ObjClass cls) {
    static ZelStructDefinition *defs[3] = {nullptr, nullptr, nullptr};
    int slot = cls == ObjClass::Python ? 1 : cls == ObjClass::Plain ? 2 : 0;
    if (!defs[slot]) {
        ZelVariable sample{};
        sample.type = slot == 0 ? ZEL_TYP_INT32 : slot == 1 ? ZEL_TYP_INT64 : ZEL_TYP_STRING;
        const char *name = slot == 0 ? "COUNT" : slot == 1 ? "PYID" : "NAME";
        defs[slot] = defineStructure({name}, {&sample});
    }
    return defs[slot];
}

ObjClass classOf(const std::string &name) {
    if (name == "LIST")
        return ObjClass::List;
    if (name == "HASH")
        return ObjClass::Hash;
    if (name == "ORDEREDHASH")
        return ObjClass::OrderedHash;
    if (name == "PYTHON")
        return ObjClass::Python;
    return ObjClass::Plain;
}

// What ZEL_ObjNew was asked for.
struct NewRequest {
    bool ok = false;
    std::string name;
    ObjClass cls = ObjClass::Plain;
    int64_t pyid = -1;
};

NewRequest readNewRequest(int argc, ZelVariable **argv) {
    NewRequest req;
    if (argc < 1 || !argv || !argv[0] || argv[0]->type != ZEL_TYP_STRING ||
        (argv[0]->flags & ZEL_V_ARRAY)) {
        setError("The class name must be a string.");
        return req;
    }
    req.name = upper(stringText(argv[0]->value.str));
    if (!validName(req.name.c_str())) {
        setError("Invalid class name: " + req.name);
        return req;
    }
    req.cls = classOf(req.name);
    if (req.cls == ObjClass::Python) {
        const ZelVariable *addr = argc >= 2 ? argv[1] : nullptr;
        if (!addr || (addr->flags & ZEL_V_ARRAY) || !isIntegerType(addr->type)) {
            setError("PYTHON objects need the wrapped object's address as an integer.");
            return req;
        }
        convertNumbers(addr->type, &addr->value, ZEL_TYP_INT64, &req.pyid, 1);
    }
    req.ok = true;
    return req;
}

// Makes the object of a checked request; an OBJECT_REFERENCE temporary
// holding its one reference.
ZelVariable *makeObject(const NewRequest &req) {
    HeapEntry *entry = heapCreate(HeapKind::Object);
    entry->cls = req.cls;
    entry->className = req.name;
    ZelVariable *data = newStructTemp(instanceDefinition(req.cls));
    if (data) {
        moveValue(&entry->rec.variable, data);
        destroyTemp(data);
    }
    char *elem = valueData(&entry->rec.variable);
    if (elem && req.cls == ObjClass::Python) {
        std::memcpy(elem, &req.pyid, sizeof req.pyid);
        entry->pyObject = req.pyid >= 0 ? reinterpret_cast<void *>(req.pyid) : nullptr;
    } else if (elem && req.cls == ObjClass::Plain) {
        setString(reinterpret_cast<ZelString *>(elem), req.name.data(), req.name.size());
    }
    ZelVariable *ref = newTemp();
    ref->type = ZEL_TYP_OBJECT_REFERENCE;
    ref->value.hvid = entry->rec.heapId;
    return ref;
}

// Keyword names of the arguments from a keyword block.
bool readKeywords(const ZelKeywordBlock *kw, int argc, std::vector<std::string> &names) {
    names.assign(argc > 0 ? argc : 0, std::string());
    if (!kw)
        return true;
    int positional = kw->positionalCount;
    if (positional > argc)
        return false;
    const char *p = kw->names;
    for (int k = positional; k < argc; ++k) {
        names[k] = upper(p);
        p += std::strlen(p) + 1;
    }
    return true;
}

// The object's entry when var is an OBJECT_REFERENCE scalar to one.
HeapEntry *objectOf(const ZelVariable *var) {
    if (!var || var->type != ZEL_TYP_OBJECT_REFERENCE || (var->flags & ZEL_V_ARRAY))
        return nullptr;
    HeapEntry *entry = heapFind(var->value.hvid);
    return entry && entry->kind == HeapKind::Object ? entry : nullptr;
}

}  // namespace

HeapEntry *listOf(const ZelVariable *var) {
    HeapEntry *entry = objectOf(var);
    return entry && entry->cls == ObjClass::List ? entry : nullptr;
}

void updateObjectCount(HeapEntry *entry) {
    int32_t count = static_cast<int32_t>(entry->cls == ObjClass::List ? entry->items.size()
                                                                      : entry->entries.size());
    if (char *elem = valueData(&entry->rec.variable))
        std::memcpy(elem, &count, sizeof count);
}

void releaseObject(HeapEntry *entry) {
    std::vector<ZelVariable *> items;
    items.swap(entry->items);
    for (ZelVariable *item : items)
        destroyTemp(item);
    std::vector<HashEntry> entries;
    entries.swap(entry->entries);
    entry->index.clear();
    for (HashEntry &e : entries) {
        destroyTemp(e.key);
        destroyTemp(e.value);
    }
    pythonQueueDecRef(entry->pyObject);
    entry->pyObject = nullptr;
}

const char *className(const HeapEntry *entry) {
    return entry->className.c_str();
}

}  // namespace zelcore

using namespace zelcore;

// New object of the class named by argv[0]; an OBJECT_REFERENCE temporary.
ZelVariable *ZEL_ObjNew(int argc, ZelVariable **argv, const void *kw) try {
    (void)kw;
    NewRequest req;
    {
        ApiGuard guard;
        req = readNewRequest(argc, argv);
    }
    if (!req.ok)
        return nullptr;
    const bool holdsPython = req.cls == ObjClass::Python && req.pyid >= 0;
    if (holdsPython)
        pythonIncRef(reinterpret_cast<void *>(req.pyid));  // before the object can be freed
    try {
        ApiGuard guard;
        return makeObject(req);
    } catch (...) {
        if (holdsPython)
            pythonQueueDecRef(reinterpret_cast<void *>(req.pyid));  // no object holds it
        throw;
    }
} catch (...) {
    return caughtFault<ZelVariable *>(nullptr);
}

// BYTE temporary: 1 when argv[0] is an object of class argv[1].
ZelVariable *ZEL_ObjIsA(int argc, ZelVariable **argv) try {
    ApiGuard guard;
    uint8_t answer = 0;
    HeapEntry *entry = argc >= 2 && argv ? objectOf(argv[0]) : nullptr;
    const ZelVariable *name = entry ? argv[1] : nullptr;
    if (name && name->type == ZEL_TYP_STRING && !(name->flags & ZEL_V_ARRAY)) {
        std::string wanted = upper(stringText(name->value.str));
        answer =
            wanted == entry->className || (wanted == "HASH" && entry->cls == ObjClass::OrderedHash);
    }
    ZelVariable *out = newTemp();
    out->type = ZEL_TYP_BYTE;
    out->flags |= ZEL_V_BOOLEAN;
    out->value.c = answer;
    return out;
} catch (...) {
    return caughtFault<ZelVariable *>(nullptr);
}

namespace {

// Runs method on object id under the table lock; 0, or -1 with the reason
// in *message.  The result is stored in *result on success.
int runMethod(const char *method, HVID id, ZelVariable **result, int argc, ZelVariable **argv,
              const ZelKeywordBlock *kw, std::string *message) {
    ApiGuard guard;
    MethodCall call;
    call.argc = argc;
    call.argv = argv;
    HeapEntry *entry = heapFind(id);
    std::string name = upper(method ? method : "");
    int done = METHOD_FAILED;
    if (!entry || entry->kind != HeapKind::Object) {
        *message = "heap id " + std::to_string(id) + " names no object";
    } else if (argc < 0 || (argc > 0 && !argv) || !readKeywords(kw, argc, call.keywords)) {
        *message = entry->className + "." + name + ": the argument list is malformed";
    } else {
        bool isHash = entry->cls == ObjClass::Hash || entry->cls == ObjClass::OrderedHash;
        try {
            done = entry->cls == ObjClass::List ? listMethod(entry, name, call)
                   : isHash                     ? hashMethod(entry, name, call)
                                                : METHOD_UNKNOWN;
        } catch (...) {
            if (call.result)
                destroyTemp(call.result);
            throw;
        }
        if (done == METHOD_UNKNOWN)
            *message = "class " + entry->className + " has no method " + name;
        else if (done == METHOD_FAILED)
            *message = entry->className + "." + name + ": " + call.error;
    }
    if (done == METHOD_OK && result)
        *result = call.result;
    else if (call.result)
        destroyTemp(call.result);
    if (done != METHOD_OK)
        setError(*message);
    return done == METHOD_OK ? 0 : -1;
}

}  // namespace

// Calls method of object id; 0, or -1 with a message on the output (written
// after the table lock is released), or -2 when memory ran out.
int ZEL_ObjCallMethodByString(const char *method, HVID id, ZelVariable **result, int argc,
                              ZelVariable **argv, const ZelKeywordBlock *kw) try {
    if (result)
        *result = nullptr;
    std::string message;
    int rc = runMethod(method, id, result, argc, argv, kw, &message);
    if (rc != 0) {
        const std::string line = ZEL_ERROR_PREFIX + message;
        emit(ZEL_TOUT_NEWLINE, line.c_str(), static_cast<int>(line.size()));
    }
    return rc;
} catch (const std::bad_alloc &) {
    return caughtFault(-2);
} catch (...) {
    return caughtFault(-1);
}

// Worker-thread queries: history, getVar and getPrefs.
//
// Threads.  The main thread reads what a query needs out of its request
// (readQuery: the id, the history limit, a copy of the getVar name) and
// queues it for the pool (handOffToWorker); it never waits for a worker.
// A getVar it answers itself when nothing is queued, the data lock is free
// at once and the description is quick to make (answerHereOrHandOff): on
// an idle machine the wake of a worker costs more than the whole answer.
// The workers of the pool take queries in the order they came, query the
// engine and write each reply whole under the output mutex; several run at
// once, so replies may come in another order than the requests.
// getVar looks its variable up and captures its description under the
// engine's data lock (KOV_AtomicLock), which the interpreter holds while it
// changes variables; so the name, type and description of one reply describe
// one value, and never one that is being freed.  The engine gives that lock
// up while a command waits (wait(), input), so queries answer then too.
// A getVar capture (hook pushed, help line written, hook popped, line copied
// out of helpSpew) runs under gCaptureMutex, so two captures never mix.
// The engine's history list lasts only until its next request, and its
// preference list until the next request or release; so one history worker
// at a time holds its list (gHistoryMutex) until its reply is out, and one
// preferences worker at a time from the request to the release
// (gPrefsMutex).  Each of these is taken before the output mutex, never
// while holding it, and the data lock is given back before the output mutex
// is taken.  The pool's mutex guards its queue and counts only; no query
// runs under it.  The pool counts the queries from hand-off to reply, so
// that the end of the process can wait for their replies.
// Memory.  Under the output mutex a reply allocates only through the
// message paths, which report failure and drop the reply whole; the blocks
// a reply needs besides are had before the mutex is taken.  Memory that
// runs out anywhere else in a query drops its half-built reply and unwinds
// every lock it holds (runQuery), so nothing throws out of a worker.
#include "workers.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <zel/zel_core.h>
#include <zel/zel_kov.h>

#include "checked_memory.h"
#include "json_output.h"
#include "server_state.h"
#include "utf8.h"
#include "validation.h"

char helpSpew[128];

namespace {

std::mutex gCaptureMutex;
std::mutex gHistoryMutex;
std::mutex gPrefsMutex;

// The engine's data lock for the life of the object; nothing is released
// when it could not be had (a session that is gone).
class EngineDataLock {
public:
    // wait false: only when the lock is free now.
    EngineDataLock(ClientId id, bool wait)
        : id_(id), held_(KOV_AtomicLock(id, wait ? 1 : 0) == 0) {}
    ~EngineDataLock() {
        if (held_)
            KOV_AtomicUnlock(id_);
    }
    bool held() const { return held_; }
    EngineDataLock(const EngineDataLock &) = delete;
    EngineDataLock &operator=(const EngineDataLock &) = delete;

private:
    ClientId id_;
    bool held_;
};

// The engine's preference list from the request to its release.
class PreferenceList {
public:
    explicit PreferenceList(ClientId id) : id_(id), list_(KOV_GetZELPreferences(id, &count_)) {}
    ~PreferenceList() { KOV_GetZELPreferencesFree(id_); }
    PreferenceList(const PreferenceList &) = delete;
    PreferenceList &operator=(const PreferenceList &) = delete;
    int count() const { return count_; }
    // Entry i, nullptr for none.
    const char *entry(int i) const { return list_ != nullptr ? list_[i] : nullptr; }

private:
    ClientId id_;
    int count_ = 0;
    char **list_;
};

// One block, had before the output mutex, into which the leading part of
// an engine line is copied (with its NUL) for escapeJson, part after part.
// Short parts need no heap.
class PartCopy {
public:
    explicit PartCopy(size_t longest)
        : block_(longest < sizeof local_ ? local_
                                         : static_cast<char *>(messageMalloc(longest + 1))) {}
    ~PartCopy() {
        if (block_ != local_)
            free(block_);
    }
    PartCopy(const PartCopy &) = delete;
    PartCopy &operator=(const PartCopy &) = delete;
    bool had() const { return block_ != nullptr; }
    // The first length bytes of text (length at most the longest).
    const char *of(const char *text, size_t length) {
        memcpy(block_, text, length);
        block_[length] = '\0';
        return block_;
    }

private:
    char local_[256];
    char *block_;
};

const char kOpenMarker[] = " <!-- ";
const char kCloseMarker[] = " -->";
constexpr size_t kOpenLength = sizeof kOpenMarker - 1;
constexpr size_t kCloseLength = sizeof kCloseMarker - 1;
// The shortest line that matches: one byte each of command, date and time,
// the two markers and the blank between date and time.
constexpr size_t kShortestEntry = 3 + kOpenLength + 1 + kCloseLength;

// "{", "jsonrpc" and the opening line of the result.
void writeReplyHead(const char *openResult) {
    jprintf(0, "{");
    jprintf(1, "\"jsonrpc\": \"2.0\",");
    jprintf(1, "\"result\": %s", openResult);
}

// The closing line of the result, "id" and "}".
void writeReplyTail(const char *closeResult, int32_t id) {
    jprintf(1, "%s", closeResult);
    jprintf(1, "\"id\": %d", id);
    jprintf(0, "}");
}

// N of history: a signed 32-bit integer "params" above 0, else every entry.
int32_t historyLimit(const rapidjson::Value *params) {
    if (params != nullptr && params->IsInt() && params->GetInt() > 0)
        return params->GetInt();
    return INT32_MAX;
}

// ZEL_HelpItem's flags: 0 for a scalar pointer or object whose heap target
// exists, else ZEL_HELP_HEAP_MISSING.
int helpFlags(const ZelVariable *var) {
    bool heapScalar = (var->flags & ZEL_V_ARRAY) == 0 &&
                      (var->type == ZEL_TYP_POINTER || var->type == ZEL_TYP_OBJECT_REFERENCE);
    if (heapScalar && ZEL_HeapVarHashFind(var->value.hvid) != nullptr)
        return 0;
    return ZEL_HELP_HEAP_MISSING;
}

// Whether the engine takes long to describe the variable: a text scalar
// that it copies whole, beyond kBriefTextLength.
bool describedSlowly(const ZelVariable *var) {
    return (var->flags & ZEL_V_ARRAY) == 0 && var->type == ZEL_TYP_STRING &&
           static_cast<uint32_t>(var->value.str.length) > kBriefTextLength;
}

// The variable's one-line description through the output hook, copied into
// line (128 bytes).  One capture at a time.
void captureHelpLine(ZelVariable *var, char *line) {
    void *data = (var->flags & ZEL_V_ARRAY) != 0 ? static_cast<void *>(var->value.arr->data)
                                                 : static_cast<void *>(&var->value);
    std::lock_guard<std::mutex> guard(gCaptureMutex);
    ZEL_ToutPush(interceptHelpSpew);
    ZEL_HelpItem(helpFlags(var), nullptr, var, data, 0, 1);
    ZEL_Tout(2, nullptr, 0);
    ZEL_ToutPop();
    memcpy(line, helpSpew, sizeof helpSpew);
}

// Appends the decimal digits of value.
template <typename Integer>
void appendNumber(Integer value) {
    char digits[16];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    jappend(digits, static_cast<size_t>(end.ptr - digits));
}

// The reply of getVar, the lines writeReplyHead, jprintf and writeReplyTail
// would write, appended in pieces: it is written on the main thread, for
// which a line formatted at a time costs more than the rest of the answer.
void writeVariableReply(const char *name, unsigned type, const char *line, int32_t id) {
    static const char kHead[] = "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": {\n    \"name\": \"";
    static const char kType[] = "\",\n    \"type\": ";
    static const char kValue[] = ",\n    \"value\": \"";
    static const char kId[] = "\"\n  },\n  \"id\": ";
    jlock();
    jappend(kHead, sizeof kHead - 1);
    jappendEscaped(name);
    jappend(kType, sizeof kType - 1);
    appendNumber(type);
    jappend(kValue, sizeof kValue - 1);
    jappendEscaped(line);
    jappend(kId, sizeof kId - 1);
    appendNumber(id);
    jappend("\n}\n", 3);
    junlock();
}

// Runs the query's handler; its return (kQueryBusy: not answered).  Memory
// that runs out on the way drops the reply being gathered and releases the
// output mutex; the unwinding has given back every other lock the query
// held.
int runQuery(const QueryTask &task) {
    try {
        return task.handler(task.clientId, task);
    } catch (const std::bad_alloc &) {
        jabandonMessage();
    }
    return 0;
}

}  // namespace

// A detached thread running fn(arg); *started false when none could start.
pthread_t threadCreate(ThreadEntry fn, void *arg, bool *started) {
    pthread_t thread{};
    pthread_attr_t attr;
    *started = false;
    if (pthread_attr_init(&attr) != 0)
        return thread;
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0)
        *started = pthread_create(&thread, &attr, fn, arg) == 0;
    pthread_attr_destroy(&attr);
    return thread;
}

WorkerPool &queryWorkers() {
    // Never destroyed: its workers run until the process ends.
    static WorkerPool *pool = new WorkerPool();
    return *pool;
}

bool WorkerPool::startWorker() {
    bool started = false;
    starter_(workerMain, this, &started);
    if (started) {
        ++started_;
        anyStarted_.store(true, std::memory_order_release);
    }
    return started;
}

void WorkerPool::startFirst() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (started_ == 0)
        startWorker();
}

bool WorkerPool::submit(const QueryTask &task) {
    try {
        Entry entry{task, task.name != nullptr ? task.name : ""};
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // One more worker when the idle ones do not cover the queue.
            if (idle_ <= static_cast<int>(queue_.size()) && started_ < kSize)
                startWorker();
            queue_.push_back(std::move(entry));
            ++unanswered_;
        }
        queued_.notify_one();
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void WorkerPool::answerWaiting() {
    if (anyStarted_.load(std::memory_order_acquire))
        return;
    std::unique_lock<std::mutex> guard(mutex_);
    if (started_ > 0 || queue_.empty())
        return;
    if (startWorker()) {
        guard.unlock();
        queued_.notify_one();
        return;
    }
    // The entry stays at the front while it is answered (no worker runs to
    // take it, and entries queued meanwhile go behind it without moving
    // it), so one that would wait keeps its place without a new block.
    while (!queue_.empty()) {
        QueryTask task = queue_.front().task();
        task.noWait = true;
        guard.unlock();
        const bool answered = runQuery(task) != kQueryBusy;
        guard.lock();
        if (!answered)
            return;
        queue_.pop_front();
        answeredOne();
    }
}

bool WorkerPool::waitUntilAnswered(int limitMs) {
    answerWaiting();
    std::unique_lock<std::mutex> guard(mutex_);
    return answered_.wait_for(guard, std::chrono::milliseconds(limitMs > 0 ? limitMs : 0),
                              [this] { return unanswered_ == 0; });
}

int WorkerPool::workers() {
    std::lock_guard<std::mutex> guard(mutex_);
    return started_;
}

bool WorkerPool::noneWaiting() {
    std::lock_guard<std::mutex> guard(mutex_);
    return queue_.empty();
}

void WorkerPool::answeredOne() {
    if (--unanswered_ == 0)
        answered_.notify_all();
}

void *WorkerPool::workerMain(void *pool) {
    static_cast<WorkerPool *>(pool)->serve();
    return nullptr;
}

// A worker: one query after another, for ever.
void WorkerPool::serve() {
    std::unique_lock<std::mutex> guard(mutex_);
    for (;;) {
        ++idle_;
        queued_.wait(guard, [this] { return !queue_.empty(); });
        --idle_;
        Entry entry = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        runQuery(entry.task());
        guard.lock();
        answeredOne();
    }
}

QueryTask readQuery(QueryHandler handler, ClientId id, const RequestDocument &request,
                    char *nameBuffer) {
    QueryTask task{};
    task.handler = handler;
    task.clientId = id;
    task.requestId = memberInt(request, "id");
    const rapidjson::Value *params = findMember(request, "params");
    task.historyLimit = historyLimit(params);
    if (params != nullptr && params->IsString()) {
        utf8CopyCut(nameBuffer, params->GetString(), kQueryNameSize);
        task.name = nameBuffer;
    } else {
        formIdText(request, task.idText);
    }
    return task;
}

int handOffToWorker(QueryHandler handler, ClientId id, const RequestDocument &request,
                    WorkerPool &pool) {
    char name[kQueryNameSize];
    const QueryTask task = readQuery(handler, id, request, name);
    if (!pool.submit(task))
        runQuery(task);
    return 0;
}

int answerHereOrHandOff(QueryHandler handler, ClientId id, const RequestDocument &request,
                        WorkerPool &pool) {
    char name[kQueryNameSize];
    QueryTask task = readQuery(handler, id, request, name);
    // Only with no query waiting: one answered here must not pass those
    // still queued ahead of it.
    if (pool.noneWaiting()) {
        task.noWait = task.briefOnly = true;
        if (runQuery(task) != kQueryBusy)
            return 0;
        task.noWait = task.briefOnly = false;
    }
    if (!pool.submit(task))
        runQuery(task);
    return 0;
}

bool waitForAnsweringWorkers(int limitMs) {
    return queryWorkers().waitUntilAnswered(limitMs);
}

// Keeps the text of a call with a positive length; any other call empties.
void interceptHelpSpew(int, char *text, int length) {
    if (length > 0)
        utf8CopyCut(helpSpew, text, sizeof helpSpew);
    else
        helpSpew[0] = '\0';
}

bool findHistoryParts(const char *line, HistoryParts &parts) {
    parts = HistoryParts();
    size_t n = strlen(line);
    if (strpbrk(line, "\r\n") != nullptr || n < kShortestEntry ||
        strcmp(line + n - kCloseLength, kCloseMarker) != 0)
        return false;
    // The time is the text after the last blank that leaves it one byte or
    // more; the command runs to the last opening marker before that blank,
    // leaving the date one byte or more and the command too.
    const size_t timeEnd = n - kCloseLength;
    const size_t firstBlank = 1 + kOpenLength + 1;  // after command, marker, date
    size_t blank = timeEnd - 2;
    while (blank >= firstBlank && line[blank] != ' ')
        --blank;
    if (blank < firstBlank)
        return false;
    for (size_t k = blank - kOpenLength - 1; k >= 1; --k) {
        if (strncmp(line + k, kOpenMarker, kOpenLength) == 0) {
            parts.commandLength = k;
            parts.dateStart = k + kOpenLength;
            parts.dateLength = blank - parts.dateStart;
            parts.timeStart = blank + 1;
            parts.timeLength = timeEnd - parts.timeStart;
            return true;
        }
    }
    return false;
}

bool splitHistoryLine(const char *line, std::string &command, std::string &date,
                      std::string &time) {
    HistoryParts parts;
    const bool found = findHistoryParts(line, parts);
    command.assign(line, parts.commandLength);
    date.assign(line + parts.dateStart, parts.dateLength);
    time.assign(line + parts.timeStart, parts.timeLength);
    return found;
}

// The last N history lines, split into command (escaped), date and time.
int getRecallHistory(ClientId id, const QueryTask &query) {
    const int32_t limit = query.historyLimit;
    std::lock_guard<std::mutex> guard(gHistoryMutex);
    int count = 0;
    char **list = KOV_GetRecallHistory(id, &count);
    int first = count > limit ? count - limit : 0;
    size_t longest = 0;
    for (int i = first; i < count && list != nullptr; ++i)
        longest = std::max(longest, list[i] != nullptr ? strlen(list[i]) : 0);
    PartCopy command(longest);
    if (!command.had())
        return 0;  // the reply could not be had whole
    jlock();
    writeReplyHead("[");
    for (int i = first; i < count && list != nullptr; ++i) {
        const char *line = list[i] != nullptr ? list[i] : "";
        HistoryParts parts;
        findHistoryParts(line, parts);
        jprintf(2, "{");
        jprintf(3, "\"command\": \"%s\",", escapeJson(command.of(line, parts.commandLength)));
        jprintf(3, "\"date\": \"%.*s\",", static_cast<int>(parts.dateLength),
                line + parts.dateStart);
        jprintf(3, "\"time\": \"%.*s\"", static_cast<int>(parts.timeLength),
                line + parts.timeStart);
        jprintf(2, "}%s", i < count - 1 ? "," : "");
    }
    writeReplyTail("],", query.requestId);
    junlock();
    return 0;
}

// A variable's name, type code and one-line description.  "params" must be
// a string; any other request gets the -32602 reply.
int getVariable(ClientId id, const QueryTask &query) {
    const char *name = query.name;
    if (name == nullptr) {
        reportInvalidParams(query.idText, "The \"params\" of getVar must be a string.");
        return 0;
    }
    char line[sizeof helpSpew] = "";
    unsigned type = 0;
    {
        EngineDataLock lock(id, !query.noWait);
        // an engine that has ended holds no lock: its session is gone
        if (query.noWait && !lock.held() &&
            (query.briefOnly || (zel_state.load() & ZEL_STATE_ENDED_MASK) == 0))
            return kQueryBusy;
        ZelVariable *var = KOV_GetVar(id, name);
        if (query.briefOnly && var != nullptr && describedSlowly(var))
            return kQueryBusy;
        if (var != nullptr) {
            type = var->type;
            captureHelpLine(var, line);
        }
    }
    writeVariableReply(name, type, line, query.requestId);
    return 0;
}

// The preference entries "NAME value", split at the first blank.  An entry
// without a blank is a name with an empty value.
int getPrefs(ClientId id, const QueryTask &query) {
    std::lock_guard<std::mutex> guard(gPrefsMutex);
    const PreferenceList list(id);
    int last = list.count() - 1;
    size_t longest = 0;
    for (int i = 0; i <= last; ++i)
        longest = std::max(longest, list.entry(i) != nullptr ? strlen(list.entry(i)) : 0);
    while (last >= 0 && (list.entry(last) == nullptr || list.entry(last)[0] == '\0'))
        --last;
    PartCopy name(longest);
    if (!name.had())
        return 0;  // the reply could not be had whole
    jlock();
    writeReplyHead("[");
    for (int i = 0; i <= last; ++i) {
        const char *entry = list.entry(i);
        if (entry == nullptr || entry[0] == '\0')
            continue;
        const char *blank = strchr(entry, ' ');
        const size_t nameLength =
            blank != nullptr ? static_cast<size_t>(blank - entry) : strlen(entry);
        jprintf(2, "{");
        jprintf(3, "\"name\": \"%s\",", escapeJson(name.of(entry, nameLength)));
        jprintf(3, "\"value\": \"%s\"", escapeJson(blank != nullptr ? blank + 1 : ""));
        jprintf(2, "}%s", i < last ? "," : "");
    }
    writeReplyTail("],", query.requestId);
    junlock();
    return 0;
}

// The worker-thread queries (history, getVar, getPrefs) and the pool of
// workers that answers them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <string>
#include <zel/zel_types.h>

#include "json_members.h"

struct QueryTask;
typedef int (*QueryHandler)(ClientId id, const QueryTask &query);

// What a query needs of its request, read out on the main thread so that
// the request document can go as soon as the message is handled.
struct QueryTask {
    QueryHandler handler;
    ClientId clientId;
    int32_t requestId;     // "id", 0 when absent
    char idText[32];       // "id" as an error reply writes it; only when
                           // "params" is not a string (getVar's error)
    int32_t historyLimit;  // history: how many entries (INT32_MAX: all)
    const char *name;      // getVar: "params" cut to 1023 bytes; nullptr
                           // when "params" is not a string
    bool noWait;           // getVar: answer only if the data lock is free
    bool briefOnly;        // getVar: and only if the answer takes little time
};

// A handler's return when the query was not answered: noWait was set and
// the engine's data lock was held, or briefOnly was set and the answer
// would take long.
constexpr int kQueryBusy = 1;

// The longest text value that getVar describes on the thread that read the
// request: the engine copies the whole text to describe it.
constexpr size_t kBriefTextLength = 4096;

// The size of the buffer that receives a getVar name.
constexpr size_t kQueryNameSize = 1024;

// Reads what the query needs; a getVar name goes into nameBuffer
// (kQueryNameSize bytes), which task.name then points at.
QueryTask readQuery(QueryHandler handler, ClientId id, const RequestDocument &request,
                    char *nameBuffer);

extern char helpSpew[128];

typedef void *(*ThreadEntry)(void *);
typedef pthread_t (*ThreadStarter)(ThreadEntry, void *, bool *);
// Starts a detached thread running fn(arg); *started tells whether it runs.
pthread_t threadCreate(ThreadEntry fn, void *arg, bool *started);

// A fixed set of worker threads that take queries from one queue in the
// order they came.  Workers start when queries need them, up to kSize, and
// run for the life of the process; the server starts the first before it
// serves any message.  When none at all could start, queries wait in the
// queue: each later message, and each step of the end's wait, tries again
// to start one, else answers on the calling thread those queries that need
// not wait for the engine (so the main thread never blocks on one).
class WorkerPool {
public:
    // Four workers: getVars take turns on the engine's data lock, history
    // on the engine's history list and getPrefs on its preference list, so
    // at most three queries make progress at once and more workers would
    // only wait on those locks; the fourth takes the next query up while
    // another still writes its reply.  Queries beyond the workers wait in
    // the queue, which costs an entry, not a thread.
    static constexpr int kSize = 4;

    explicit WorkerPool(ThreadStarter starter = threadCreate) : starter_(starter) {}
    WorkerPool(const WorkerPool &) = delete;
    WorkerPool &operator=(const WorkerPool &) = delete;

    // Starts the first worker when none runs yet.
    void startFirst();
    // Queues a copy of the task (its name included) for a worker and
    // returns at once (without a worker, see answerWaiting); false, with
    // nothing queued, when the entry cannot be had: the caller then answers
    // the query itself.
    bool submit(const QueryTask &task);
    // With queries queued and no worker: tries to start one, else answers
    // them here in their order up to the first that would wait for the
    // engine's data lock.
    void answerWaiting();
    // Waits up to limitMs until every queued query has been answered; false
    // when some are still queued or being answered.
    bool waitUntilAnswered(int limitMs);
    // Workers started so far.
    int workers();
    // No query waits for a worker (some may be being answered).
    bool noneWaiting();

private:
    struct Entry {
        QueryTask queued;
        std::string name;
        // The queued task with its name read from this entry's own copy.
        QueryTask task() const {
            QueryTask view = queued;
            if (view.name != nullptr)
                view.name = name.c_str();
            return view;
        }
    };

    // One more worker (mutex_ held); false when none could start.
    bool startWorker();
    static void *workerMain(void *pool);
    void serve();
    // One entry fewer is unanswered (mutex_ held); wakes the end's wait at 0.
    void answeredOne();

    ThreadStarter starter_;
    std::mutex mutex_;
    std::condition_variable queued_;    // an entry came, for idle workers
    std::condition_variable answered_;  // unanswered_ dropped to 0
    std::deque<Entry> queue_;
    int started_ = 0;
    // started_ is above 0: workers never end, so once it is set, answerWaiting
    // has nothing to do and takes no lock after each message.
    std::atomic<bool> anyStarted_{false};
    int idle_ = 0;        // workers waiting for an entry
    int unanswered_ = 0;  // entries queued or being answered
};

// The pool that answers the server's queries.
WorkerPool &queryWorkers();

// Reads the query out of the request and hands it to the pool, or, when the
// pool takes none, answers it here on the calling thread.  Returns 0.
int handOffToWorker(QueryHandler handler, ClientId id, const RequestDocument &request,
                    WorkerPool &pool = queryWorkers());

// The same for getVar, which is answered here at once when no query waits
// for a worker, the engine's data lock is free and the variable is quickly
// described: waking a worker costs more than that answer.  Otherwise it is
// handed off as above.  Returns 0.
int answerHereOrHandOff(QueryHandler handler, ClientId id, const RequestDocument &request,
                        WorkerPool &pool = queryWorkers());

// Waits up to limitMs for every query handed to the workers to have its
// reply written; false when some are still answering.
bool waitForAnsweringWorkers(int limitMs);

int getRecallHistory(ClientId id, const QueryTask &query);
int getVariable(ClientId id, const QueryTask &query);
int getPrefs(ClientId id, const QueryTask &query);

// The ToutHook of getVar: keeps the last line of positive length.
void interceptHelpSpew(int flags, char *text, int length);

// Where the parts of a history line lie: the command at its start, the
// date and the time further on.
struct HistoryParts {
    size_t commandLength = 0;
    size_t dateStart = 0;
    size_t dateLength = 0;
    size_t timeStart = 0;
    size_t timeLength = 0;
};
// Finds the parts as splitHistoryLine splits them, without copying; false,
// with three empty parts, when the line does not match.
bool findHistoryParts(const char *line, HistoryParts &parts);

// Splits "command <!-- date time -->" as the history pattern
// "(.+) <!-- (.+) (.+) -->" matches it (greedy, whole line, no CR or LF);
// false, with three empty texts, when it does not match.
bool splitHistoryLine(const char *line, std::string &command, std::string &date, std::string &time);

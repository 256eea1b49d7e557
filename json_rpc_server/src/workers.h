// The worker-thread queries (history, getVar, getPrefs) and their hand-off.
#pragma once

#include <pthread.h>
#include <string>
#include <zel/zel_types.h>

#include "json_members.h"

typedef int (*QueryHandler)(ClientId id, const RequestDocument &request);

struct WorkerTask {
    QueryHandler handler;
    ClientId clientId;
    const RequestDocument *request;
};

// One-shot handshake: the worker signals once it has read the request.
struct Monitor {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    int signaled;
    int initialized;
};

extern Monitor gMonitor;
extern char helpSpew[128];

int monitorInit(Monitor *m);
int monitorDestroy(Monitor *m);
int monitorWait(Monitor *m);
int monitorSignal(Monitor *m);

typedef void *(*ThreadEntry)(void *);
// Starts a detached thread running fn(arg); *started tells whether it runs.
pthread_t threadCreate(ThreadEntry fn, void *arg, bool *started);
void *workerThreadMain(void *task);

// Starts a detached worker for the query and returns once the worker has
// read the request.  When no thread can be started the query runs here, on
// the calling thread, so the caller never waits for a signal that no worker
// sends.  starter is replaceable for tests.  Returns 0.
int handOffToWorker(QueryHandler handler, ClientId id, const RequestDocument &request,
                    pthread_t (*starter)(ThreadEntry, void *, bool *) = threadCreate);

// Waits up to limitMs for every worker to have written its reply; false
// when some are still answering.
bool waitForAnsweringWorkers(int limitMs);

int getRecallHistory(ClientId id, const RequestDocument &request);
int getVariable(ClientId id, const RequestDocument &request);
int getPrefs(ClientId id, const RequestDocument &request);

// The ToutHook of getVar: keeps the last line of positive length.
void interceptHelpSpew(int flags, char *text, int length);

// Splits "command <!-- date time -->" as the history pattern
// "(.+) <!-- (.+) (.+) -->" matches it (greedy, whole line, no CR or LF);
// false, with three empty texts, when it does not match.
bool splitHistoryLine(const char *line, std::string &command, std::string &date, std::string &time);

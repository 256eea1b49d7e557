// kov_host.h - what the engine-process host (zel_host) needs of
// libzel_kov beyond the client interface.
#ifndef KOV_HOST_H
#define KOV_HOST_H

#include <zel/zel_types.h>

#ifdef __cplusplus
extern "C" {
#endif

// Marks the process as hosted by session id: KOV_GetClientID returns it
// (until that session stops).
ZEL_EXPORT void zelk_SetHostClient(ClientId id);
// Runs fn(arg) on the session's engine thread, after the jobs queued
// before it, and returns once it has run; -1 when it cannot run.
ZEL_EXPORT int zelk_RunOnEngineThread(ClientId id, void (*fn)(void *), void *arg);

#ifdef __cplusplus
}
#endif

#endif

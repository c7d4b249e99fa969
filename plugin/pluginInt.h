/*
 * Internal declarations shared by the plug-in's modules: the session record
 * and its list, the NAS descriptor and the log functions.
 */
#ifndef ZANDONFS_PLUGININT_H
#define ZANDONFS_PLUGININT_H

#include <pthread.h>
#include <sys/time.h>

#include "mount.h"
#include "nfs_prot.h"
#include "vixDiskLibNasPlugin.h"

#define ZANDO_EXPORT __attribute__((visibility("default")))

#define ZANDO_SESSION_MAGIC 0x1A5B6C7E9F193832LL

/*
 * Further clients of a session's NFS program.  The RPC library keeps calls on
 * one client apart by holding it for a whole round trip, so host threads
 * sharing a session would queue behind each other; a call that finds the
 * session's client busy takes one of these instead (made on first need).
 */
enum { ZANDO_EXTRA_CLIENTS = 7 };

struct zandoNasClientSlot {
   int state;    /* ZandoNasSlotState, changed only atomically */
   CLIENT *clnt; /* written by the call that took the slot empty */
};

/* One session per datastore; its address is the session ID the host holds. */
struct zandoNasPluginSession {
   uint64 magic;
   CLIENT *clnt;
   char *remoteIP;
   char *remoteMountPoint;
   char *localMountPoint;
   int localMPLen;
   struct timeval timeout;
   fhandle rootFH;
   zandoNasPluginSession *next;
   zandoNasPluginSession *prev;
   zandoNasClientSlot mainClient; /* state of `clnt` */
   zandoNasClientSlot extraClients[ZANDO_EXTRA_CLIENTS];
};

/*
 * A session ID that does not lead to a live record is a programming error of
 * the host: stop the process with the platform's assertion report.  Kept
 * active in every build type, whatever NDEBUG says.  The record under test is
 * always named `session`, so the report quotes the same expression everywhere.
 */
extern "C" void __assert_fail(const char *assertion, const char *file, unsigned int line, const char *function) noexcept
   __attribute__((noreturn));

#define ZANDO_ASSERT_MAGIC(session)                                                                                    \
   ((session) != nullptr && (session)->magic == ZANDO_SESSION_MAGIC                                                    \
       ? (void)0                                                                                                       \
       : __assert_fail("session->magic == 0x1A5B6C7E9F193832LL", __FILE__, __LINE__, __func__))

extern "C" {

extern zandoNasPluginSession *gSessionHead;
extern pthread_mutex_t gSessionListLock;

extern VixDiskLibNasPlugin ZandoNasPlugin ZANDO_EXPORT;

VixError ZandoNas_PluginInit(VixDiskLibGenericLogFunc *log, VixDiskLibGenericLogFunc *warn,
                             VixDiskLibGenericLogFunc *panic) ZANDO_EXPORT;
void ZandoNas_PluginDone(void) ZANDO_EXPORT;

void Log(const char *fmt, ...) ZANDO_EXPORT __attribute__((format(printf, 1, 2)));
void Warning(const char *fmt, ...) ZANDO_EXPORT __attribute__((format(printf, 1, 2)));
void Panic(const char *fmt, ...) ZANDO_EXPORT __attribute__((format(printf, 1, 2)));

}  // extern "C"

void ZandoNasInsertSession(zandoNasPluginSession *session);
void ZandoNasRemoveSession(zandoNasPluginSession *session);
void ZandoNasFreeSession(zandoNasPluginSession *session);

/* Status translation: RPC status first, then a MOUNT status, then the NFS status. */
/* Statuses are integers: a peer may send a number outside the enumerations. */
VixError ZandoNasMakeVixError(int rpcError, int nfsStatus, int mountError);
VixError ZandoNasRpcToVixError(int rpcError);
VixError ZandoNasNfsToVixError(int nfsStatus);

/* The session timeout from the host's parameters, and back to whole milliseconds. */
struct timeval ZandoNasSessionTimeout(const VixDiskLibNasPluginSessionParams *sessionParams);
uint64 ZandoNasTimeoutMS(const struct timeval &timeout);

/* A host file name without the session's local mount point and its separator; null when not on it. */
const char *ZandoNasExportRelativePath(const zandoNasPluginSession *session, const char *fileName);

/* The progress check before each chunk and once at the end; FALSE when the host cancels. */
Bool ZandoNasUpdateProgress(const VixDiskLibNasPluginCommonParams *pCommon, uint64 offset, uint64 *lastReportedOffset);

VixError ZandoNasLookupFH(zandoNasPluginSession *session, const char *pathName, Bool create,
                          VixDiskLibNasPluginCloneFileFlags createFlags, nfs_fh *fh, fattr *attributes);
VixError ZandoNasCloneFile(zandoNasPluginSession *srcSession, zandoNasPluginSession *dstSession,
                           const VixDiskLibNasPluginCloneFileParams *cloneParams);
VixError ZandoNasReserveSpace(zandoNasPluginSession *session, const VixDiskLibNasPluginResvSpaceParams *resSpaceParams);
VixError ZandoNasGetXStats(zandoNasPluginSession *session, const VixDiskLibNasPluginStatXParams *params);

#endif

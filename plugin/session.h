/*
 * Sessions: the record behind a session ID, the list of live sessions, and
 * establishment.
 */
#ifndef ZANDONFS_SESSION_H
#define ZANDONFS_SESSION_H

#include <pthread.h>
#include <stdlib.h>
#include <sys/time.h>

#include <memory>

#include "mount.h"
#include "nfs_prot.h"
#include "remote.h"
#include "vixDiskLibNasPlugin.h"

#define ZANDO_SESSION_MAGIC 0x1A5B6C7E9F193832LL

/* One session per datastore; its address is the session ID the host holds. */
struct zandoNasPluginSession {
   /* Holds nothing yet; the magic already marks it live. */
   zandoNasPluginSession();
   /* Destroys the client, frees the strings and clears the magic. */
   ~zandoNasPluginSession();
   zandoNasPluginSession(const zandoNasPluginSession &) = delete;
   zandoNasPluginSession &operator=(const zandoNasPluginSession &) = delete;

   /*
    * From the C heap, null when memory runs out: nothing throws, and the host
    * loads no C++ runtime library for us.
    */
   static void *operator new(size_t size) noexcept { return calloc(1, size); }
   static void operator delete(void *mem) noexcept { free(mem); }

   uint64 magic;
   zando::ClientPtr clnt;
   zando::CString remoteIP;
   zando::CString remoteMountPoint;
   zando::CString localMountPoint;
   int localMPLen = 0;
   struct timeval timeout = {0, 0};
   fhandle rootFH = {};
   zandoNasPluginSession *next = nullptr;
   zandoNasPluginSession *prev = nullptr;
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

/* The live sessions, newest first; read by the last Done's report. */
extern zandoNasPluginSession *gSessionHead;
extern pthread_mutex_t gSessionListLock;

void ZandoNasInsertSession(zandoNasPluginSession *session);
void ZandoNasRemoveSession(zandoNasPluginSession *session);

/*
 * A record from the C heap, the allocation establishment makes (null when
 * memory runs out, which the host is told as VIX_E_OUT_OF_MEMORY).
 */
zandoNasPluginSession *ZandoNasNewSession();
/* Stops the process unless `session` is live; else unlists and releases it. */
void ZandoNasFreeSession(zandoNasPluginSession *session);

/* The session timeout from the host's parameters, and back to whole milliseconds. */
struct timeval ZandoNasSessionTimeout(const VixDiskLibNasPluginSessionParams *sessionParams);
uint64 ZandoNasTimeoutMS(const struct timeval &timeout);

namespace zando {

struct SessionReleaser {
   void operator()(zandoNasPluginSession *session) const { ZandoNasFreeSession(session); }
};
using SessionPtr = std::unique_ptr<zandoNasPluginSession, SessionReleaser>;

/*
 * Establishes a session on the datastore `dataStore` describes (the host's
 * StartSession and a clone's temporary source session); on success
 * `*session` is live and listed.
 */
VixError OpenSession(const VixDiskLibNasPluginDataStoreParams &dataStore,
                     const VixDiskLibNasPluginSessionParams *sessionParams, zandoNasPluginSession **session);

/* Whether the appliance behind a live session still offloads, and `primitiveID` is one of ours. */
VixError QuerySupport(zandoNasPluginSession *session, int primitiveID);

}  // namespace zando

#endif

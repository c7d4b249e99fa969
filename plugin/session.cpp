/*
 * Sessions: the record and its list, the session timeout, establishment and
 * the support query.
 *
 * No lock is held across a remote call.  A session's client is a handle onto
 * the transport its appliance's sessions share (transport.h): the host's
 * threads call through it at once, none waiting behind another.
 */
#include "session.h"

#include <malloc.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "log_text.h"
#include "paths.h"
#include "plugin_exports.h"
#include "status.h"
#include "transport.h"

zandoNasPluginSession *gSessionHead = nullptr;
pthread_mutex_t gSessionListLock = PTHREAD_MUTEX_INITIALIZER;

namespace {

const struct timeval exDefaultTimeout = {10, 0};

const rpcprog_t kNfsProgram = 100003;
const rpcvers_t kNfsVersion = 2;
const rpcprog_t kMountProgram = 100005;
const rpcvers_t kMountVersion = 1;

namespace transport = zando::transport;

using zando::ClientPtr;
using zando::RemoteReply;
using zando::SessionPtr;

/*
 * Records (and what comes with each: clients, credentials, names) live on the
 * host's heap between the host's own allocations, so once many have ended the
 * allocator holds their pages without returning them: an allocation made while
 * they were live pins the top of the heap.  When the live records have fallen
 * to half of a peak of at least kGiveBackPeak, the free pages go back to the
 * system.  Halving bounds the trims to a few per peak (log2 of it), whatever
 * the order the host ends sessions in, and each runs with no lock of ours held.
 */
constexpr uint32_t kGiveBackPeak = 256;
std::atomic<uint32_t> gLiveRecords{0};
std::atomic<uint32_t> gPeakRecords{0};  // the most live at once since the last give-back

void
CountNewRecord()
{
   const uint32_t live = gLiveRecords.fetch_add(1) + 1;
   uint32_t peak = gPeakRecords.load();
   while (live > peak && !gPeakRecords.compare_exchange_weak(peak, live)) {
   }
}

void
CountEndedRecord()
{
   const uint32_t live = gLiveRecords.fetch_sub(1) - 1;
   uint32_t peak = gPeakRecords.load();
   // One thread gives back for this peak; from then on the peak counts from what is still live.
   if (peak >= kGiveBackPeak && live <= peak / 2 && gPeakRecords.compare_exchange_strong(peak, live)) {
      (void)malloc_trim(0);
   }
}

}  // namespace

/* ---------------------------------------------------------------------------
 * The record and the session list.
 */

zandoNasPluginSession::zandoNasPluginSession() : magic(ZANDO_SESSION_MAGIC) {}

zandoNasPluginSession::~zandoNasPluginSession()
{
   clnt.reset();
   // A stale ID handed back later then fails the magic test instead of reading freed fields.  The
   // store is volatile: a plain one in a destructor is dead to the compiler and removed.
   *static_cast<volatile uint64 *>(&magic) = 0;
}

void
ZandoNasInsertSession(zandoNasPluginSession *session)
{
   pthread_mutex_lock(&gSessionListLock);
   session->next = gSessionHead;
   session->prev = nullptr;
   if (gSessionHead != nullptr) {
      gSessionHead->prev = session;
   }
   gSessionHead = session;
   pthread_mutex_unlock(&gSessionListLock);
}

void
ZandoNasRemoveSession(zandoNasPluginSession *session)
{
   pthread_mutex_lock(&gSessionListLock);
   if (session->prev != nullptr) {
      session->prev->next = session->next;
   }
   if (session->next != nullptr) {
      session->next->prev = session->prev;
   }
   if (gSessionHead == session) {
      gSessionHead = session->next;
   }
   session->next = nullptr;
   session->prev = nullptr;
   pthread_mutex_unlock(&gSessionListLock);
}

zandoNasPluginSession *
ZandoNasNewSession()
{
   zandoNasPluginSession *session = new zandoNasPluginSession();
   if (session != nullptr) {
      CountNewRecord();
   }
   return session;
}

void
ZandoNasFreeSession(zandoNasPluginSession *session)
{
   ZANDO_ASSERT_MAGIC(session);
   ZandoNasRemoveSession(session);
   delete session;
   CountEndedRecord();
}

/* ---------------------------------------------------------------------------
 * The session timeout.
 */

struct timeval
ZandoNasSessionTimeout(const VixDiskLibNasPluginSessionParams *sessionParams)
{
   if (sessionParams == nullptr) {
      return exDefaultTimeout;
   }
   struct timeval tv;
   tv.tv_sec = static_cast<decltype(tv.tv_sec)>(sessionParams->timeoutMS / 1000);
   tv.tv_usec = static_cast<decltype(tv.tv_usec)>((sessionParams->timeoutMS % 1000) * 1000);
   return tv;
}

uint64
ZandoNasTimeoutMS(const struct timeval &timeout)
{
   // In 64 bits: exact for every timeout, where 32-bit arithmetic would overflow past 2^31 ms.
   return static_cast<uint64>(timeout.tv_sec) * 1000 + static_cast<uint64>(timeout.tv_usec) / 1000;
}

/* ---------------------------------------------------------------------------
 * Establishment and the support query.
 */

namespace {

/* The record with its copies of the datastore strings; null when memory runs out. */
SessionPtr
NewSessionRecord(const VixDiskLibNasPluginDataStoreParams &dataStore,
                 const VixDiskLibNasPluginSessionParams *sessionParams)
{
   SessionPtr session(ZandoNasNewSession());
   if (!session) {
      return nullptr;
   }
   session->timeout = ZandoNasSessionTimeout(sessionParams);
   session->remoteIP.reset(strdup(dataStore.remoteIP));
   session->remoteMountPoint.reset(strdup(dataStore.remoteMountPoint));
   session->localMountPoint.reset(strdup(dataStore.localMountPoint));
   if (!session->remoteIP || !session->remoteMountPoint || !session->localMountPoint) {
      return nullptr;
   }
   session->localMPLen = static_cast<int>(strlen(session->localMountPoint.get()));
   return session;
}

/* The offload extension's probe; a refusal is logged and told as VIX_E_NOT_SUPPORTED. */
VixError
ProbeOffload(CLIENT *clnt)
{
   if (nfsproc_zandosupport_2(nullptr, nullptr, clnt) != RPC_SUCCESS) {
      Log("ZandolinNasPlugin: Remote machine does not support hardware offload\n");
      return VIX_E_NOT_SUPPORTED;
   }
   return VIX_OK;
}

/* Steps of establishment that talk to the NFS program: client, credentials, ping, probe. */
VixError
ConnectNfsClient(zandoNasPluginSession *session)
{
   const char *remoteIP = session->remoteIP.get();
   session->clnt.reset(transport::CreateClient(remoteIP, kNfsProgram, kNfsVersion, session->timeout));
   CLIENT *clnt = session->clnt.get();
   if (clnt == nullptr) {
      transport::ErrorText why;
      Log("ZandolinNasPlugin: could not create RPC client for the remote host %s %s\n", remoteIP,
          transport::FormatCreateError("error:", why.text, sizeof why.text));
      return VIX_E_FAIL;
   }
   if (!zando::AttachUnixAuth(clnt)) {
      Log("ZandolinNasPlugin: Coul not set Auth flavor to Unix \n");
      return VIX_E_FAIL;
   }
   xdrproc_t voidCoder = zando::VoidCoder();
   enum clnt_stat st = clnt_call(clnt, NFSPROC_NULL, voidCoder, nullptr, voidCoder, nullptr, session->timeout);
   if (st != RPC_SUCCESS) {
      transport::ErrorText why;
      Log("ZandolinNasPlugin: could not connect to the remote host %s; \n"
          "   prog %d version %d proc %d; status %d %s\n",
          remoteIP, static_cast<int>(kNfsProgram), static_cast<int>(kNfsVersion), NFSPROC_NULL, static_cast<int>(st),
          transport::FormatCallError(clnt, " ", why.text, sizeof why.text));
      return VIX_E_HOST_CONNECTION_LOST;
   }
   return ProbeOffload(clnt);
}

/* Learns the export's root handle through a MOUNT client that lives only for this call. */
VixError
MountExport(zandoNasPluginSession *session)
{
   const char *remoteIP = session->remoteIP.get();
   ClientPtr mountClnt(transport::CreateClient(remoteIP, kMountProgram, kMountVersion, session->timeout));
   if (!mountClnt) {
      transport::ErrorText why;
      Log("ZandolinNasPlugin: could not create RPC mount client for the remote host %s %s\n", remoteIP,
          transport::FormatCreateError("error:", why.text, sizeof why.text));
      return VIX_E_FAIL;
   }
   if (!zando::AttachUnixAuth(mountClnt.get())) {
      Log("ZandolinNasPlugin: Coul not set Auth flavor to Unix \n");
      return VIX_E_FAIL;
   }
   RemoteReply<fhstatus> reply(mountClnt.get(), xdr_fhstatus);
   dirpath path = session->remoteMountPoint.get();
   enum clnt_stat st = mountproc_mnt_1(&path, &reply.value, mountClnt.get());
   if (st == RPC_SUCCESS && reply.value.fhs_status == 0) {
      memcpy(session->rootFH, reply.value.fhstatus_u.fhs_fhandle, sizeof session->rootFH);
      Log("ZandolinNasPlugin: mounted %s on host %s \n", path, remoteIP);
      return VIX_OK;
   }
   int mountError = static_cast<int>(reply.value.fhs_status);
   Log("ZandolinNasPlugin: could not mount %s on host %s; status: (RPC=%d NFS=%d).\n", path, remoteIP,
       static_cast<int>(st), mountError);
   return ZandoNasMakeVixError(st, NFS_OK, mountError);
}

bool
IsKnownPrimitive(int primitiveID)
{
   return primitiveID == VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE || primitiveID == VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE ||
          primitiveID == VIXDISKLIB_NASPLUGIN_PRIM_STATX;
}

}  // namespace

namespace zando {

VixError
OpenSession(const VixDiskLibNasPluginDataStoreParams &dataStore, const VixDiskLibNasPluginSessionParams *sessionParams,
            zandoNasPluginSession **session)
{
   *session = nullptr;
   Log("ZandolinNasPlugin: session request for %s %s %s %s %d \n", Shown(dataStore.remoteIP),
       Shown(dataStore.remoteMountPoint), Shown(dataStore.localMountPoint), Shown(dataStore.fsType),
       static_cast<int>(dataStore.fsVersion));
   if (!IsServedFsType(dataStore.fsType) || dataStore.remoteIP == nullptr || dataStore.remoteMountPoint == nullptr) {
      Log("ZandolinNasPlugin: reject non-NFS params \n");
      return VIX_E_NOT_SUPPORTED;
   }
   // Every file name of the datastore is matched against the local mount point.
   if (dataStore.localMountPoint == nullptr) {
      return VIX_E_INVALID_ARG;
   }
   SessionPtr fresh = NewSessionRecord(dataStore, sessionParams);
   if (!fresh) {
      return VIX_E_OUT_OF_MEMORY;
   }
   VixError err = FixRemoteMountPath(fresh.get());
   if (err != VIX_OK) {
      Log("ZandolinNasPlugin: Failed to fix remote mount path, error=0x%x\n", static_cast<unsigned>(err));
   }
   if (err == VIX_OK) {
      err = ConnectNfsClient(fresh.get());
   }
   if (err == VIX_OK) {
      err = MountExport(fresh.get());
   }
   if (err != VIX_OK) {
      return err;
   }
   // Established: an outage (an appliance that restarts) no longer ends a call before its own timeout.
   transport::RideOutOutages(fresh->clnt.get());
   *session = fresh.release();
   ZandoNasInsertSession(*session);
   return VIX_OK;
}

VixError
QuerySupport(zandoNasPluginSession *session, int primitiveID)
{
   Log("ZandolinNasPlugin: Checking support status\n");
   VixError err = ProbeOffload(session->clnt.get());
   if (err != VIX_OK) {
      return err;
   }
   return IsKnownPrimitive(primitiveID) ? VIX_OK : VIX_E_NOT_SUPPORTED;
}

}  // namespace zando

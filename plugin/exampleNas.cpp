/*
 * Sessions and offload primitives: the session list, session establishment,
 * the support query, the dispatch of primitives, path resolution on the
 * appliance, progress, file clone, space reservation and statistics.
 *
 * Every remote reply is cleared before its call and released after it on
 * every path (RemoteReply).  No lock is held across a remote call.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "offload.h"
#include "pluginInt.h"
#include "raw_int.h"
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

/* Flag bits the plug-in knows; any other bit the host sets is ignored. */
const uint32 kKnownCloneFlags = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID |
                                VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY | VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED |
                                VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES |
                                VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN;

using zando::RawInt;

/* ---------------------------------------------------------------------------
 * Ownership of remote resources.
 */

void
DestroyClient(CLIENT *clnt)
{
   if (clnt == nullptr) {
      return;
   }
   if (clnt->cl_auth != nullptr) {
      auth_destroy(clnt->cl_auth);
      clnt->cl_auth = nullptr;
   }
   clnt_destroy(clnt);
}

struct ClientDeleter {
   void operator()(CLIENT *clnt) const { DestroyClient(clnt); }
};
using ClientPtr = std::unique_ptr<CLIENT, ClientDeleter>;

/* A decoded reply: zeroed before the call, released with its coder afterwards. */
template <typename T>
class RemoteReply {
public:
   RemoteReply(CLIENT *clnt, bool_t (*coder)(XDR *, T *)) : clnt_(clnt), coder_(reinterpret_cast<xdrproc_t>(coder))
   {
      memset(&value, 0, sizeof value);
   }
   ~RemoteReply() { clnt_freeres(clnt_, coder_, reinterpret_cast<caddr_t>(&value)); }
   RemoteReply(const RemoteReply &) = delete;
   RemoteReply &operator=(const RemoteReply &) = delete;

   T value;

private:
   CLIENT *clnt_;
   xdrproc_t coder_;
};

struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

/* Replaces the credentials a client was created with by the process's Unix ones. */
bool
AttachUnixAuth(CLIENT *clnt)
{
   if (clnt->cl_auth != nullptr) {
      auth_destroy(clnt->cl_auth);
   }
   clnt->cl_auth = authunix_create_default();
   return clnt->cl_auth != nullptr;
}

xdrproc_t
VoidCoder()
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

const char *
Shown(const char *s)
{
   return s != nullptr ? s : "(null)";
}

const char *
TrueFalse(bool b)
{
   return b ? "TRUE" : "FALSE";
}

zandoNasPluginSession *
SessionOf(VixDiskLibNasPluginSessionID sessionID)
{
   // NOLINTNEXTLINE(performance-no-int-to-ptr): the host's session ID is the record's address
   return reinterpret_cast<zandoNasPluginSession *>(static_cast<uintptr_t>(sessionID));
}

VixDiskLibNasPluginSessionID
IdOf(zandoNasPluginSession *session)
{
   return static_cast<VixDiskLibNasPluginSessionID>(reinterpret_cast<uintptr_t>(session));
}

/* One more client of the appliance the session's client reached, with Unix credentials; null when it cannot. */
CLIENT *
NewNfsClient(CLIENT *sessionClnt)
{
   CLIENT *clnt = transport::CloneClient(sessionClnt);
   if (clnt != nullptr && !AttachUnixAuth(clnt)) {
      DestroyClient(clnt);
      clnt = nullptr;
   }
   return clnt;
}

enum ZandoNasSlotState { kSlotEmpty = 0, kSlotBusy = 1, kSlotReady = 2 };

bool
TakeSlot(zandoNasClientSlot &slot, int from)
{
   int expected = from;
   return __atomic_compare_exchange_n(&slot.state, &expected, kSlotBusy, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

/*
 * The client one operation uses for its calls: the session's own when it is
 * free, else an extra one, else (all busy) the session's own, shared.
 */
class SessionClient {
public:
   explicit SessionClient(zandoNasPluginSession *session) : clnt_(session->clnt)
   {
      if (TakeSlot(session->mainClient, kSlotReady)) {
         slot_ = &session->mainClient;
         return;
      }
      for (zandoNasClientSlot &slot : session->extraClients) {
         if (TakeSlot(slot, kSlotReady)) {
            Hold(slot);
            return;
         }
      }
      for (zandoNasClientSlot &slot : session->extraClients) {
         if (TakeSlot(slot, kSlotEmpty)) {
            slot.clnt = NewNfsClient(session->clnt);
            if (slot.clnt != nullptr) {
               Hold(slot);
               return;
            }
            // Making one costs no round trip (no lookup, no rpcbind query), so a later call may try again.
            __atomic_store_n(&slot.state, kSlotEmpty, __ATOMIC_RELEASE);
            return;
         }
      }
   }
   ~SessionClient()
   {
      if (slot_ != nullptr) {
         __atomic_store_n(&slot_->state, kSlotReady, __ATOMIC_RELEASE);
      }
   }
   SessionClient(const SessionClient &) = delete;
   SessionClient &operator=(const SessionClient &) = delete;

   CLIENT *get() const { return clnt_; }

private:
   void Hold(zandoNasClientSlot &slot)
   {
      slot_ = &slot;
      clnt_ = slot.clnt;
   }

   zandoNasClientSlot *slot_ = nullptr;
   CLIENT *clnt_;
};

}  // namespace

/* ---------------------------------------------------------------------------
 * Session list.
 */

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

void
ZandoNasFreeSession(zandoNasPluginSession *session)
{
   ZANDO_ASSERT_MAGIC(session);
   ZandoNasRemoveSession(session);
   DestroyClient(session->clnt);
   for (zandoNasClientSlot &slot : session->extraClients) {
      DestroyClient(slot.clnt);
   }
   free(session->remoteIP);
   free(session->remoteMountPoint);
   free(session->localMountPoint);
   // A stale ID handed back later then fails the magic test instead of reading freed fields.  The
   // store is volatile: a plain one before free is dead to the compiler and removed.
   *static_cast<volatile uint64 *>(&session->magic) = 0;
   free(session);
}

/* ---------------------------------------------------------------------------
 * Status translation.
 */

VixError
ZandoNasRpcToVixError(int rpcError)
{
   switch (rpcError) {
   case RPC_VERSMISMATCH:
   case RPC_PROGUNAVAIL:
   case RPC_PROGVERSMISMATCH:
   case RPC_PROCUNAVAIL:
   case RPC_CANTDECODEARGS:
   case RPC_SYSTEMERROR:
   case RPC_NOBROADCAST:
      return VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT;
   case RPC_AUTHERROR:
      return VIX_E_AUTHENTICATION_FAIL;
   case RPC_UNKNOWNHOST:
   case RPC_UNKNOWNADDR:
      return VIX_E_HOST_NOT_CONNECTED;
   case RPC_UNKNOWNPROTO:
      return VIX_E_NOT_SUPPORTED;
   default:
      return VIX_E_FAIL;
   }
}

VixError
ZandoNasNfsToVixError(int nfsStatus)
{
   switch (nfsStatus) {
   case NFS_OK:
      return VIX_OK;
   case NFSERR_PERM:
   case NFSERR_ACCES:
      return VIX_E_FILE_ACCESS_ERROR;
   case NFSERR_NOENT:
   case NFSERR_NODEV:
      return VIX_E_FILE_NOT_FOUND;
   case NFSERR_EXIST:
      return VIX_E_FILE_ALREADY_EXISTS;
   case NFSERR_ISDIR:
      return VIX_E_INCORRECT_FILE_TYPE;
   case NFSERR_FBIG:
      return VIX_E_FILE_TOO_BIG;
   case NFSERR_NOSPC:
      return VIX_E_DISK_FULL;
   case NFSERR_ROFS:
      return VIX_E_FILE_READ_ONLY;
   case NFSERR_NAMETOOLONG:
      return VIX_E_FILE_NAME_INVALID;
   default:
      // IO, NXIO, NOTDIR, NOTEMPTY, DQUOT, STALE, WFLUSH and every unknown value.
      return VIX_E_FILE_ERROR;
   }
}

VixError
ZandoNasMakeVixError(int rpcError, int nfsStatus, int mountError)
{
   if (rpcError != RPC_SUCCESS) {
      return ZandoNasRpcToVixError(rpcError);
   }
   if (mountError != 0) {
      return VIX_E_OBJECT_NOT_FOUND;
   }
   return ZandoNasNfsToVixError(nfsStatus);
}

/* ---------------------------------------------------------------------------
 * Pure rules.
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

const char *
ZandoNasExportRelativePath(const zandoNasPluginSession *session, const char *fileName)
{
   if (fileName == nullptr) {
      return nullptr;
   }
   size_t len = static_cast<size_t>(session->localMPLen);
   if (strncmp(fileName, session->localMountPoint, len) != 0) {
      return nullptr;
   }
   if (len == 0) {
      return fileName[0] != '\0' ? fileName + 1 : fileName;
   }
   if (fileName[len] == '\0') {
      return fileName + len;
   }
   if (fileName[len] == '/') {
      return fileName + len + 1;
   }
   // A mount point given with its trailing separator already ends at one.
   if (session->localMountPoint[len - 1] == '/') {
      return fileName + len;
   }
   // "/mnt/ds10/f" is not on the datastore mounted at "/mnt/ds1".
   return nullptr;
}

Bool
ZandoNasUpdateProgress(const VixDiskLibNasPluginCommonParams *pCommon, uint64 offset, uint64 *lastReportedOffset)
{
   VixDiskLibNasPluginProgressRecord *record = pCommon->progressRecord;
   // Without a record or a callback there is no one to report to, nor to cancel.
   if (record == nullptr || record->callback == nullptr || record->updateBytes == 0) {
      return TRUE;
   }
   uint64 delta = offset - *lastReportedOffset;
   if (delta < record->updateBytes) {
      return TRUE;
   }
   record->progressBytes = delta;
   Bool goOn = record->callback(record);
   *lastReportedOffset = offset;
   return goOn;
}

namespace {

/* ---------------------------------------------------------------------------
 * Session establishment.
 */

VixError
FixRemoteMountPath(zandoNasPluginSession *session)
{
   if (session->remoteMountPoint == nullptr) {
      return VIX_E_INVALID_ARG;
   }
   if (session->remoteMountPoint[0] == '/') {
      return VIX_OK;
   }
   size_t n = strlen(session->remoteMountPoint);
   char *fixed = static_cast<char *>(calloc(n + 2, 1));
   if (fixed == nullptr) {
      return VIX_E_OUT_OF_MEMORY;
   }
   int written = snprintf(fixed, n + 2, "/%s", session->remoteMountPoint);
   if (written < 0 || static_cast<size_t>(written) != n + 1) {
      free(fixed);
      return VIX_E_FAIL;
   }
   free(session->remoteMountPoint);
   session->remoteMountPoint = fixed;
   return VIX_OK;
}

bool
IsServedFsType(const char *fsType)
{
   return fsType != nullptr && (strcmp(fsType, "NFS") == 0 || strcmp(fsType, "NFS41") == 0);
}

/* The record with its copies of the datastore strings; null when memory runs out. */
zandoNasPluginSession *
NewSessionRecord(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                 const VixDiskLibNasPluginSessionParams *sessionParams)
{
   auto *session = static_cast<zandoNasPluginSession *>(calloc(1, sizeof(zandoNasPluginSession)));
   if (session == nullptr) {
      return nullptr;
   }
   session->magic = ZANDO_SESSION_MAGIC;
   session->timeout = ZandoNasSessionTimeout(sessionParams);
   session->remoteIP = strdup(nasConfigData->remoteIP);
   session->remoteMountPoint = strdup(nasConfigData->remoteMountPoint);
   session->localMountPoint = strdup(nasConfigData->localMountPoint);
   if (session->remoteIP == nullptr || session->remoteMountPoint == nullptr || session->localMountPoint == nullptr) {
      ZandoNasFreeSession(session);
      return nullptr;
   }
   session->localMPLen = static_cast<int>(strlen(session->localMountPoint));
   return session;
}

/* Steps of establishment that talk to the NFS program: client, credentials, ping, probe. */
VixError
ConnectNfsClient(zandoNasPluginSession *session)
{
   session->clnt = transport::CreateClient(session->remoteIP, kNfsProgram, kNfsVersion, session->timeout);
   if (session->clnt == nullptr) {
      transport::ErrorText why;
      Log("ZandolinNasPlugin: could not create RPC client for the remote host %s %s\n", session->remoteIP,
          transport::FormatCreateError("error:", why.text, sizeof why.text));
      return VIX_E_FAIL;
   }
   if (!AttachUnixAuth(session->clnt)) {
      Log("ZandolinNasPlugin: Coul not set Auth flavor to Unix \n");
      return VIX_E_FAIL;
   }
   enum clnt_stat st =
      clnt_call(session->clnt, NFSPROC_NULL, VoidCoder(), nullptr, VoidCoder(), nullptr, session->timeout);
   if (st != RPC_SUCCESS) {
      transport::ErrorText why;
      Log("ZandolinNasPlugin: could not connect to the remote host %s; \n"
          "   prog %d version %d proc %d; status %d %s\n",
          session->remoteIP, static_cast<int>(kNfsProgram), static_cast<int>(kNfsVersion), NFSPROC_NULL,
          static_cast<int>(st), transport::FormatCallError(session->clnt, " ", why.text, sizeof why.text));
      return VIX_E_HOST_CONNECTION_LOST;
   }
   if (nfsproc_zandosupport_2(nullptr, nullptr, session->clnt) != RPC_SUCCESS) {
      Log("ZandolinNasPlugin: Remote machine does not support hardware offload\n");
      return VIX_E_NOT_SUPPORTED;
   }
   return VIX_OK;
}

/* Learns the export's root handle through a MOUNT client that lives only for this call. */
VixError
MountExport(zandoNasPluginSession *session)
{
   ClientPtr mountClnt(transport::CreateClient(session->remoteIP, kMountProgram, kMountVersion, session->timeout));
   if (!mountClnt) {
      transport::ErrorText why;
      Log("ZandolinNasPlugin: could not create RPC mount client for the remote host %s %s\n", session->remoteIP,
          transport::FormatCreateError("error:", why.text, sizeof why.text));
      return VIX_E_FAIL;
   }
   if (!AttachUnixAuth(mountClnt.get())) {
      Log("ZandolinNasPlugin: Coul not set Auth flavor to Unix \n");
      return VIX_E_FAIL;
   }
   RemoteReply<fhstatus> reply(mountClnt.get(), xdr_fhstatus);
   dirpath path = session->remoteMountPoint;
   enum clnt_stat st = mountproc_mnt_1(&path, &reply.value, mountClnt.get());
   if (st == RPC_SUCCESS && reply.value.fhs_status == 0) {
      memcpy(session->rootFH, reply.value.fhstatus_u.fhs_fhandle, sizeof session->rootFH);
      Log("ZandolinNasPlugin: mounted %s on host %s \n", session->remoteMountPoint, session->remoteIP);
      return VIX_OK;
   }
   int mountError = static_cast<int>(reply.value.fhs_status);
   Log("ZandolinNasPlugin: could not mount %s on host %s; status: (RPC=%d NFS=%d).\n", session->remoteMountPoint,
       session->remoteIP, static_cast<int>(st), mountError);
   return ZandoNasMakeVixError(st, NFS_OK, mountError);
}

VixError
ZandoNas_StartSession(const VixDiskLibNasPluginDataStoreParams *nasConfigData,
                      const VixDiskLibNasPluginSessionParams *sessionParams, VixDiskLibNasPluginSessionID *sessionID)
{
   if (sessionID != nullptr) {
      *sessionID = 0;
   }
   if (nasConfigData == nullptr || sessionID == nullptr) {
      return VIX_E_INVALID_ARG;
   }
   Log("ZandolinNasPlugin: session request for %s %s %s %s %d \n", Shown(nasConfigData->remoteIP),
       Shown(nasConfigData->remoteMountPoint), Shown(nasConfigData->localMountPoint), Shown(nasConfigData->fsType),
       static_cast<int>(nasConfigData->fsVersion));
   *sessionID = 0;
   if (!IsServedFsType(nasConfigData->fsType) || nasConfigData->remoteIP == nullptr ||
       nasConfigData->remoteMountPoint == nullptr) {
      Log("ZandolinNasPlugin: reject non-NFS params \n");
      return VIX_E_NOT_SUPPORTED;
   }
   // Every file name of the datastore is matched against the local mount point.
   if (nasConfigData->localMountPoint == nullptr) {
      return VIX_E_INVALID_ARG;
   }
   zandoNasPluginSession *session = NewSessionRecord(nasConfigData, sessionParams);
   if (session == nullptr) {
      return VIX_E_OUT_OF_MEMORY;
   }
   VixError err = FixRemoteMountPath(session);
   if (err != VIX_OK) {
      Log("ZandolinNasPlugin: Failed to fix remote mount path, error=0x%x\n", static_cast<unsigned>(err));
   }
   if (err == VIX_OK) {
      err = ConnectNfsClient(session);
   }
   if (err == VIX_OK) {
      err = MountExport(session);
   }
   if (err != VIX_OK) {
      ZandoNasFreeSession(session);
      return err;
   }
   session->mainClient.state = kSlotReady;
   *sessionID = IdOf(session);
   ZandoNasInsertSession(session);
   return VIX_OK;
}

VixError
ZandoNas_EndSession(VixDiskLibNasPluginSessionID sessionID)
{
   if (sessionID == 0) {
      return VIX_E_INVALID_ARG;
   }
   ZandoNasFreeSession(SessionOf(sessionID));
   return VIX_OK;
}

}  // namespace

/* ---------------------------------------------------------------------------
 * Path resolution.
 */

namespace {

/* Outcome of one remote call: the untranslated statuses and their translation. */
struct CallOutcome {
   int ret = -1;
   int nfsStatus = -1;
   VixError status = VIX_OK;

   void Set(enum clnt_stat st, const nfsstat &nfs)
   {
      ret = static_cast<int>(st);
      nfsStatus = RawInt(nfs);
      status = ZandoNasMakeVixError(ret, nfsStatus, 0);
   }
};

/* One extended lookup of `name` in `dir`; on success the handle and attributes are copied out. */
CallOutcome
ExtendedLookup(CLIENT *clnt, const nfs_fh &dir, char *name, nfs_fh *fh, fattr *attr)
{
   RemoteReply<diropres> reply(clnt, xdr_diropres);
   diropargs args;
   args.dir = dir;
   args.name = name;
   CallOutcome outcome;
   // The reply is read only once the call has returned (argument order is unspecified).
   enum clnt_stat st = nfsproc_xlookup_2(&args, &reply.value, clnt);
   outcome.Set(st, reply.value.status);
   if (outcome.status == VIX_OK) {
      *fh = reply.value.diropres_u.diropres.file;
      *attr = reply.value.diropres_u.diropres.attributes;
   }
   return outcome;
}

CallOutcome
CreateFile(CLIENT *clnt, const nfs_fh &dir, char *name, const fattr *attributes, const fattr &dirAttr)
{
   RemoteReply<diropres> reply(clnt, xdr_diropres);
   createargs args;
   memset(&args, 0, sizeof args);
   args.where.dir = dir;
   args.where.name = name;
   args.attributes.mode = attributes != nullptr ? attributes->mode : 0666;
   args.attributes.uid = attributes != nullptr ? attributes->uid : dirAttr.uid;
   args.attributes.gid = attributes != nullptr ? attributes->gid : dirAttr.gid;
   args.attributes.size = 0;
   args.attributes.atime = {0xFFFFFFFFu, 0xFFFFFFFFu};
   args.attributes.mtime = {0xFFFFFFFFu, 0xFFFFFFFFu};
   CallOutcome outcome;
   // The reply is read only once the call has returned (argument order is unspecified).
   enum clnt_stat st = nfsproc_create_2(&args, &reply.value, clnt);
   outcome.Set(st, reply.value.status);
   return outcome;
}

nfs_fh
RootHandle(const zandoNasPluginSession *session)
{
   nfs_fh fh;
   memcpy(fh.data, session->rootFH, sizeof fh.data);
   return fh;
}

}  // namespace

VixError
ZandoNasLookupFH(zandoNasPluginSession *session, const char *pathName, Bool create,
                 VixDiskLibNasPluginCloneFileFlags createFlags, nfs_fh *fh, fattr *attributes)
{
   const bool guarded = (createFlags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED) != 0;
   const bool dryRun = (createFlags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN) != 0;
   CString copy(strdup(pathName));
   if (!copy) {
      return VIX_E_OUT_OF_MEMORY;
   }
   SessionClient client(session);
   nfs_fh parentFH = RootHandle(session);
   // Before the first successful lookup there are no attributes: zeros stand for them.
   fattr attr;
   memset(&attr, 0, sizeof attr);
   CallOutcome outcome;

   char *save = nullptr;
   char *component = strtok_r(copy.get(), "/", &save);
   for (; component != nullptr; component = strtok_r(nullptr, "/", &save)) {
      outcome = ExtendedLookup(client.get(), parentFH, component, &parentFH, &attr);
      Log("ZandolinNasPlugin: remote mount point:%s\n", session->remoteMountPoint);
      Log("ZandolinNasPlugin: file size:%llu\n", static_cast<unsigned long long>(offload::Size48(attr)));
      if (outcome.status != VIX_OK) {
         break;
      }
   }

   if (create && outcome.status == VIX_OK && guarded) {
      Log("ZandolinNasPlugin: The file '%s' already exists but the GUARDED flag is set.\n", pathName);
      outcome.status = VIX_E_FILE_ALREADY_EXISTS;
   } else if (create && outcome.status == VIX_E_FILE_NOT_FOUND && strtok_r(nullptr, "/", &save) == nullptr) {
      // The missing component is the last one; parentFH is the directory to hold it.
      if (dryRun) {
         outcome.status = VIX_OK;
      } else {
         outcome = CreateFile(client.get(), parentFH, component, attributes, attr);
         if (outcome.status != VIX_OK) {
            Log("ZandolinNasPlugin: Failed to create for %s. Error (RPC=%d NFS=%d). \n", component, outcome.ret,
                outcome.nfsStatus);
         } else {
            outcome = ExtendedLookup(client.get(), parentFH, component, &parentFH, &attr);
         }
      }
   }

   if (outcome.status != VIX_OK) {
      Log("ZandolinNasPlugin: Failed to lookup FD for %s (create=%s, guarded=%s). Error %d (RPC=%d NFS=%d). \n",
          pathName, TrueFalse(create), TrueFalse(guarded), static_cast<int>(outcome.status), outcome.ret,
          outcome.nfsStatus);
      return outcome.status;
   }
   if (fh != nullptr) {
      *fh = parentFH;
   }
   if (attributes != nullptr) {
      *attributes = attr;
   }
   return VIX_OK;
}

/* ---------------------------------------------------------------------------
 * Primitives.
 */

namespace {

using offload::kChunkSize;
using offload::RequestBlock;

/* One zero-fill, copy or clone request through `clnt`; the attributes of the reply are not read. */
CallOutcome
SendOffloadRequest(enum clnt_stat (*call)(writeargs *, attrstat *, CLIENT *), CLIENT *clnt, const nfs_fh &file,
                   uint64 offset, RequestBlock &block)
{
   RemoteReply<attrstat> reply(clnt, xdr_attrstat);
   writeargs args = offload::RequestArgs(file, offset, block);
   CallOutcome outcome;
   // The reply is read only once the call has returned (argument order is unspecified).
   enum clnt_stat st = call(&args, &reply.value, clnt);
   outcome.Set(st, reply.value.status);
   return outcome;
}

uint64
ChunkLength(uint64 size, uint64 offset)
{
   return size - offset < kChunkSize ? size - offset : kChunkSize;
}

/*
 * The chunked operations' frame: a progress check before each 128 MiB chunk
 * (a negative answer cancels), the chunk itself, and a final check whose
 * answer is ignored.  `sendChunk(offset, len)` returns the chunk's code and
 * logs its own failure.
 */
template <typename SendChunk>
VixError
RunChunks(const VixDiskLibNasPluginCommonParams *common, uint64 size, SendChunk sendChunk)
{
   uint64 lastReportedOffset = 0;
   for (uint64 offset = 0; offset < size;) {
      if (!ZandoNasUpdateProgress(common, offset, &lastReportedOffset)) {
         Log("ZandolinNasPlugin: Operation cancelled by caller offset=%lld size=%lld. \n",
             static_cast<long long>(offset), static_cast<long long>(size));
         return VIX_E_CANCELLED;
      }
      uint64 len = ChunkLength(size, offset);
      VixError err = sendChunk(offset, len);
      if (err != VIX_OK) {
         return err;
      }
      offset += len;
   }
   ZandoNasUpdateProgress(common, size, &lastReportedOffset);
   return VIX_OK;
}

/* A test hook's failure: its DEBUG line, then its code. */
VixError
DebugFailure(VixError code)
{
   const unsigned number = static_cast<unsigned>(code);
   switch (code) {
   case VIX_E_OBJECT_IS_BUSY:
      Log("ZandolinNasPlugin: DEBUG: Failing with error VIX_E_OBJECT_IS_BUSY (0x%x).\n", number);
      break;
   case VIX_E_SNAPSHOT_HIERARCHY_TOODEEP:
      Log("ZandolinNasPlugin: DEBUG: Failing with error VIX_E_SNAPSHOT_HIERARCHY_TOODEEP (0x%x).\n", number);
      break;
   case VIX_E_SNAPSHOT_MAXSNAPSHOTS:
      Log("ZandolinNasPlugin: DEBUG: Failing with error VIX_E_SNAPSHOT_MAXSNAPSHOTS (0x%x).\n", number);
      break;
   default:
      Log("ZandolinNasPlugin: DEBUG: Failing with error VIX_E_DISK_FULL (0x%x).\n", number);
      break;
   }
   return code;
}

VixError
LazyClone(zandoNasPluginSession *dstSession, const VixDiskLibNasPluginCloneFileParams *cloneParams, const char *dstPath,
          const nfs_fh &dstFH, const char *srcRemotePath, uint64 size)
{
   Log("ZandolinNasPlugin: DEBUG: Start Lazy Clone procedure\n");
   if (strstr(dstPath, "errorHierarchyTooDeep") != nullptr) {
      return DebugFailure(VIX_E_SNAPSHOT_HIERARCHY_TOODEEP);
   }
   if (strstr(dstPath, "errorTooManySnaps") != nullptr) {
      return DebugFailure(VIX_E_SNAPSHOT_MAXSNAPSHOTS);
   }
   RequestBlock block;
   block.SetSourcePath(srcRemotePath);
   SessionClient client(dstSession);
   CallOutcome outcome = SendOffloadRequest(nfsproc_zandoclone_2, client.get(), dstFH, 0, block);
   if (outcome.status != VIX_OK) {
      Log("ZandolinNasPlugin: Failed clone to %s. Error (RPC=%d NFS=%d). \n", cloneParams->dstFileName, outcome.ret,
          outcome.nfsStatus);
      return outcome.status;
   }
   uint64 lastReportedOffset = 0;
   ZandoNasUpdateProgress(&cloneParams->common, size, &lastReportedOffset);
   return VIX_OK;
}

VixError
ChunkedCopy(zandoNasPluginSession *dstSession, const VixDiskLibNasPluginCloneFileParams *cloneParams,
            const nfs_fh &dstFH, const char *srcRemotePath, uint64 size)
{
   const int flags = RawInt(cloneParams->cloneFlags);
   const bool lazy = (flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY) != 0;
   const bool skipZeroes = (flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES) != 0;
   RequestBlock block;
   block.SetSourcePath(srcRemotePath);
   SessionClient client(dstSession);
   return RunChunks(&cloneParams->common, size, [&](uint64 offset, uint64 len) {
      block.SetChunkLength(static_cast<uint32>(len));
      // A lazy clone's last chunk never skips zeroes.
      block.SetSkipZeroes(skipZeroes && !(offset + len == size && lazy));
      CallOutcome outcome = SendOffloadRequest(nfsproc_zandocopy_2, client.get(), dstFH, offset, block);
      if (outcome.status != VIX_OK) {
         Log("ZandolinNasPlugin: Failed write to %s, offset %lld. Error (RPC=%d NFS=%d). \n", cloneParams->dstFileName,
             static_cast<long long>(offset), outcome.ret, outcome.nfsStatus);
      }
      return outcome.status;
   });
}

/* The source as the appliance names it: its export, "/", its export-relative path. */
bool
SourceRemotePath(const zandoNasPluginSession *srcSession, const char *srcPath, char (&out)[offload::kPathFieldSize])
{
   int n = snprintf(out, sizeof out, "%s/%s", srcSession->remoteMountPoint, srcPath);
   return n >= 0 && static_cast<size_t>(n) <= offload::kMaxSourcePath;
}

}  // namespace

VixError
ZandoNasCloneFile(zandoNasPluginSession *srcSession, zandoNasPluginSession *dstSession,
                  const VixDiskLibNasPluginCloneFileParams *cloneParams)
{
   const uint32 hostFlags = static_cast<uint32>(RawInt(cloneParams->cloneFlags));
   const auto flags = static_cast<VixDiskLibNasPluginCloneFileFlags>(hostFlags & kKnownCloneFlags);
   const bool lazy = (flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY) != 0;
   Log("ZandolinNasPlugin: request to copy %s to %s flags %x \n", Shown(cloneParams->srcFileName),
       Shown(cloneParams->dstFileName), static_cast<unsigned>(hostFlags));
   const char *srcPath = ZandoNasExportRelativePath(srcSession, cloneParams->srcFileName);
   const char *dstPath = ZandoNasExportRelativePath(dstSession, cloneParams->dstFileName);
   if (srcPath == nullptr || dstPath == nullptr) {
      return VIX_E_INVALID_ARG;
   }
   if (strcmp(srcSession->remoteIP, dstSession->remoteIP) != 0) {
      return VIX_E_NOT_SUPPORTED;
   }
   if (lazy &&
       strncmp(cloneParams->srcFileName, cloneParams->dstFileName, static_cast<size_t>(srcSession->localMPLen)) != 0) {
      Log("ZandolinNasPlugin: DEBUG: Cross volume lazy clone isn't supported");
      return VIX_E_NOT_SUPPORTED;
   }
   char srcRemotePath[offload::kPathFieldSize];
   if (!SourceRemotePath(srcSession, srcPath, srcRemotePath)) {
      Log("ZandolinNasPlugin: source path %s/%s is longer than %u characters and cannot be sent.\n",
          srcSession->remoteMountPoint, srcPath, static_cast<unsigned>(offload::kMaxSourcePath));
      return VIX_E_FILE_NAME_INVALID;
   }
   Log("ZandolinNasPlugin: request to copy from remote file:%s\n", srcRemotePath);

   nfs_fh srcFH;
   nfs_fh dstFH;
   fattr attributes;
   memset(&attributes, 0, sizeof attributes);
   VixError err = ZandoNasLookupFH(srcSession, srcPath, FALSE, static_cast<VixDiskLibNasPluginCloneFileFlags>(0),
                                   &srcFH, &attributes);
   if (err != VIX_OK) {
      return err;
   }
   const uint64 size = offload::Size48(attributes);
   err = ZandoNasLookupFH(dstSession, dstPath, TRUE, flags, &dstFH, &attributes);
   if (err != VIX_OK) {
      return err;
   }
   if ((flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN) != 0) {
      return VIX_OK;
   }
   if (strstr(dstPath, "errorTooManyConcurent") != nullptr) {
      return DebugFailure(VIX_E_OBJECT_IS_BUSY);
   }
   if (lazy && offload::CanLazyClone(attributes)) {
      return LazyClone(dstSession, cloneParams, dstPath, dstFH, srcRemotePath, size);
   }
   return ChunkedCopy(dstSession, cloneParams, dstFH, srcRemotePath, size);
}

VixError
ZandoNasReserveSpace(zandoNasPluginSession *session, const VixDiskLibNasPluginResvSpaceParams *resSpaceParams)
{
   Log("ZandolinNasPlugin: Test request to reserve space for '%s'.\n", Shown(resSpaceParams->fileName));
   const char *filePath = ZandoNasExportRelativePath(session, resSpaceParams->fileName);
   if (filePath == nullptr) {
      return VIX_E_DISK_INVAL;
   }
   nfs_fh nfsFH;
   fattr attributes;
   VixError err = ZandoNasLookupFH(session, filePath, FALSE, static_cast<VixDiskLibNasPluginCloneFileFlags>(0), &nfsFH,
                                   &attributes);
   if (err != VIX_OK) {
      return err;
   }
   if (strstr(filePath, "errorDiskFull") != nullptr) {
      return DebugFailure(VIX_E_DISK_FULL);
   }
   const uint64 size = offload::Size48(attributes);
   SessionClient client(session);
   return RunChunks(&resSpaceParams->common, size, [&](uint64 offset, uint64 len) {
      RequestBlock block;
      block.SetChunkLength(static_cast<uint32>(len));
      CallOutcome outcome = SendOffloadRequest(nfsproc_writezero_2, client.get(), nfsFH, offset, block);
      if (outcome.status != VIX_OK) {
         Log("ZandolinNasPlugin: Failed write to '%s', offset %lld. Error (RPC=%d NFS=%d).\n", resSpaceParams->fileName,
             static_cast<long long>(offset), outcome.ret, outcome.nfsStatus);
      }
      return outcome.status;
   });
}

VixError
ZandoNasGetXStats(zandoNasPluginSession *session, const VixDiskLibNasPluginStatXParams *params)
{
   Log("ZandolinNasPlugin: request for stats of '%s' \n", Shown(params->fileName));
   const char *filePath = ZandoNasExportRelativePath(session, params->fileName);
   if (filePath == nullptr) {
      return VIX_E_INVALID_ARG;
   }
   nfs_fh fh;
   fattr attributes;
   VixError status =
      ZandoNasLookupFH(session, filePath, FALSE, static_cast<VixDiskLibNasPluginCloneFileFlags>(0), &fh, &attributes);
   if (status != VIX_OK) {
      return status;
   }
   auto *result = reinterpret_cast<VixDiskLibNasPluginStatXResult *>(params->common.result);
   result->totalBytes = offload::Size48(attributes);
   result->allocedBytes = offload::AllocatedBytes(attributes);
   result->uniqueBytes = result->allocedBytes;
   return VIX_OK;
}

/* ---------------------------------------------------------------------------
 * Support query and dispatch.
 */

namespace {

bool
IsKnownPrimitive(int primitiveID)
{
   return primitiveID == VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE || primitiveID == VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE ||
          primitiveID == VIXDISKLIB_NASPLUGIN_PRIM_STATX;
}

VixError
ZandoNas_SupportStatus(VixDiskLibNasPluginSessionID sessionID, const VixDiskLibNasPluginPrimitiveID primitiveID)
{
   zandoNasPluginSession *session = SessionOf(sessionID);
   ZANDO_ASSERT_MAGIC(session);
   Log("ZandolinNasPlugin: Checking support status\n");
   SessionClient client(session);
   if (nfsproc_zandosupport_2(nullptr, nullptr, client.get()) != RPC_SUCCESS) {
      Log("ZandolinNasPlugin: Remote machine does not support hardware offload\n");
      return VIX_E_NOT_SUPPORTED;
   }
   return IsKnownPrimitive(RawInt(primitiveID)) ? VIX_OK : VIX_E_NOT_SUPPORTED;
}

/* A clone whose source lies on another datastore runs through a temporary source session. */
VixError
DispatchClone(zandoNasPluginSession *session, const VixDiskLibNasPluginCloneFileParams *cloneParams)
{
   if ((RawInt(cloneParams->cloneFlags) & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID) == 0) {
      return ZandoNasCloneFile(session, session, cloneParams);
   }
   if (cloneParams->srcDataStoreInfo == nullptr) {
      return VIX_E_INVALID_ARG;
   }
   VixDiskLibNasPluginSessionParams sessionParams;
   sessionParams.timeoutMS = ZandoNasTimeoutMS(session->timeout);
   VixDiskLibNasPluginSessionID srcSessionID = 0;
   VixError err = ZandoNas_StartSession(cloneParams->srcDataStoreInfo, &sessionParams, &srcSessionID);
   if (err != VIX_OK) {
      return err;
   }
   err = ZandoNasCloneFile(SessionOf(srcSessionID), session, cloneParams);
   ZandoNas_EndSession(srcSessionID);
   return err;
}

void
ZandoNas_ExecPrimitive(VixDiskLibNasPluginSessionID sessionID, const VixDiskLibNasPluginCommonParams *execParams)
{
   zandoNasPluginSession *session = SessionOf(sessionID);
   ZANDO_ASSERT_MAGIC(session);
   // Without a result record the outcome could not be reported: do nothing at all.
   if (execParams == nullptr || execParams->result == nullptr) {
      return;
   }
   VixError status;
   switch (RawInt(execParams->primitiveID)) {
   case VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE:
      status = DispatchClone(session, reinterpret_cast<const VixDiskLibNasPluginCloneFileParams *>(execParams));
      break;
   case VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE:
      status = ZandoNasReserveSpace(session, reinterpret_cast<const VixDiskLibNasPluginResvSpaceParams *>(execParams));
      break;
   case VIXDISKLIB_NASPLUGIN_PRIM_STATX:
      status = ZandoNasGetXStats(session, reinterpret_cast<const VixDiskLibNasPluginStatXParams *>(execParams));
      break;
   default:
      status = VIX_E_NOT_SUPPORTED;
      break;
   }
   execParams->result->status = status;
}

}  // namespace

/* Slots in the host's order: Init, Done, then StartSession, EndSession, ExecPrimitive, SupportStatus. */
VixDiskLibNasPlugin ZandoNasPlugin = {
   {
      1,                           // majorVersion
      1,                           // minorVersion
      VIXDISKLIB_PLUGIN_TYPE_NAS,  // type
      "ZandolinNasPlugin",         // name
      ZandoNas_PluginInit,         // Init
      ZandoNas_PluginDone,         // Done
   },
   ZandoNas_StartSession,   // StartSession
   ZandoNas_EndSession,     // EndSession
   ZandoNas_ExecPrimitive,  // ExecPrimitive
   ZandoNas_SupportStatus,  // SupportStatus
};

/*
 * Path resolution: one extended lookup per component, and the creation of a
 * missing last one.  Every reply is cleared before its call and released
 * after it on every path (RemoteReply).
 */
#include "lookup.h"

#include <string.h>

#include "log_text.h"
#include "offload.h"
#include "plugin_exports.h"
#include "remote.h"

namespace {

using zando::CallOutcome;
using zando::RemoteReply;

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
   zando::CString copy(strdup(pathName));
   if (!copy) {
      return VIX_E_OUT_OF_MEMORY;
   }
   CLIENT *clnt = session->clnt.get();
   nfs_fh parentFH = RootHandle(session);
   // Before the first successful lookup there are no attributes: zeros stand for them.
   fattr attr;
   memset(&attr, 0, sizeof attr);
   CallOutcome outcome;

   char *save = nullptr;
   char *component = strtok_r(copy.get(), "/", &save);
   for (; component != nullptr; component = strtok_r(nullptr, "/", &save)) {
      outcome = ExtendedLookup(clnt, parentFH, component, &parentFH, &attr);
      Log("ZandolinNasPlugin: remote mount point:%s\n", session->remoteMountPoint.get());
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
         outcome = CreateFile(clnt, parentFH, component, attributes, attr);
         if (outcome.status != VIX_OK) {
            Log("ZandolinNasPlugin: Failed to create for %s. Error (RPC=%d NFS=%d). \n", component, outcome.ret,
                outcome.nfsStatus);
         } else {
            outcome = ExtendedLookup(clnt, parentFH, component, &parentFH, &attr);
         }
      }
   }

   if (outcome.status != VIX_OK) {
      Log("ZandolinNasPlugin: Failed to lookup FD for %s (create=%s, guarded=%s). Error %d (RPC=%d NFS=%d). \n",
          pathName, zando::TrueFalse(create), zando::TrueFalse(guarded), static_cast<int>(outcome.status), outcome.ret,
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

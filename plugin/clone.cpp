/*
 * File clone: the lazy clone, the chunked copy, the cross-datastore clone
 * through a temporary source session; and what the chunked operations share
 * (the progress check, the chunk loop, one offload request, the test hooks).
 *
 * Every remote reply is cleared before its call and released after it on
 * every path (RemoteReply).
 */
#include "primitives.h"

#include <string.h>

#include "log_text.h"
#include "lookup.h"
#include "paths.h"
#include "plugin_exports.h"
#include "raw_int.h"

namespace {

/* Flag bits the plug-in knows; any other bit the host sets is ignored. */
const uint32 kKnownCloneFlags = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID |
                                VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY | VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_GUARDED |
                                VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES |
                                VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN;

using offload::kChunkSize;
using offload::RequestBlock;
using zando::CallOutcome;
using zando::RawInt;

// Bytes the chunk at offset covers: what is left of the file, capped at kChunkSize. With size = 2
// * kChunkSize + 10, the offsets 0 and kChunkSize give full chunks and 2 * kChunkSize gives 10.
uint64
ChunkLength(uint64 size, uint64 offset)
{
   // Needs offset <= size, since the unsigned difference would otherwise wrap to a huge value and
   // yield a full chunk. RunChunks calls it only while offset < size.
   return size - offset < kChunkSize ? size - offset : kChunkSize;
}

}  // namespace

/* ---------------------------------------------------------------------------
 * What the chunked operations share.
 */

Bool
ZandoNasUpdateProgress(const VixDiskLibNasPluginCommonParams *pCommon, uint64 offset, uint64 *lastReportedOffset)
{
   VixDiskLibNasPluginProgressRecord *record = pCommon->progressRecord;
   // Without a record or a callback there is no one to report to, nor to cancel.
   if (record == nullptr || record->callback == nullptr || record->updateBytes == 0) {
      return TRUE;
   }
   // Distance since the last report, not since the start. It is unsigned, so callers must pass
   // offsets that never go backwards.
   uint64 delta = offset - *lastReportedOffset;
   // Too little to report yet. The last reported offset stays put, so small steps add up: with
   // updateBytes = 100, a call at 60 is silent and the next at 120 reports 120.
   if (delta < record->updateBytes) {
      return TRUE;
   }
   // The callback receives the bytes gained since the previous report, not a running total.
   record->progressBytes = delta;
   Bool goOn = record->callback(record);
   *lastReportedOffset = offset;
   return goOn;
}

namespace zando {

// Walks the file from 0 to size strictly in order, one request at a time, and stops at the first
// chunk that fails. An empty file sends nothing and succeeds.
VixError
RunChunks(const VixDiskLibNasPluginCommonParams *common, uint64 size, ChunkSender sendChunk)
{
   uint64 lastReportedOffset = 0;
   for (uint64 offset = 0; offset < size;) {
      // Asked before each chunk, so a cancel takes effect between requests and leaves the chunks
      // already sent in place. At offset 0 the delta is 0, below any non-zero updateBytes, so the
      // host is not called before the first chunk.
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
   // Accounts for the last chunk, which the loop leaves unreported. The answer is ignored because
   // all data has been sent and there is nothing left to cancel.
   ZandoNasUpdateProgress(common, size, &lastReportedOffset);
   return VIX_OK;
}

// Sends one request through the given RPC stub; the lazy clone and the copy differ only in the
// stub and in what the block holds.
CallOutcome
SendOffloadRequest(enum clnt_stat (*call)(writeargs *, attrstat *, CLIENT *), CLIENT *clnt, const nfs_fh &file,
                   uint64 offset, RequestBlock &block)
{
   RemoteReply<attrstat> reply(clnt, xdr_attrstat);
   writeargs args = offload::RequestArgs(file, offset, block);
   CallOutcome outcome;
   // The reply is read only once the call has returned (argument order is unspecified).
   enum clnt_stat st = call(&args, &reply.value, clnt);
   // Both results go in together: the RPC status tells whether a reply arrived at all, the NFS
   // status what it said. A failed call alone would leave the status at its cleared value.
   outcome.Set(st, reply.value.status);
   return outcome;
}

// Logs the forced failure and hands the same code back, so that a test hook can return it in one
// statement. A code without its own case is logged under the default text.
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

}  // namespace zando

/* ---------------------------------------------------------------------------
 * Clone.
 */

namespace {

// Clones the whole file with a single request at offset 0, so there is no point at which the host
// could cancel.
VixError
LazyClone(zandoNasPluginSession *dstSession, const VixDiskLibNasPluginCloneFileParams *cloneParams, const char *dstPath,
          const nfs_fh &dstFH, const char *srcRemotePath, uint64 size)
{
   Log("ZandolinNasPlugin: DEBUG: Start Lazy Clone procedure\n");
   // Test hooks: a destination path containing one of these words fails here, before any clone
   // request is sent.
   if (strstr(dstPath, "errorHierarchyTooDeep") != nullptr) {
      return zando::DebugFailure(VIX_E_SNAPSHOT_HIERARCHY_TOODEEP);
   }
   if (strstr(dstPath, "errorTooManySnaps") != nullptr) {
      return zando::DebugFailure(VIX_E_SNAPSHOT_MAXSNAPSHOTS);
   }
   RequestBlock block;
   block.SetSourcePath(srcRemotePath);
   CLIENT *clnt = dstSession->clnt.get();
   CallOutcome outcome = zando::SendOffloadRequest(nfsproc_zandoclone_2, clnt, dstFH, 0, block);
   if (outcome.status != VIX_OK) {
      Log("ZandolinNasPlugin: Failed clone to %s. Error (RPC=%d NFS=%d). \n", cloneParams->dstFileName, outcome.ret,
          outcome.nfsStatus);
      return outcome.status;
   }
   uint64 lastReportedOffset = 0;
   // One report for the whole size, made only after success; a file smaller than updateBytes
   // produces none. The return value no longer matters, as the clone is done.
   ZandoNasUpdateProgress(&cloneParams->common, size, &lastReportedOffset);
   return VIX_OK;
}

VixError
ChunkedCopy(zandoNasPluginSession *dstSession, const VixDiskLibNasPluginCloneFileParams *cloneParams,
            const nfs_fh &dstFH, const char *srcRemotePath, uint64 size)
{
   const int flags = RawInt(cloneParams->cloneFlags);
   // Can be true here although this is the full copy: ZandoNasCloneFile falls back to it when the
   // destination's attributes rule out a lazy clone.
   const bool lazy = (flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY) != 0;
   const bool skipZeroes = (flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SKIPZEROES) != 0;
   // One block serves all chunks. The source path is set once, while the length and the
   // skip-zeroes mark must be set anew for each chunk.
   RequestBlock block;
   block.SetSourcePath(srcRemotePath);
   CLIENT *clnt = dstSession->clnt.get();
   return zando::RunChunks(&cloneParams->common, size, [&](uint64 offset, uint64 len) {
      block.SetChunkLength(static_cast<uint32>(len));
      // A lazy clone's last chunk never skips zeroes.
      block.SetSkipZeroes(skipZeroes && !(offset + len == size && lazy));
      CallOutcome outcome = zando::SendOffloadRequest(nfsproc_zandocopy_2, clnt, dstFH, offset, block);
      if (outcome.status != VIX_OK) {
         // Logged here rather than in RunChunks, which knows neither the file name nor the RPC and
         // NFS codes.
         Log("ZandolinNasPlugin: Failed write to %s, offset %lld. Error (RPC=%d NFS=%d). \n", cloneParams->dstFileName,
             static_cast<long long>(offset), outcome.ret, outcome.nfsStatus);
      }
      return outcome.status;
   });
}

}  // namespace

// Checks that need only the parameters and sessions come first, then the source lookup, then the
// destination lookup that may create the file. Both session arguments may be the same object.
VixError
ZandoNasCloneFile(zandoNasPluginSession *srcSession, zandoNasPluginSession *dstSession,
                  const VixDiskLibNasPluginCloneFileParams *cloneParams)
{
   const uint32 hostFlags = static_cast<uint32>(RawInt(cloneParams->cloneFlags));
   // Only the masked value is used from here on; the log below shows the host's flags unmasked.
   const auto flags = static_cast<VixDiskLibNasPluginCloneFileFlags>(hostFlags & kKnownCloneFlags);
   const bool lazy = (flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_LAZY) != 0;
   Log("ZandolinNasPlugin: request to copy %s to %s flags %x \n", zando::Shown(cloneParams->srcFileName),
       zando::Shown(cloneParams->dstFileName), static_cast<unsigned>(hostFlags));
   const char *srcPath = ZandoNasExportRelativePath(srcSession, cloneParams->srcFileName);
   const char *dstPath = ZandoNasExportRelativePath(dstSession, cloneParams->dstFileName);
   if (srcPath == nullptr || dstPath == nullptr) {
      return VIX_E_INVALID_ARG;
   }
   // The request goes to the destination's client and names the source merely by path, so both
   // must be on one server. The addresses are compared as text.
   if (strcmp(srcSession->remoteIP.get(), dstSession->remoteIP.get()) != 0) {
      return VIX_E_NOT_SUPPORTED;
   }
   // Both files under the source's mount point by the same rule as any name on a datastore: a destination on
   // /mnt/ds10 shares the first characters of /mnt/ds1 but lies on another export.
   if (lazy && ZandoNasExportRelativePath(srcSession, cloneParams->dstFileName) == nullptr) {
      Log("ZandolinNasPlugin: DEBUG: Cross volume lazy clone isn't supported");
      return VIX_E_NOT_SUPPORTED;
   }
   char srcRemotePath[offload::kPathFieldSize];
   if (!zando::SourceRemotePath(srcSession, srcPath, srcRemotePath)) {
      Log("ZandolinNasPlugin: source path %s/%s is longer than %u characters and cannot be sent.\n",
          srcSession->remoteMountPoint.get(), srcPath, static_cast<unsigned>(offload::kMaxSourcePath));
      return VIX_E_FILE_NAME_INVALID;
   }
   Log("ZandolinNasPlugin: request to copy from remote file:%s\n", srcRemotePath);

   nfs_fh srcFH;
   nfs_fh dstFH;
   fattr attributes;
   memset(&attributes, 0, sizeof attributes);
   // The clone flags concern the destination, so the source is looked up with none.
   VixError err = ZandoNasLookupFH(srcSession, srcPath, FALSE, static_cast<VixDiskLibNasPluginCloneFileFlags>(0),
                                   &srcFH, &attributes);
   if (err != VIX_OK) {
      return err;
   }
   // Known from the source's attributes before the destination is created: a failed clone leaves no empty file.
   if (RawInt(attributes.type) != NFREG) {
      return VIX_E_INCORRECT_FILE_TYPE;
   }
   // Must be taken before the next lookup, which overwrites attributes with the destination's.
   const uint64 size = offload::Size48(attributes);
   err = ZandoNasLookupFH(dstSession, dstPath, TRUE, flags, &dstFH, &attributes);
   if (err != VIX_OK) {
      return err;
   }
   // A dry run ends after both lookups, so path, type and lookup errors still surface, but no data
   // request is sent.
   if ((flags & VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_DRYRUN) != 0) {
      return VIX_OK;
   }
   if (strstr(dstPath, "errorTooManyConcurent") != nullptr) {
      return zando::DebugFailure(VIX_E_OBJECT_IS_BUSY);
   }
   // attributes now describes the destination, and it is the destination that decides whether the
   // lazy clone is possible.
   if (lazy && offload::CanLazyClone(attributes)) {
      return LazyClone(dstSession, cloneParams, dstPath, dstFH, srcRemotePath, size);
   }
   return ChunkedCopy(dstSession, cloneParams, dstFH, srcRemotePath, size);
}

namespace zando {

// Picks the source session: the host's own one serves both sides unless the flags say that the
// source datastore is described separately.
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
   // The temporary session takes over the timeout of the session the host opened.
   sessionParams.timeoutMS = ZandoNasTimeoutMS(session->timeout);
   zandoNasPluginSession *opened = nullptr;
   VixError err = OpenSession(*cloneParams->srcDataStoreInfo, &sessionParams, &opened);
   // Nothing to end here: ownership is taken only once opening has succeeded.
   if (err != VIX_OK) {
      return err;
   }
   // Ended whatever the clone's outcome.
   SessionPtr srcSession(opened);
   return ZandoNasCloneFile(srcSession.get(), session, cloneParams);
}

}  // namespace zando

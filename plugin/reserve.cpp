/* Space reservation: a zero-fill request per chunk over the file's whole size. */
#include "primitives.h"

#include <string.h>

#include "log_text.h"
#include "lookup.h"
#include "paths.h"
#include "plugin_exports.h"

// Resolves the host's name to a path within the export, looks up its handle and attributes, then
// sends a zero-fill request for each chunk; a failed step ends the call before any request.
VixError
ZandoNasReserveSpace(zandoNasPluginSession *session, const VixDiskLibNasPluginResvSpaceParams *resSpaceParams)
{
   Log("ZandolinNasPlugin: Test request to reserve space for '%s'.\n", zando::Shown(resSpaceParams->fileName));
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
   // Tested after the lookup, so the hook needs a file that exists; the text may stand anywhere in
   // the relative path.
   if (strstr(filePath, "errorDiskFull") != nullptr) {
      return zando::DebugFailure(VIX_E_DISK_FULL);
   }
   // The size comes from the attributes the lookup just filled in, not from the host's parameters.
   const uint64 size = offload::Size48(attributes);
   CLIENT *clnt = session->clnt.get();
   // ChunkSender keeps only a pointer to this lambda, which lives until RunChunks returns, so
   // capturing the locals by reference holds.
   return zando::RunChunks(&resSpaceParams->common, size, [&](uint64 offset, uint64 len) {
      offload::RequestBlock block;
      // A chunk is at most 128 MiB (134217728 bytes), so the narrowing to 32 bits loses nothing.
      block.SetChunkLength(static_cast<uint32>(len));
      zando::CallOutcome outcome = zando::SendOffloadRequest(nfsproc_writezero_2, clnt, nfsFH, offset, block);
      if (outcome.status != VIX_OK) {
         Log("ZandolinNasPlugin: Failed write to '%s', offset %lld. Error (RPC=%d NFS=%d).\n", resSpaceParams->fileName,
             static_cast<long long>(offset), outcome.ret, outcome.nfsStatus);
      }
      return outcome.status;
   });
}

/* Statistics of a file: its 48-bit size and allocated bytes from one walk of its path. */
#include "primitives.h"

#include "log_text.h"
#include "lookup.h"
#include "paths.h"
#include "plugin_exports.h"

VixError
ZandoNasGetXStats(zandoNasPluginSession *session, const VixDiskLibNasPluginStatXParams *params)
{
   Log("ZandolinNasPlugin: request for stats of '%s' \n", zando::Shown(params->fileName));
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
   // Unique bytes are not measured separately; they repeat the allocated figure.
   result->uniqueBytes = result->allocedBytes;
   return VIX_OK;
}

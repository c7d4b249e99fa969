/* Path rules (see paths.h). */
#include "paths.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

// Turns names between the host's view and the export's, using the mount points held in the
// session. A host name loses its local prefix only at a whole component: with "/mnt/ds1",
// "/mnt/ds1/a/b" gives "a/b". The result points into the caller's string. Remote paths are built
// by joining export and relative path.
const char *
ZandoNasExportRelativePath(const zandoNasPluginSession *session, const char *fileName)
{
   if (fileName == nullptr) {
      return nullptr;
   }
   const char *mountPoint = session->localMountPoint.get();
   size_t len = static_cast<size_t>(session->localMPLen);
   if (strncmp(fileName, mountPoint, len) != 0) {
      return nullptr;
   }
   // Handled first because the test of mountPoint[len - 1] below needs a length of at least 1.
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
   if (mountPoint[len - 1] == '/') {
      return fileName + len;
   }
   // "/mnt/ds10/f" is not on the datastore mounted at "/mnt/ds1".
   return nullptr;
}

namespace zando {

bool
IsServedFsType(const char *fsType)
{
   return fsType != nullptr && (strcmp(fsType, "NFS") == 0 || strcmp(fsType, "NFS41") == 0);
}

VixError
FixRemoteMountPath(zandoNasPluginSession *session)
{
   const char *mountPoint = session->remoteMountPoint.get();
   if (mountPoint == nullptr) {
      return VIX_E_INVALID_ARG;
   }
   if (mountPoint[0] == '/') {
      return VIX_OK;
   }
   size_t n = strlen(mountPoint);
   // Two extra bytes hold the slash and the NUL: "vol" needs 5, and snprintf then returns 4.
   CString fixed(static_cast<char *>(calloc(n + 2, 1)));
   if (!fixed) {
      return VIX_E_OUT_OF_MEMORY;
   }
   int written = snprintf(fixed.get(), n + 2, "/%s", mountPoint);
   if (written < 0 || static_cast<size_t>(written) != n + 1) {
      return VIX_E_FAIL;
   }
   // Replaced only once the new text is complete, so a failure leaves the old path in place.
   session->remoteMountPoint = std::move(fixed);
   return VIX_OK;
}

bool
SourceRemotePath(const zandoNasPluginSession *srcSession, const char *srcPath, char (&out)[offload::kPathFieldSize])
{
   int n = snprintf(out, sizeof out, "%s/%s", srcSession->remoteMountPoint.get(), srcPath);
   // snprintf returns the untruncated length, so 1024 or more means the text was cut.
   return n >= 0 && static_cast<size_t>(n) <= offload::kMaxSourcePath;
}

}  // namespace zando

/*
 * Path rules: which file-system types are served, the remote mount point's
 * form, a host file name's path on the export, and a source as the appliance
 * names it.
 */
#ifndef ZANDONFS_PATHS_H
#define ZANDONFS_PATHS_H

#include "offload.h"
#include "session.h"

/* A host file name without the session's local mount point and its separator; null when not on it. */
const char *ZandoNasExportRelativePath(const zandoNasPluginSession *session, const char *fileName);

namespace zando {

/* NFS and NFS41 datastores only. */
bool IsServedFsType(const char *fsType);

/* Gives the session's remote mount point a leading "/" when it has none. */
VixError FixRemoteMountPath(zandoNasPluginSession *session);

/* The source as the appliance names it: its export, "/", its export-relative path; false when too long. */
bool SourceRemotePath(const zandoNasPluginSession *srcSession, const char *srcPath,
                      char (&out)[offload::kPathFieldSize]);

}  // namespace zando

#endif

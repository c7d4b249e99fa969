/* Path resolution on the appliance: a walk from the export's root handle. */
#ifndef ZANDONFS_LOOKUP_H
#define ZANDONFS_LOOKUP_H

#include "nfs_prot.h"
#include "session.h"
#include "vixDiskLibNasPlugin.h"

/*
 * The handle and attributes of `pathName` (export-relative).  With `create`
 * the last component is made when missing (not with DRYRUN), and an existing
 * file is refused with GUARDED; `attributes` also gives a new file's mode
 * and owner.
 */
VixError ZandoNasLookupFH(zandoNasPluginSession *session, const char *pathName, Bool create,
                          VixDiskLibNasPluginCloneFileFlags createFlags, nfs_fh *fh, fattr *attributes);

#endif

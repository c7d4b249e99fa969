/*
 * The translation of one remote call's statuses into one host code.  The
 * statuses are integers: a peer may send a number outside the enumerations.
 */
#ifndef ZANDONFS_STATUS_H
#define ZANDONFS_STATUS_H

#include "nfs_prot.h"
#include "vixDiskLibNasPlugin.h"

/* The RPC status first, then a MOUNT status, then the NFS status. */
VixError ZandoNasMakeVixError(int rpcError, int nfsStatus, int mountError);
VixError ZandoNasRpcToVixError(int rpcError);
VixError ZandoNasNfsToVixError(int nfsStatus);

#endif

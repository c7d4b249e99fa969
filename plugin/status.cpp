/*
 * Status translation as tables: one row per status that has a host code of
 * its own; every other value, known or not, takes the table's default.
 */
#include "status.h"

#include <stddef.h>

namespace {

// Reduces the outcome of a remote call, reported as three integers, to a single VixError.
// ZandoNasMakeVixError takes the first failing layer in the order RPC, MOUNT, NFS and ignores the
// later ones. The RPC and NFS functions each hand their own table and default to Translate, which
// does the search.
struct StatusRow {
   int status;
   VixError code;
};

const StatusRow kRpcRows[] = {
   {RPC_VERSMISMATCH, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {RPC_PROGUNAVAIL, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {RPC_PROGVERSMISMATCH, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {RPC_PROCUNAVAIL, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {RPC_CANTDECODEARGS, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {RPC_SYSTEMERROR, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {RPC_NOBROADCAST, VIX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT},
   {RPC_AUTHERROR, VIX_E_AUTHENTICATION_FAIL},
   {RPC_UNKNOWNHOST, VIX_E_HOST_NOT_CONNECTED},
   {RPC_UNKNOWNADDR, VIX_E_HOST_NOT_CONNECTED},
   {RPC_UNKNOWNPROTO, VIX_E_NOT_SUPPORTED},
};
// RPC_SUCCESS has no row, so ZandoNasRpcToVixError would turn it into VIX_E_FAIL; rule out success
// before calling it.
const VixError kRpcDefault = VIX_E_FAIL;

// Success needs its row here: without it NFS_OK would fall to the default and a good call would
// report VIX_E_FILE_ERROR.
const StatusRow kNfsRows[] = {
   {NFS_OK, VIX_OK},
   {NFSERR_PERM, VIX_E_FILE_ACCESS_ERROR},
   {NFSERR_ACCES, VIX_E_FILE_ACCESS_ERROR},
   {NFSERR_NOENT, VIX_E_FILE_NOT_FOUND},
   {NFSERR_NODEV, VIX_E_FILE_NOT_FOUND},
   {NFSERR_EXIST, VIX_E_FILE_ALREADY_EXISTS},
   {NFSERR_ISDIR, VIX_E_INCORRECT_FILE_TYPE},
   {NFSERR_FBIG, VIX_E_FILE_TOO_BIG},
   {NFSERR_NOSPC, VIX_E_DISK_FULL},
   {NFSERR_ROFS, VIX_E_FILE_READ_ONLY},
   {NFSERR_NAMETOOLONG, VIX_E_FILE_NAME_INVALID},
};
// IO, NXIO, NOTDIR, NOTEMPTY, DQUOT, STALE, WFLUSH and every unknown value.
const VixError kNfsDefault = VIX_E_FILE_ERROR;

template <size_t N>
VixError
Translate(const StatusRow (&rows)[N], int status, VixError otherwise)
{
   for (const StatusRow &row : rows) {
      if (row.status == status) {
         return row.code;
      }
   }
   return otherwise;
}

}  // namespace

VixError
ZandoNasRpcToVixError(int rpcError)
{
   return Translate(kRpcRows, rpcError, kRpcDefault);
}

VixError
ZandoNasNfsToVixError(int nfsStatus)
{
   return Translate(kNfsRows, nfsStatus, kNfsDefault);
}

VixError
ZandoNasMakeVixError(int rpcError, int nfsStatus, int mountError)
{
   if (rpcError != RPC_SUCCESS) {
      return ZandoNasRpcToVixError(rpcError);
   }
   // The MOUNT status is tested only against zero: with RPC_SUCCESS, mountError 13 and NFS_OK the
   // result is VIX_E_OBJECT_NOT_FOUND.
   if (mountError != 0) {
      return VIX_E_OBJECT_NOT_FOUND;
   }
   return ZandoNasNfsToVixError(nfsStatus);
}

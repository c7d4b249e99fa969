/*
 * Client calls of the MOUNT program, version 1.  Same convention as the NFS
 * calls: the caller supplies, clears and releases the result record.
 */
#include "client_call.h"
#include "mount.h"

using protocol::Coder;
using protocol::VoidCoder;

extern "C" {

// Binds each MOUNT procedure number to the coders of its argument and result and sends it through
// protocol::Call under the shared 25-second timeout. The C linkage gives callers plain symbol
// names. A parameter without a name is ignored: the void coder and a null pointer go out in its
// place.
ZANDO_EXPORT enum clnt_stat
mountproc_null_1(void *, void *, CLIENT *clnt)
{
   return protocol::Call(clnt, MOUNTPROC_NULL, VoidCoder(), nullptr, VoidCoder(), nullptr);
}

ZANDO_EXPORT enum clnt_stat
mountproc_mnt_1(dirpath *argp, fhstatus *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, MOUNTPROC_MNT, Coder(xdr_dirpath), argp, Coder(xdr_fhstatus), clnt_res);
}

// The decoder allocates the nodes of the list when it meets null pointers, so a record that was
// not zeroed would have its stale pointers taken for storage.
ZANDO_EXPORT enum clnt_stat
mountproc_dump_1(void *, mountlist *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, MOUNTPROC_DUMP, VoidCoder(), nullptr, Coder(xdr_mountlist), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
mountproc_umnt_1(dirpath *argp, void *, CLIENT *clnt)
{
   return protocol::Call(clnt, MOUNTPROC_UMNT, Coder(xdr_dirpath), argp, VoidCoder(), nullptr);
}

ZANDO_EXPORT enum clnt_stat
mountproc_umntall_1(void *, void *, CLIENT *clnt)
{
   return protocol::Call(clnt, MOUNTPROC_UMNTALL, VoidCoder(), nullptr, VoidCoder(), nullptr);
}

ZANDO_EXPORT enum clnt_stat
mountproc_export_1(void *, exports *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, MOUNTPROC_EXPORT, VoidCoder(), nullptr, Coder(xdr_exports), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
mountproc_exportall_1(void *, exports *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, MOUNTPROC_EXPORTALL, VoidCoder(), nullptr, Coder(xdr_exports), clnt_res);
}

}  // extern "C"

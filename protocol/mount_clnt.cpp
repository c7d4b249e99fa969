/*
 * Client calls of the MOUNT program, version 1.  Same convention as the NFS
 * calls: the caller supplies, clears and releases the result record.
 */
#include "mount.h"

namespace {

const struct timeval TIMEOUT = {25, 0};

template <typename T>
xdrproc_t
Coder(bool_t (*coder)(XDR *, T *))
{
   return reinterpret_cast<xdrproc_t>(coder);
}

xdrproc_t
VoidCoder()
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

enum clnt_stat
MountCall(CLIENT *clnt, rpcproc_t proc, xdrproc_t xargs, void *argp, xdrproc_t xres, void *resp)
{
   return clnt_call(clnt, proc, xargs, reinterpret_cast<caddr_t>(argp), xres, reinterpret_cast<caddr_t>(resp), TIMEOUT);
}

}  // namespace

#define ZANDO_EXPORT __attribute__((visibility("default")))

extern "C" {

ZANDO_EXPORT enum clnt_stat
mountproc_null_1(void *, void *, CLIENT *clnt)
{
   return MountCall(clnt, MOUNTPROC_NULL, VoidCoder(), nullptr, VoidCoder(), nullptr);
}

ZANDO_EXPORT enum clnt_stat
mountproc_mnt_1(dirpath *argp, fhstatus *clnt_res, CLIENT *clnt)
{
   return MountCall(clnt, MOUNTPROC_MNT, Coder(xdr_dirpath), argp, Coder(xdr_fhstatus), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
mountproc_dump_1(void *, mountlist *clnt_res, CLIENT *clnt)
{
   return MountCall(clnt, MOUNTPROC_DUMP, VoidCoder(), nullptr, Coder(xdr_mountlist), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
mountproc_umnt_1(dirpath *argp, void *, CLIENT *clnt)
{
   return MountCall(clnt, MOUNTPROC_UMNT, Coder(xdr_dirpath), argp, VoidCoder(), nullptr);
}

ZANDO_EXPORT enum clnt_stat
mountproc_umntall_1(void *, void *, CLIENT *clnt)
{
   return MountCall(clnt, MOUNTPROC_UMNTALL, VoidCoder(), nullptr, VoidCoder(), nullptr);
}

ZANDO_EXPORT enum clnt_stat
mountproc_export_1(void *, exports *clnt_res, CLIENT *clnt)
{
   return MountCall(clnt, MOUNTPROC_EXPORT, VoidCoder(), nullptr, Coder(xdr_exports), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
mountproc_exportall_1(void *, exports *clnt_res, CLIENT *clnt)
{
   return MountCall(clnt, MOUNTPROC_EXPORTALL, VoidCoder(), nullptr, Coder(xdr_exports), clnt_res);
}

}  // extern "C"

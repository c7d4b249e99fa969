/*
 * Client calls of the NFS program, version 2, with the offload extensions.
 * One call per procedure: the caller clears and releases the result record;
 * each call makes exactly one clnt_call and returns its status unchanged.
 */
#include "client_call.h"
#include "nfs_prot.h"

using protocol::Coder;
using protocol::VoidCoder;

extern "C" {

// Turns each NFS procedure into a C function that pairs the procedure number with the coders of
// its argument and result and hands them to protocol::Call. The returned clnt_stat speaks for the
// transport alone: after RPC_SUCCESS the caller still has to read the NFS status in the result
// record. The offload procedures reuse the ordinary version 2 argument and result types, so what
// sets them apart on the wire is the procedure number and the meaning of the fields.
ZANDO_EXPORT enum clnt_stat
nfsproc_null_2(void *, void *, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_NULL, VoidCoder(), nullptr, VoidCoder(), nullptr);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_getattr_2(nfs_fh *argp, attrstat *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_GETATTR, Coder(xdr_nfs_fh), argp, Coder(xdr_attrstat), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_setattr_2(sattrargs *argp, attrstat *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_SETATTR, Coder(xdr_sattrargs), argp, Coder(xdr_attrstat), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_root_2(void *, void *, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_ROOT, VoidCoder(), nullptr, VoidCoder(), nullptr);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_lookup_2(diropargs *argp, diropres *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_LOOKUP, Coder(xdr_diropargs), argp, Coder(xdr_diropres), clnt_res);
}

// The link's target is decoded into memory the XDR routine allocates when the record's pointer is
// null, hence the need to clear the record first and xdr_free it afterwards.
ZANDO_EXPORT enum clnt_stat
nfsproc_readlink_2(nfs_fh *argp, readlinkres *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_READLINK, Coder(xdr_nfs_fh), argp, Coder(xdr_readlinkres), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_read_2(readargs *argp, readres *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_READ, Coder(xdr_readargs), argp, Coder(xdr_readres), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_writecache_2(void *, void *, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_WRITECACHE, VoidCoder(), nullptr, VoidCoder(), nullptr);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_write_2(writeargs *argp, attrstat *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_WRITE, Coder(xdr_writeargs), argp, Coder(xdr_attrstat), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_create_2(createargs *argp, diropres *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_CREATE, Coder(xdr_createargs), argp, Coder(xdr_diropres), clnt_res);
}

// The result is a bare status word, with no union around it and nothing allocated behind it.
ZANDO_EXPORT enum clnt_stat
nfsproc_remove_2(diropargs *argp, nfsstat *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_REMOVE, Coder(xdr_diropargs), argp, Coder(xdr_nfsstat), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_rename_2(renameargs *argp, nfsstat *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_RENAME, Coder(xdr_renameargs), argp, Coder(xdr_nfsstat), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_link_2(linkargs *argp, nfsstat *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_LINK, Coder(xdr_linkargs), argp, Coder(xdr_nfsstat), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_symlink_2(symlinkargs *argp, nfsstat *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_SYMLINK, Coder(xdr_symlinkargs), argp, Coder(xdr_nfsstat), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_mkdir_2(createargs *argp, diropres *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_MKDIR, Coder(xdr_createargs), argp, Coder(xdr_diropres), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_rmdir_2(diropargs *argp, nfsstat *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_RMDIR, Coder(xdr_diropargs), argp, Coder(xdr_nfsstat), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_readdir_2(readdirargs *argp, readdirres *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_READDIR, Coder(xdr_readdirargs), argp, Coder(xdr_readdirres), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_statfs_2(nfs_fh *argp, statfsres *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_STATFS, Coder(xdr_nfs_fh), argp, Coder(xdr_statfsres), clnt_res);
}

// The data is a request block of offload.h, not file contents, and offset holds a chunk index: the
// chunk that starts at 256 MiB goes out as offset 2.
ZANDO_EXPORT enum clnt_stat
nfsproc_writezero_2(writeargs *argp, attrstat *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_WRITEZERO, Coder(xdr_writeargs), argp, Coder(xdr_attrstat), clnt_res);
}

// Same coders as the plain lookup, but the attributes need offload::Size48 and Blocks48: size and
// blocks hold just the low 32 bits, and fileid carries the high 16 bits of both.
ZANDO_EXPORT enum clnt_stat
nfsproc_xlookup_2(diropargs *argp, diropres *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_XLOOKUP, Coder(xdr_diropargs), argp, Coder(xdr_diropres), clnt_res);
}

ZANDO_EXPORT enum clnt_stat
nfsproc_zandocopy_2(writeargs *argp, attrstat *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_ZANDOCOPY, Coder(xdr_writeargs), argp, Coder(xdr_attrstat), clnt_res);
}

// The probe carries no argument or result, so the clnt_stat is the whole answer.
ZANDO_EXPORT enum clnt_stat
nfsproc_zandosupport_2(void *, void *, CLIENT *clnt)
{
   // The probe has a timeout of its own, shorter than that of every other call.
   static const struct timeval SUP_TIMEOUT = {10, 0};
   // A timeout set on the handle with clnt_control takes precedence over the one passed here.
   return protocol::Call(clnt, NFSPROC_ZANDOSUPPORT, VoidCoder(), nullptr, VoidCoder(), nullptr, SUP_TIMEOUT);
}

// The block names the source path and argp's file is the target; the offset stays 0, since a clone
// is not split into chunks.
ZANDO_EXPORT enum clnt_stat
nfsproc_zandoclone_2(writeargs *argp, attrstat *clnt_res, CLIENT *clnt)
{
   return protocol::Call(clnt, NFSPROC_ZANDOCLONE, Coder(xdr_writeargs), argp, Coder(xdr_attrstat), clnt_res);
}

}  // extern "C"

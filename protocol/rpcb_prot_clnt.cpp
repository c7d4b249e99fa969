/*
 * Client calls of the RPCBIND program, versions 3 and 4 (RFC 1833).
 *
 * Unlike the NFS and MOUNT calls, each call keeps its result in a static
 * record of its own and returns a pointer to it (null when the call failed).
 * The record is cleared before every call without releasing what an earlier
 * decoding allocated: the caller releases a result with xdr_free before it
 * calls the same function again, and calls of one function must not overlap.
 *
 * This unit must not see the RPC library's own rpcbind types, which share
 * these names (see the build).
 */
#include <string.h>

#include "rpcb_prot.h"

namespace {

const struct timeval TIMEOUT = {25, 0};

/* A result may be a pointer typedef (rpcblist_ptr): then its record is the pointer. */
template <typename R>
R *
RpcbCall(CLIENT *clnt, rpcproc_t proc, xdrproc_t xargs, void *argp, xdrproc_t xres, R *res,
         size_t size = sizeof(R))  // NOLINT(bugprone-sizeof-expression)
{
   memset(res, 0, size);
   enum clnt_stat st =
      clnt_call(clnt, proc, xargs, reinterpret_cast<caddr_t>(argp), xres, reinterpret_cast<caddr_t>(res), TIMEOUT);
   return st == RPC_SUCCESS ? res : nullptr;
}

// Through void (*)(): the coders are called back with the arguments they declare.
#define CODER(fn) reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(fn))
#define NoArgs xdr_void

}  // namespace

#define ZANDO_EXPORT __attribute__((visibility("default")))

#define RPCB_CALL(fn, proc, argtype, argcoder, restype, rescoder)                                                      \
   ZANDO_EXPORT restype *fn(argtype *argp, CLIENT *clnt)                                                               \
   {                                                                                                                   \
      static restype clnt_res;                                                                                         \
      return RpcbCall(clnt, proc, CODER(argcoder), argp, CODER(rescoder), &clnt_res);                                  \
   }

extern "C" {

RPCB_CALL(rpcbproc_set_3, RPCBPROC_SET, rpcb, xdr_rpcb, bool_t, xdr_bool)
RPCB_CALL(rpcbproc_unset_3, RPCBPROC_UNSET, rpcb, xdr_rpcb, bool_t, xdr_bool)
RPCB_CALL(rpcbproc_getaddr_3, RPCBPROC_GETADDR, rpcb, xdr_rpcb, char *, xdr_wrapstring)
RPCB_CALL(rpcbproc_dump_3, RPCBPROC_DUMP, void, NoArgs, rpcblist_ptr, xdr_rpcblist_ptr)
RPCB_CALL(rpcbproc_callit_3, RPCBPROC_CALLIT, rpcb_rmtcallargs, xdr_rpcb_rmtcallargs, rpcb_rmtcallres,
          xdr_rpcb_rmtcallres)
RPCB_CALL(rpcbproc_gettime_3, RPCBPROC_GETTIME, void, NoArgs, u_int, xdr_u_int)
RPCB_CALL(rpcbproc_uaddr2taddr_3, RPCBPROC_UADDR2TADDR, char *, xdr_wrapstring, netbuf, xdr_netbuf)
RPCB_CALL(rpcbproc_taddr2uaddr_3, RPCBPROC_TADDR2UADDR, netbuf, xdr_netbuf, char *, xdr_wrapstring)

RPCB_CALL(rpcbproc_set_4, RPCBPROC_SET, rpcb, xdr_rpcb, bool_t, xdr_bool)
RPCB_CALL(rpcbproc_unset_4, RPCBPROC_UNSET, rpcb, xdr_rpcb, bool_t, xdr_bool)
RPCB_CALL(rpcbproc_getaddr_4, RPCBPROC_GETADDR, rpcb, xdr_rpcb, char *, xdr_wrapstring)
RPCB_CALL(rpcbproc_dump_4, RPCBPROC_DUMP, void, NoArgs, rpcblist_ptr, xdr_rpcblist_ptr)
RPCB_CALL(rpcbproc_bcast_4, RPCBPROC_BCAST, rpcb_rmtcallargs, xdr_rpcb_rmtcallargs, rpcb_rmtcallres,
          xdr_rpcb_rmtcallres)
RPCB_CALL(rpcbproc_gettime_4, RPCBPROC_GETTIME, void, NoArgs, u_int, xdr_u_int)
RPCB_CALL(rpcbproc_uaddr2taddr_4, RPCBPROC_UADDR2TADDR, char *, xdr_wrapstring, netbuf, xdr_netbuf)
RPCB_CALL(rpcbproc_taddr2uaddr_4, RPCBPROC_TADDR2UADDR, netbuf, xdr_netbuf, char *, xdr_wrapstring)
RPCB_CALL(rpcbproc_getversaddr_4, RPCBPROC_GETVERSADDR, rpcb, xdr_rpcb, char *, xdr_wrapstring)
RPCB_CALL(rpcbproc_indirect_4, RPCBPROC_INDIRECT, rpcb_rmtcallargs, xdr_rpcb_rmtcallargs, rpcb_rmtcallres,
          xdr_rpcb_rmtcallres)
RPCB_CALL(rpcbproc_getaddrlist_4, RPCBPROC_GETADDRLIST, rpcb, xdr_rpcb, rpcb_entry_list_ptr, xdr_rpcb_entry_list_ptr)

// The result is three rpcb_stat records; the call hands back the first.
ZANDO_EXPORT rpcb_stat *
rpcbproc_getstat_4(void *argp, CLIENT *clnt)
{
   static rpcb_stat_byvers clnt_res;
   return RpcbCall(clnt, RPCBPROC_GETSTAT, CODER(xdr_void), argp, CODER(xdr_rpcb_stat_byvers), &clnt_res[0],
                   sizeof clnt_res);
}

}  // extern "C"

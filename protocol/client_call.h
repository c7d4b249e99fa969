/*
 * What the hand-written client calls of the NFS and MOUNT programs share:
 * each is one clnt_call with its procedure's coders and a timeout, and
 * returns the call's status unchanged; the caller supplies, clears and
 * releases the result record.
 */
#ifndef ZANDONFS_PROTOCOL_CLIENT_CALL_H
#define ZANDONFS_PROTOCOL_CLIENT_CALL_H

#include <rpc/rpc.h>

#define ZANDO_EXPORT __attribute__((visibility("default")))

namespace protocol {

/* The timeout of every call but the support probe. */
inline const struct timeval TIMEOUT = {25, 0};

inline enum clnt_stat
Call(CLIENT *clnt, rpcproc_t proc, xdrproc_t xargs, void *argp, xdrproc_t xres, void *resp,
     struct timeval timeout = TIMEOUT)
{
   return clnt_call(clnt, proc, xargs, reinterpret_cast<caddr_t>(argp), xres, reinterpret_cast<caddr_t>(resp), timeout);
}

// The library's call takes coders of one untyped signature.
template <typename T>
xdrproc_t
Coder(bool_t (*coder)(XDR *, T *))
{
   return reinterpret_cast<xdrproc_t>(coder);
}

inline xdrproc_t
VoidCoder()
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

}  // namespace protocol

#endif

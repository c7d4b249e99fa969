/*
 * The plug-in's UDP transport: a CLIENT of our own behind the RPC library's
 * client interface, so every call still goes through clnt_call and the bytes
 * on the wire are the library's.
 *
 * What it does that the library's UDP client does not:
 * - its socket is connected to the server's address, so the kernel drops
 *   datagrams from any other address or port;
 * - a datagram that is not the reply awaited (another xid, a late or repeated
 *   reply) is dropped without resending and without charging the call;
 * - the request is sent again, with the same xid, after an interval derived
 *   from the round trips measured for the procedure's timer class
 *   (round_trips.h), doubling up to a cap,
 *   until the call's own timeout: one lost datagram costs a fraction of a
 *   second, not the call;
 * - creation asks rpcbind for the server's port itself, within a deadline,
 *   and further clients of the same server are made without asking again;
 * - error texts are formatted into the caller's buffer, never a shared one.
 */
#ifndef ZANDONFS_TRANSPORT_H
#define ZANDONFS_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include <rpc/rpc.h>

namespace zando::transport {

/* Retransmission intervals, in microseconds. */
constexpr int64_t kFirstInterval = 1000000;  // before any round trip is measured
constexpr int64_t kMinInterval = 100000;
constexpr int64_t kMaxInterval = 1000000;  // cap of the first interval derived from measurement
constexpr int64_t kMaxBackoff = 4000000;   // cap of the doubling

/* The shortest bound on establishment: a silent peer is given this long even with a shorter session timeout. */
constexpr int64_t kMinCreateBound = 2000000;

/*
 * A connected UDP client of `prog`/`vers` on `host`, its port asked of the
 * host's rpcbind; the whole creation ends by `bound`.  On failure: null, with
 * the reason in the thread's rpc_createerr, as the library's clnt_create.
 */
CLIENT *CreateClient(const char *host, rpcprog_t prog, rpcvers_t vers, const struct timeval &bound);

/* A client of the server a client of ours reached, without a lookup; null with rpc_createerr set. */
CLIENT *CloneClient(CLIENT *clnt);

/* A connected UDP client of `prog`/`vers` at `addr` (used by tests and the rpcbind query). */
CLIENT *CreateClientAt(const struct sockaddr_in &addr, rpcprog_t prog, rpcvers_t vers);

/*
 * What a call through `clnt` makes of `bytes` arriving as a datagram for the
 * call in progress (its xid is the client's current one, CLGET_XID): the
 * status, and the results decoded into `resultsp` (release them with
 * clnt_freeres).  A datagram that is not the reply leaves RPC_TIMEDOUT, as a
 * call that goes on waiting.  For tests and fuzzing of the reply path.
 */
enum clnt_stat DecodeDatagram(CLIENT *clnt, const void *bytes, size_t len, xdrproc_t xresults, void *resultsp);

/* True when `clnt` is one of ours. */
bool IsOurs(const CLIENT *clnt);

/* The retransmission interval a call of `proc` through `clnt` would start with, in microseconds. */
int64_t FirstIntervalOf(CLIENT *clnt, rpcproc_t proc);

/*
 * The texts of the library's clnt_spcreateerror and clnt_sperror, byte for
 * byte, written into `buf` (truncated to `size`); returns `buf`.
 */
const char *FormatCreateError(const char *prefix, char *buf, size_t size);
const char *FormatCallError(CLIENT *clnt, const char *prefix, char *buf, size_t size);
const char *FormatRpcError(const struct rpc_err &err, const char *prefix, char *buf, size_t size);

/* A buffer large enough for any of these texts with a short prefix. */
struct ErrorText {
   char text[512];
};

}  // namespace zando::transport

#endif

/*
 * The plug-in's UDP transport: a CLIENT of our own behind the RPC library's
 * client interface, so every call still goes through clnt_call and the bytes
 * on the wire are the library's.  Built as the Linux kernel's NFS client
 * keeps its transport:
 *
 * - one socket per appliance address, shared by every session and thread of
 *   the host process (from a reserved port as root); a CLIENT is a thin
 *   handle onto it (its program, version, port and credentials), and the
 *   socket goes with the last handle (appliance_socket.h);
 * - many calls in flight, each with its own xid, deadline (counted from the
 *   host's call) and resend timer; no call waits behind another;
 * - a reply is matched by xid, from the call's port on any address of the
 *   appliance; stray, repeated and foreign datagrams do nothing, and a reply
 *   that cannot be decoded does not end the call before its timeout;
 * - the request is sent again, with the same xid, on timers per procedure
 *   (round_trips.h): Karn's rule, estimated and fixed first intervals;
 * - an ICMP error (port unreachable) ends the calls of session
 *   establishment at once with the library's status and text; a handle set
 *   to ride outages out (the session's, once established) waits for the
 *   appliance until the call's own timeout;
 * - creation resolves the name within its deadline, tries every address it
 *   gets (IPv6 too), and asks rpcbind as the library does (version 4
 *   GETADDR, then 3, then portmap version 2 GETPORT), with the library's
 *   statuses in the thread's rpc_createerr;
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

/* Retransmission intervals, in microseconds (round_trips.h). */
constexpr int64_t kFirstInterval = 1000000;  // before anything is known of the appliance
constexpr int64_t kMinInterval = 100000;     // floor of an interval from the round trips
constexpr int64_t kMaxInterval = 1000000;    // cap of an interval from the round trips
constexpr int64_t kFixedInterval = 1000000;  // first interval of the procedures that change state
/*
 * Each resend waits a quarter longer than the one before, up to 4 s.  Measured
 * (100 STATX in a row on one session, 20 % of the datagrams lost both ways,
 * eight runs each): doubling took 9 to 37 s, half again 6 to 24 s, a quarter
 * 5 to 13 s; the slowest of 16 threads x 50 STATX at 5 % loss was 1.2, 0.6
 * and 0.4 s.  With Karn's rule a lost datagram leaves its class the interval
 * it backed off to until a clean call, so the growth is paid again by the
 * next calls: a gentle one keeps that cheap, while the cap still spaces the
 * retries of an appliance that is away (ride-through, 25 s calls) and bounds
 * how long after its return a call waits; the cap made no difference to the
 * loss runs (a model of them gives the same times at 2 s and 4 s).
 */
constexpr int64_t kMaxBackoff = 4000000;
constexpr int64_t kBackoffNumerator = 5;
constexpr int64_t kBackoffDenominator = 4;

/* The shortest bound on creation: a silent peer is given this long even with a shorter session timeout. */
constexpr int64_t kMinCreateBound = 2000000;

/* The rpcbind queries of creation (program 100000). */
constexpr rpcvers_t kRpcbindVersion3 = 3;
constexpr rpcvers_t kRpcbindVersion4 = 4;
constexpr rpcproc_t kRpcbindGetaddr = 3;

/*
 * A UDP client of `prog`/`vers` on `host`, its port asked of the host's
 * rpcbind; the whole creation, name resolution included, ends by `bound`.
 * On failure: null, with the reason in the thread's rpc_createerr, as the
 * library's clnt_create.  Its calls end at an ICMP error, as the library's.
 */
CLIENT *CreateClient(const char *host, rpcprog_t prog, rpcvers_t vers, const struct timeval &bound);

/* A client of `prog`/`vers` at `addr`, without rpcbind (tests, fuzzing). */
CLIENT *CreateClientAt(const struct sockaddr_in &addr, rpcprog_t prog, rpcvers_t vers);

/* Replies from `addr` count as the appliance's, as if resolution had given it too (tests). */
void AddApplianceAddress(CLIENT *clnt, const struct sockaddr_in &addr);

/*
 * From now on the calls through `clnt` wait out an ICMP error or a dead path
 * until their own timeout (an appliance that restarts), instead of ending.
 */
void RideOutOutages(CLIENT *clnt);

/*
 * What a call through `clnt` makes of `bytes` arriving from the appliance
 * while it waits (its xid is the handle's last one, CLGET_XID): the status,
 * and the results decoded into `resultsp` (release them with clnt_freeres).
 * A datagram that is not the reply leaves RPC_TIMEDOUT, as a call that goes
 * on waiting.  The path a received datagram takes, for tests and fuzzing.
 */
enum clnt_stat DecodeDatagram(CLIENT *clnt, const void *bytes, size_t len, xdrproc_t xresults, void *resultsp);

/* True when `clnt` is one of ours. */
bool IsOurs(const CLIENT *clnt);

/* The retransmission interval a call of `proc` through `clnt` would start with, in microseconds. */
int64_t FirstIntervalOf(CLIENT *clnt, rpcproc_t proc);

/* The smoothed round trip measured for `proc`'s class on `clnt`'s appliance, in microseconds; 0: none. */
int64_t SmoothedTripOf(CLIENT *clnt, rpcproc_t proc);

/* Waits for the name lookups still running past their callers' deadlines (the last Done, before unloading). */
void WaitForLookups();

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

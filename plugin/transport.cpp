/*
 * The plug-in's UDP client (see transport.h for what it does and why).
 *
 * One call at a time per client: the client's lock is held for the whole
 * round trip, as the library's own UDP client does, so a client shared by
 * several threads serialises them rather than mixing their replies.
 */
#include "transport.h"
#include "raw_int.h"
#include "round_trips.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <utility>

namespace zando::transport {
namespace {

constexpr size_t kSendSize = 8800;   // the library's UDP message size: the largest NFS version 2 request
constexpr size_t kRecvSize = 65536;  // any datagram, so that an oversized one is read whole and dropped
// What establishment asks rpcbind: portmap version 2 GETPORT.
constexpr rpcprog_t kRpcbindProgram = PMAPPROG;
constexpr rpcvers_t kPortmapVersion = PMAPVERS;
constexpr rpcproc_t kPortmapGetPort = PMAPPROC_GETPORT;
constexpr uint16_t kRpcbindPort = 111;

int64_t
NowMicros()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t
Micros(const struct timeval &tv)
{
   return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

/* The estimates of one server's program, counted by the clients that share them. */
struct SharedRoundTrips {
   // The plug-in does without the C++ runtime: malloc and free, and null when memory runs out.
   static void *operator new(size_t size) noexcept { return malloc(size); }
   static void operator delete(void *mem) noexcept { free(mem); }

   RoundTrips estimates;
   std::atomic<int> refs{1};
};

/* A client's reference to the estimates it shares with the other clients of its server; empty without memory. */
class RoundTripsRef {
public:
   static RoundTripsRef New() { return RoundTripsRef(new SharedRoundTrips()); }

   RoundTripsRef(const RoundTripsRef &other) : shared_(other.shared_)
   {
      if (shared_ != nullptr) {
         shared_->refs.fetch_add(1, std::memory_order_relaxed);
      }
   }
   RoundTripsRef(RoundTripsRef &&other) noexcept : shared_(other.shared_) { other.shared_ = nullptr; }
   RoundTripsRef &operator=(const RoundTripsRef &) = delete;
   ~RoundTripsRef()
   {
      if (shared_ != nullptr && shared_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
         delete shared_;
      }
   }

   explicit operator bool() const { return shared_ != nullptr; }
   RoundTrips *operator->() const { return &shared_->estimates; }

private:
   explicit RoundTripsRef(SharedRoundTrips *shared) : shared_(shared) {}

   SharedRoundTrips *shared_;
};

/*
 * A client of ours, holding the CLIENT the RPC library sees; that CLIENT's
 * private pointer is the whole, which the destroy operation deletes.
 */
struct UdpClient {
   static void *operator new(size_t size) noexcept { return malloc(size); }
   static void operator delete(void *mem) noexcept { free(mem); }

   UdpClient(const struct sockaddr_in &server, rpcprog_t program, rpcvers_t version, RoundTripsRef estimates);
   ~UdpClient();
   UdpClient(const UdpClient &) = delete;
   UdpClient &operator=(const UdpClient &) = delete;

   CLIENT clnt{};
   int fd = -1;
   struct sockaddr_in addr;
   struct netbuf svcAddr {};
   rpcprog_t prog;
   rpcvers_t vers;
   uint32_t xid;                 // of the last call
   int64_t totalTimeout = -1;    // CLSET_TIMEOUT; -1: each call's own
   int64_t firstInterval = -1;   // CLSET_RETRY_TIMEOUT; -1: from the round trips
   bool refusedIsFinal = false;  // an ICMP refusal ends the call (rpcbind) instead of waiting for a retransmission
   bool closeOnDestroy = true;
   pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
   struct rpc_err err {};
   RoundTripsRef rtt;
   char sendBuf[kSendSize];
   char recvBuf[kRecvSize];
};

/* Holds a client's lock for as long as it lives. */
class Locked {
public:
   explicit Locked(pthread_mutex_t &lock) : lock_(lock) { pthread_mutex_lock(&lock_); }
   ~Locked() { pthread_mutex_unlock(&lock_); }
   Locked(const Locked &) = delete;
   Locked &operator=(const Locked &) = delete;

private:
   pthread_mutex_t &lock_;
};

UdpClient::~UdpClient()
{
   if (fd >= 0 && closeOnDestroy) {
      close(fd);
   }
   pthread_mutex_destroy(&lock);
}

UdpClient *
Of(CLIENT *clnt)
{
   return static_cast<UdpClient *>(clnt->cl_private);
}

/* The interval a call of `proc` through `cu` starts with: the one set, else from the round trips of its class. */
int64_t
FirstIntervalFor(const UdpClient &cu, rpcproc_t proc)
{
   return cu.firstInterval > 0 ? cu.firstInterval : cu.rtt->FirstInterval(TimerClassOf(cu.prog, cu.vers, proc));
}

void
SetSystemError(struct rpc_err &err, enum clnt_stat status, int errnum)
{
   memset(&err, 0, sizeof err);
   err.re_status = status;
   err.re_errno = errnum;
}

/* The call message: header, credentials and verifier, arguments; its length, or 0 when it does not fit. */
size_t
EncodeCall(CLIENT *clnt, UdpClient &cu, rpcproc_t proc, xdrproc_t xargs, void *argsp)
{
   XDR xdrs;
   xdrmem_create(&xdrs, cu.sendBuf, kSendSize, XDR_ENCODE);
   uint32_t header[6] = {cu.xid,
                         CALL,
                         RPC_MSG_VERSION,
                         static_cast<uint32_t>(cu.prog),
                         static_cast<uint32_t>(cu.vers),
                         static_cast<uint32_t>(proc)};
   bool ok = true;
   for (uint32_t &word : header) {
      ok = ok && xdr_u_int32_t(&xdrs, &word);
   }
   ok =
      ok && AUTH_MARSHALL(clnt->cl_auth, &xdrs) && AUTH_WRAP(clnt->cl_auth, &xdrs, xargs, static_cast<caddr_t>(argsp));
   const size_t len = ok ? XDR_GETPOS(&xdrs) : 0;
   XDR_DESTROY(&xdrs);
   return len;
}

bool
SendCall(UdpClient &cu, size_t len)
{
   for (int attempt = 0; attempt < 2; attempt++) {
      if (send(cu.fd, cu.sendBuf, len, 0) == static_cast<ssize_t>(len)) {
         return true;
      }
      // A refusal reported for an earlier datagram surfaces on this send once; the next one goes out.
      if (errno != ECONNREFUSED && errno != EINTR) {
         break;
      }
   }
   if (errno == ECONNREFUSED && !cu.refusedIsFinal) {
      return true;  // lost like any datagram; the retransmission tries again
   }
   SetSystemError(cu.err, RPC_CANTSEND, errno);
   return false;
}

/*
 * Drops every datagram that came before this call's request goes out.  Those
 * with another xid (late or repeated replies to earlier calls) the xid filter
 * would drop as well; what only this keeps out is one that already carries
 * the xid the call is about to send, as no reply can come before its request:
 * a late reply to an earlier call whose xid the caller gave this one
 * (CLSET_XID), or a datagram with the next xid (ours go up by one per call)
 * from the peer, or sent to a former holder of this port.
 */
void
DrainLeftovers(UdpClient &cu)
{
   while (recv(cu.fd, cu.recvBuf, kRecvSize, MSG_DONTWAIT) >= 0 || errno == ECONNREFUSED || errno == EINTR) {
   }
}

/* True when the datagram carries the xid of the call in progress: the only one that can be its reply. */
bool
CarriesTheCallsXid(const UdpClient &cu, const void *bytes, size_t len)
{
   uint32_t xid;
   if (len < sizeof xid) {
      return false;
   }
   memcpy(&xid, bytes, sizeof xid);
   return ntohl(xid) == cu.xid;
}

/* The status of a reply whose header decoded; on success its results are decoded too. */
void
ReadDecodedReply(CLIENT *clnt, UdpClient &cu, XDR *xdrs, struct rpc_msg &reply, xdrproc_t xresults, void *resultsp)
{
   if (RawInt(reply.rm_reply.rp_stat) == MSG_ACCEPTED && RawInt(reply.acpted_rply.ar_stat) == SUCCESS) {
      cu.err.re_status = RPC_SUCCESS;
   } else {
      _seterr_reply(&reply, &cu.err);
   }
   if (cu.err.re_status != RPC_SUCCESS) {
      return;
   }
   if (!AUTH_VALIDATE(clnt->cl_auth, &reply.acpted_rply.ar_verf)) {
      cu.err.re_status = RPC_AUTHERROR;
      cu.err.re_why = AUTH_INVALIDRESP;
   } else if (!AUTH_UNWRAP(clnt->cl_auth, xdrs, xresults, static_cast<caddr_t>(resultsp))) {
      cu.err.re_status = RPC_CANTDECODERES;
   }
}

/* Decodes the reply awaited; the call's status goes to cu.err. */
void
DecodeReply(CLIENT *clnt, UdpClient &cu, size_t len, xdrproc_t xresults, void *resultsp)
{
   XDR xdrs;
   xdrmem_create(&xdrs, cu.recvBuf, static_cast<u_int>(len), XDR_DECODE);
   struct rpc_msg reply;
   memset(&reply, 0, sizeof reply);
   reply.acpted_rply.ar_verf = _null_auth;
   reply.acpted_rply.ar_results.where = nullptr;
   reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
   memset(&cu.err, 0, sizeof cu.err);
   if (xdr_replymsg(&xdrs, &reply)) {
      ReadDecodedReply(clnt, cu, &xdrs, reply, xresults, resultsp);
   } else {
      cu.err.re_status = RPC_CANTDECODERES;
   }
   // The verifier is allocated as soon as it is read, even when a later field fails to decode.  Only an
   // accepted reply has one: in a denied reply the same storage holds the rejection.
   if (RawInt(reply.rm_reply.rp_stat) == MSG_ACCEPTED && reply.acpted_rply.ar_verf.oa_base != nullptr) {
      xdrs.x_op = XDR_FREE;
      xdr_opaque_auth(&xdrs, &reply.acpted_rply.ar_verf);
   }
   XDR_DESTROY(&xdrs);
}

enum class Receipt { kReply, kNothing, kFailed };

/* Reads what has arrived; kReply once the awaited reply is among it. */
Receipt
ReceiveReply(UdpClient &cu, size_t *len)
{
   for (;;) {
      ssize_t n = recv(cu.fd, cu.recvBuf, kRecvSize, MSG_DONTWAIT);
      if (n < 0) {
         if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Receipt::kNothing;
         }
         if (errno == EINTR || (errno == ECONNREFUSED && !cu.refusedIsFinal)) {
            continue;
         }
         SetSystemError(cu.err, RPC_CANTRECV, errno);
         return Receipt::kFailed;
      }
      if (CarriesTheCallsXid(cu, cu.recvBuf, static_cast<size_t>(n))) {
         *len = static_cast<size_t>(n);
         return Receipt::kReply;
      }
   }
}

/* Waits until `until` (monotonic microseconds) for a datagram; false on a poll failure. */
bool
WaitReadable(UdpClient &cu, int64_t until)
{
   int64_t left = until - NowMicros();
   if (left <= 0) {
      return true;
   }
   struct pollfd pfd = {cu.fd, POLLIN, 0};
   int ms = static_cast<int>((left + 999) / 1000);
   if (poll(&pfd, 1, ms) < 0 && errno != EINTR) {
      SetSystemError(cu.err, RPC_CANTRECV, errno);
      return false;
   }
   return true;
}

/* Sends, waits, resends with the same xid; the outcome goes to cu.err. */
void
RoundTrip(CLIENT *clnt, UdpClient &cu, rpcproc_t proc, size_t len, int64_t timeout, xdrproc_t xresults, void *resultsp)
{
   const int64_t start = NowMicros();
   if (!SendCall(cu, len)) {
      return;
   }
   // A call without a timeout is sent and not waited for, as with the library's clients.
   if (timeout <= 0) {
      SetSystemError(cu.err, RPC_TIMEDOUT, 0);
      return;
   }
   const int64_t deadline = start + timeout;
   int64_t interval = FirstIntervalFor(cu, proc);
   int64_t resendAt = start + interval;
   for (;;) {
      size_t replyLen = 0;
      Receipt receipt = ReceiveReply(cu, &replyLen);
      if (receipt == Receipt::kFailed) {
         return;
      }
      if (receipt == Receipt::kReply) {
         DecodeReply(clnt, cu, replyLen, xresults, resultsp);
         cu.rtt->Sample(TimerClassOf(cu.prog, cu.vers, proc), NowMicros() - start);
         return;
      }
      const int64_t now = NowMicros();
      if (now >= deadline) {
         SetSystemError(cu.err, RPC_TIMEDOUT, 0);
         return;
      }
      if (now >= resendAt) {
         if (!SendCall(cu, len)) {
            return;
         }
         interval = interval * 2 > kMaxBackoff ? kMaxBackoff : interval * 2;
         resendAt = now + interval;
      }
      if (!WaitReadable(cu, resendAt < deadline ? resendAt : deadline)) {
         return;
      }
   }
}

enum clnt_stat
UdpCall(CLIENT *clnt, rpcproc_t proc, xdrproc_t xargs, void *argsp, xdrproc_t xresults, void *resultsp,
        struct timeval timeout)
{
   UdpClient &cu = *Of(clnt);
   const Locked locked(cu.lock);
   cu.xid++;
   const size_t len = EncodeCall(clnt, cu, proc, xargs, argsp);
   if (len == 0) {
      SetSystemError(cu.err, RPC_CANTENCODEARGS, 0);
   } else {
      DrainLeftovers(cu);
      RoundTrip(clnt, cu, proc, len, cu.totalTimeout >= 0 ? cu.totalTimeout : Micros(timeout), xresults, resultsp);
   }
   return cu.err.re_status;
}

void
UdpAbort(CLIENT *)
{
}

void
UdpGetErr(CLIENT *clnt, struct rpc_err *errp)
{
   *errp = Of(clnt)->err;
}

bool_t
UdpFreeRes(CLIENT *, xdrproc_t xres, void *resp)
{
   XDR xdrs;
   memset(&xdrs, 0, sizeof xdrs);
   xdrs.x_op = XDR_FREE;
   return (*reinterpret_cast<bool_t (*)(XDR *, void *)>(xres))(&xdrs, resp);
}

void
UdpDestroy(CLIENT *clnt)
{
   delete Of(clnt);
}

bool_t
UdpControl(CLIENT *clnt, u_int request, void *info)
{
   UdpClient &cu = *Of(clnt);
   switch (request) {
   case CLSET_FD_CLOSE:
      cu.closeOnDestroy = true;
      return TRUE;
   case CLSET_FD_NCLOSE:
      cu.closeOnDestroy = false;
      return TRUE;
   case CLSET_CONNECT:
      return TRUE;  // always connected
   }
   if (info == nullptr) {
      return FALSE;
   }
   struct timeval *tv = static_cast<struct timeval *>(info);
   switch (request) {
   case CLSET_TIMEOUT:
      cu.totalTimeout = Micros(*tv);
      return TRUE;
   case CLGET_TIMEOUT:
      if (cu.totalTimeout < 0) {
         return FALSE;
      }
      tv->tv_sec = static_cast<decltype(tv->tv_sec)>(cu.totalTimeout / 1000000);
      tv->tv_usec = static_cast<decltype(tv->tv_usec)>(cu.totalTimeout % 1000000);
      return TRUE;
   case CLSET_RETRY_TIMEOUT:
      cu.firstInterval = Micros(*tv);
      return TRUE;
   case CLGET_RETRY_TIMEOUT: {
      const int64_t first = FirstIntervalFor(cu, NULLPROC);
      tv->tv_sec = static_cast<decltype(tv->tv_sec)>(first / 1000000);
      tv->tv_usec = static_cast<decltype(tv->tv_usec)>(first % 1000000);
      return TRUE;
   }
   case CLGET_SERVER_ADDR:
      memcpy(info, &cu.addr, sizeof cu.addr);
      return TRUE;
   case CLGET_SVC_ADDR:
      *static_cast<struct netbuf *>(info) = cu.svcAddr;
      return TRUE;
   case CLGET_FD:
      *static_cast<int *>(info) = cu.fd;
      return TRUE;
   case CLGET_XID:
      *static_cast<uint32_t *>(info) = cu.xid;
      return TRUE;
   case CLSET_XID:
      // The next call carries the xid given.
      cu.xid = *static_cast<uint32_t *>(info) - 1;
      return TRUE;
   case CLGET_VERS:
      *static_cast<uint32_t *>(info) = static_cast<uint32_t>(cu.vers);
      return TRUE;
   case CLSET_VERS:
      cu.vers = *static_cast<uint32_t *>(info);
      return TRUE;
   case CLGET_PROG:
      *static_cast<uint32_t *>(info) = static_cast<uint32_t>(cu.prog);
      return TRUE;
   case CLSET_PROG:
      cu.prog = *static_cast<uint32_t *>(info);
      return TRUE;
   default:
      return FALSE;
   }
}

CLIENT::clnt_ops gUdpOps = {UdpCall, UdpAbort, UdpGetErr, UdpFreeRes, UdpDestroy, UdpControl};

void
SetCreateError(enum clnt_stat status, int errnum)
{
   memset(&rpc_createerr, 0, sizeof rpc_createerr);
   rpc_createerr.cf_stat = status;
   rpc_createerr.cf_error.re_errno = errnum;
}

/* Xids that another process, or an earlier client of this one, is unlikely to have used with the same port. */
uint32_t
FirstXid()
{
   uint32_t xid = 0;
   if (getrandom(&xid, sizeof xid, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof xid)) {
      static std::atomic<uint32_t> counter{0};
      xid = static_cast<uint32_t>(NowMicros()) ^ (static_cast<uint32_t>(getpid()) << 16) ^
            counter.fetch_add(0x9E3779B9u, std::memory_order_relaxed);
   }
   return xid;
}

/* A socket connected to `addr`, from a reserved port when the process may bind one; -1 with errno set. */
int
ConnectedSocket(const struct sockaddr_in &addr)
{
   int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
   if (fd < 0) {
      return -1;
   }
   if (geteuid() == 0) {
      // As the library's clients: a server may insist on a reserved source port; without one, any port.
      (void)bindresvport(fd, nullptr);
   }
   if (connect(fd, reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
   }
   return fd;
}

/*
 * AUTH_NONE credentials of our own: the library's authnone_create reads its
 * shared instance outside its lock, so two threads creating clients at once
 * may each allocate one and lose the other.
 */
void
NoneNextVerf(AUTH *)
{
}

int
NoneMarshal(AUTH *, XDR *xdrs)
{
   // Credentials, then verifier: flavor AUTH_NONE with an empty body each.
   uint32_t words[4] = {AUTH_NONE, 0, AUTH_NONE, 0};
   for (uint32_t &word : words) {
      if (!xdr_u_int32_t(xdrs, &word)) {
         return FALSE;
      }
   }
   return TRUE;
}

int
NoneValidate(AUTH *, struct opaque_auth *)
{
   return TRUE;
}

int
NoneRefresh(AUTH *, void *)
{
   return FALSE;
}

void
NoneDestroy(AUTH *)
{
}

int
NoneWrap(AUTH *, XDR *xdrs, xdrproc_t xfunc, caddr_t where)
{
   return (*reinterpret_cast<bool_t (*)(XDR *, caddr_t)>(xfunc))(xdrs, where);
}

AUTH::auth_ops gNoneOps = {NoneNextVerf, NoneMarshal, NoneValidate, NoneRefresh, NoneDestroy, NoneWrap, NoneWrap};
AUTH gNoneAuth = {{AUTH_NONE, nullptr, 0}, {AUTH_NONE, nullptr, 0}, {}, &gNoneOps, nullptr};

UdpClient::UdpClient(const struct sockaddr_in &server, rpcprog_t program, rpcvers_t version, RoundTripsRef estimates)
    : addr(server), prog(program), vers(version), xid(FirstXid()), rtt(std::move(estimates))
{
   svcAddr.len = svcAddr.maxlen = sizeof addr;
   svcAddr.buf = &addr;
   clnt.cl_ops = &gUdpOps;
   clnt.cl_private = this;
   clnt.cl_auth = &gNoneAuth;
}

CLIENT *
NewClient(const struct sockaddr_in &addr, rpcprog_t prog, rpcvers_t vers, RoundTripsRef rtt)
{
   std::unique_ptr<UdpClient> cu(rtt ? new UdpClient(addr, prog, vers, std::move(rtt)) : nullptr);
   if (cu == nullptr) {
      SetCreateError(RPC_SYSTEMERROR, ENOMEM);
      return nullptr;
   }
   cu->fd = ConnectedSocket(addr);
   if (cu->fd < 0) {
      SetCreateError(RPC_SYSTEMERROR, errno);
      return nullptr;
   }
   return &cu.release()->clnt;
}

/* The host's IPv4 address (the "udp" transport is IPv4); false with rpc_createerr set. */
bool
ResolveHost(const char *host, struct sockaddr_in *addr)
{
   if (host == nullptr) {
      SetCreateError(RPC_UNKNOWNHOST, 0);
      return false;
   }
   struct addrinfo hints;
   memset(&hints, 0, sizeof hints);
   hints.ai_family = AF_INET;
   hints.ai_socktype = SOCK_DGRAM;
   hints.ai_protocol = IPPROTO_UDP;
   struct addrinfo *res = nullptr;
   if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
      SetCreateError(RPC_UNKNOWNHOST, 0);
      return false;
   }
   memcpy(addr, res->ai_addr, sizeof *addr);
   freeaddrinfo(res);
   return true;
}

bool_t
XdrGetPortArgs(XDR *xdrs, void *argsp)
{
   auto *words = static_cast<uint32_t *>(argsp);
   for (int i = 0; i < 4; i++) {
      if (!xdr_u_int32_t(xdrs, &words[i])) {
         return FALSE;
      }
   }
   return TRUE;
}

bool_t
XdrPort(XDR *xdrs, void *resultsp)
{
   return xdr_u_int32_t(xdrs, static_cast<uint32_t *>(resultsp));
}

/* The UDP port of `prog`/`vers` at `addr`, asked of rpcbind's version 2 service before `deadline`; 0 on failure. */
uint16_t
AskRpcbind(const struct sockaddr_in &addr, rpcprog_t prog, rpcvers_t vers, int64_t deadline)
{
   struct sockaddr_in rpcbind = addr;
   rpcbind.sin_port = htons(kRpcbindPort);
   CLIENT *pmap = NewClient(rpcbind, kRpcbindProgram, kPortmapVersion, RoundTripsRef::New());
   if (pmap == nullptr) {
      return 0;
   }
   // Nothing listening there is an answer: no need to wait out the deadline.
   Of(pmap)->refusedIsFinal = true;
   uint32_t args[4] = {static_cast<uint32_t>(prog), static_cast<uint32_t>(vers), IPPROTO_UDP, 0};
   uint32_t port = 0;
   int64_t left = deadline - NowMicros();
   struct timeval tv = {static_cast<decltype(tv.tv_sec)>(left > 0 ? left / 1000000 : 0),
                        static_cast<decltype(tv.tv_usec)>(left > 0 ? left % 1000000 : 0)};
   enum clnt_stat st = clnt_call(pmap, kPortmapGetPort, reinterpret_cast<xdrproc_t>(XdrGetPortArgs), args,
                                 reinterpret_cast<xdrproc_t>(XdrPort), &port, tv);
   if (st == RPC_TIMEDOUT) {
      // As the library reports a silent rpcbind.
      SetCreateError(RPC_TIMEDOUT, 0);
      port = 0;
   } else if (st != RPC_SUCCESS) {
      SetCreateError(RPC_PMAPFAILURE, 0);
      clnt_geterr(pmap, &rpc_createerr.cf_error);
      port = 0;
   } else if (port == 0 || port > 65535) {
      SetCreateError(RPC_PROGNOTREGISTERED, 0);
      port = 0;
   }
   auth_destroy(pmap->cl_auth);
   clnt_destroy(pmap);
   return static_cast<uint16_t>(port);
}

}  // namespace

CLIENT *
CreateClientAt(const struct sockaddr_in &addr, rpcprog_t prog, rpcvers_t vers)
{
   return NewClient(addr, prog, vers, RoundTripsRef::New());
}

CLIENT *
CreateClient(const char *host, rpcprog_t prog, rpcvers_t vers, const struct timeval &bound)
{
   const int64_t limit = Micros(bound) < kMinCreateBound ? kMinCreateBound : Micros(bound);
   const int64_t deadline = NowMicros() + limit;
   struct sockaddr_in addr;
   if (!ResolveHost(host, &addr)) {
      return nullptr;
   }
   uint16_t port = AskRpcbind(addr, prog, vers, deadline);
   if (port == 0) {
      return nullptr;
   }
   addr.sin_port = htons(port);
   return NewClient(addr, prog, vers, RoundTripsRef::New());
}

CLIENT *
CloneClient(CLIENT *clnt)
{
   if (clnt == nullptr || !IsOurs(clnt)) {
      SetCreateError(RPC_UNKNOWNADDR, 0);
      return nullptr;
   }
   const UdpClient &cu = *Of(clnt);
   return NewClient(cu.addr, cu.prog, cu.vers, RoundTripsRef(cu.rtt));
}

enum clnt_stat
DecodeDatagram(CLIENT *clnt, const void *bytes, size_t len, xdrproc_t xresults, void *resultsp)
{
   UdpClient &cu = *Of(clnt);
   if (len > kRecvSize || !CarriesTheCallsXid(cu, bytes, len)) {
      SetSystemError(cu.err, RPC_TIMEDOUT, 0);  // not a reply: the call would go on waiting
      return cu.err.re_status;
   }
   memcpy(cu.recvBuf, bytes, len);
   DecodeReply(clnt, cu, len, xresults, resultsp);
   return cu.err.re_status;
}

bool
IsOurs(const CLIENT *clnt)
{
   return clnt != nullptr && clnt->cl_ops == &gUdpOps;
}

int64_t
FirstIntervalOf(CLIENT *clnt, rpcproc_t proc)
{
   if (!IsOurs(clnt)) {
      return -1;
   }
   return FirstIntervalFor(*Of(clnt), proc);
}

}  // namespace zando::transport

/*
 * The transport's CLIENT handles (see transport.h): the call, its encoding
 * and decoding, the timers it reads and feeds, and the control operations.
 *
 * A handle is shared by the threads of its session: what it holds besides
 * its settings is its credentials and the status of its last call, both
 * under its lock, which no call holds while it waits.
 */
#include "transport.h"
#include "locked.h"

#include "client_handle.h"
#include "raw_int.h"
#include "round_trips.h"

#include <errno.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <memory>

namespace zando::transport {
namespace {

constexpr size_t kSendSize = 8800;           // the library's UDP message size: the largest NFS version 2 request
constexpr int64_t kShortestInterval = 1000;  // an interval set to less would resend without pause

int64_t
Micros(const struct timeval &tv)
{
   return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

void
ToTimeval(int64_t micros, struct timeval *tv)
{
   tv->tv_sec = static_cast<decltype(tv->tv_sec)>(micros / 1000000);
   tv->tv_usec = static_cast<decltype(tv->tv_usec)>(micros % 1000000);
}

/*
 * A handle of ours, holding the CLIENT the RPC library sees; that CLIENT's
 * private pointer is the whole, which the destroy operation deletes.
 */
struct UdpClient {
   // The plug-in does without the C++ runtime: malloc and free, and null when memory runs out.
   static void *operator new(size_t size) noexcept { return malloc(size); }
   static void operator delete(void *mem) noexcept { free(mem); }

   UdpClient(ApplianceSocket *s, const Address &address, rpcprog_t program, rpcvers_t version);
   ~UdpClient();
   UdpClient(const UdpClient &) = delete;
   UdpClient &operator=(const UdpClient &) = delete;

   /* The xid of the next call: the one CLSET_XID gave, else the socket's next. */
   uint32_t TakeXid();

   CLIENT clnt{};
   ApplianceSocket *socket;
   Address to;
   struct netbuf svcAddr {};
   std::atomic<uint32_t> prog;
   std::atomic<uint32_t> vers;
   std::atomic<int64_t> totalTimeout{-1};   // CLSET_TIMEOUT; -1: each call's own
   std::atomic<int64_t> firstInterval{-1};  // CLSET_RETRY_TIMEOUT; -1: from the timers
   std::atomic<bool> refusalEnds{true};
   pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // what follows, and the credentials' state
   struct rpc_err err {};
   uint32_t lastXid = 0;
   bool xidGiven = false;
   uint32_t givenXid = 0;
};

UdpClient::UdpClient(ApplianceSocket *s, const Address &address, rpcprog_t program, rpcvers_t version)
    : socket(s), to(address), prog(static_cast<uint32_t>(program)), vers(static_cast<uint32_t>(version))
{
   svcAddr.len = svcAddr.maxlen = to.len;
   svcAddr.buf = &to.ss;
}

UdpClient::~UdpClient()
{
   socket->Release();
   pthread_mutex_destroy(&lock);
}

uint32_t
UdpClient::TakeXid()
{
   const Locked locked(lock);
   if (xidGiven) {
      xidGiven = false;
      lastXid = givenXid;
   } else {
      lastXid = socket->NextXid();
   }
   return lastXid;
}

UdpClient *
Of(CLIENT *clnt)
{
   return static_cast<UdpClient *>(clnt->cl_private);
}

TimerClass
ClassOf(const UdpClient &cu, rpcproc_t proc)
{
   return TimerClassOf(cu.prog.load(), cu.vers.load(), proc);
}

/* The interval a call of `proc` through `cu` starts with: the one set, else from the appliance's timers. */
int64_t
FirstIntervalFor(UdpClient &cu, rpcproc_t proc)
{
   const int64_t set = cu.firstInterval.load();
   if (set >= 0) {
      return set < kShortestInterval ? kShortestInterval : set;
   }
   return cu.socket->Timers().FirstInterval(ClassOf(cu, proc));
}

void
SetError(struct rpc_err &err, enum clnt_stat status, int errnum)
{
   memset(&err, 0, sizeof err);
   err.re_status = status;
   err.re_errno = errnum;
}

/* The call message: header, credentials and verifier, arguments; its length, or 0 when it does not fit. */
size_t
EncodeCall(CLIENT *clnt, UdpClient &cu, uint32_t xid, rpcproc_t proc, xdrproc_t xargs, void *argsp, char *buf)
{
   XDR xdrs;
   xdrmem_create(&xdrs, buf, kSendSize, XDR_ENCODE);
   uint32_t header[6] = {xid, CALL, RPC_MSG_VERSION, cu.prog.load(), cu.vers.load(), static_cast<uint32_t>(proc)};
   bool ok = true;
   for (uint32_t &word : header) {
      ok = ok && xdr_u_int32_t(&xdrs, &word);
   }
   if (ok) {
      const Locked locked(cu.lock);
      ok = AUTH_MARSHALL(clnt->cl_auth, &xdrs);
   }
   ok = ok && AUTH_WRAP(clnt->cl_auth, &xdrs, xargs, static_cast<caddr_t>(argsp));
   const size_t len = ok ? XDR_GETPOS(&xdrs) : 0;
   XDR_DESTROY(&xdrs);
   return len;
}

/* A reply being decoded for one call: where its results go and the status it gives. */
struct ReplyDecoding {
   CLIENT *clnt;
   xdrproc_t xresults;
   void *resultsp;
   struct rpc_err err;
};

/* The status of a reply whose header decoded; on success its results are decoded too. */
void
ReadDecodedReply(ReplyDecoding &d, XDR *xdrs, struct rpc_msg &reply)
{
   if (RawInt(reply.rm_reply.rp_stat) == MSG_ACCEPTED && RawInt(reply.acpted_rply.ar_stat) == SUCCESS) {
      d.err.re_status = RPC_SUCCESS;
   } else {
      _seterr_reply(&reply, &d.err);
   }
   if (d.err.re_status != RPC_SUCCESS) {
      return;
   }
   bool valid;
   {
      const Locked locked(Of(d.clnt)->lock);
      valid = AUTH_VALIDATE(d.clnt->cl_auth, &reply.acpted_rply.ar_verf);
   }
   if (!valid) {
      d.err.re_status = RPC_AUTHERROR;
      d.err.re_why = AUTH_INVALIDRESP;
   } else if (!AUTH_UNWRAP(d.clnt->cl_auth, xdrs, d.xresults, static_cast<caddr_t>(d.resultsp))) {
      d.err.re_status = RPC_CANTDECODERES;
   }
}

void
FreeResults(xdrproc_t xres, void *resp)
{
   if (xres == nullptr || resp == nullptr) {
      return;
   }
   XDR xdrs;
   memset(&xdrs, 0, sizeof xdrs);
   xdrs.x_op = XDR_FREE;
   (void)(*reinterpret_cast<bool_t (*)(XDR *, void *)>(xres))(&xdrs, resp);
}

/* ReplyCheck of a call: decodes the reply; false, its partial results released, when it cannot be decoded. */
bool
DecodeReply(void *context, const char *bytes, size_t len)
{
   ReplyDecoding &d = *static_cast<ReplyDecoding *>(context);
   XDR xdrs;
   xdrmem_create(&xdrs, const_cast<char *>(bytes), static_cast<u_int>(len), XDR_DECODE);
   struct rpc_msg reply;
   memset(&reply, 0, sizeof reply);
   reply.acpted_rply.ar_verf = _null_auth;
   reply.acpted_rply.ar_results.where = nullptr;
   reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
   memset(&d.err, 0, sizeof d.err);
   if (xdr_replymsg(&xdrs, &reply)) {
      ReadDecodedReply(d, &xdrs, reply);
   } else {
      d.err.re_status = RPC_CANTDECODERES;
   }
   // The verifier is allocated as soon as it is read, even when a later field fails to decode.  Only an
   // accepted reply has one: in a denied reply the same storage holds the rejection.
   if (RawInt(reply.rm_reply.rp_stat) == MSG_ACCEPTED && reply.acpted_rply.ar_verf.oa_base != nullptr) {
      xdrs.x_op = XDR_FREE;
      xdr_opaque_auth(&xdrs, &reply.acpted_rply.ar_verf);
   }
   XDR_DESTROY(&xdrs);
   if (d.err.re_status == RPC_CANTDECODERES) {
      FreeResults(d.xresults, d.resultsp);  // ready for the next datagram
      return false;
   }
   return true;
}

/* The status of a call from how it ended. */
void
StatusOf(const CallResult &r, const ReplyDecoding &d, struct rpc_err *err)
{
   switch (r.kind) {
   case CallResult::kReplied:
      *err = d.err;
      break;
   case CallResult::kUndecodable:
      SetError(*err, RPC_CANTDECODERES, 0);
      break;
   case CallResult::kRefused:
   case CallResult::kRecvFailed:
      SetError(*err, RPC_CANTRECV, r.errnum);
      break;
   case CallResult::kSendFailed:
      SetError(*err, RPC_CANTSEND, r.errnum);
      break;
   case CallResult::kTimedOut:
      SetError(*err, RPC_TIMEDOUT, 0);
      break;
   }
}

/*
 * Karn's rule: a round trip only from a call sent once; a call sent again leaves the class its backed-off
 * interval.  That interval is the class's own grown once per resend of this call, as the kernel's client
 * counts the timeouts of the last request, not the interval the call started from grown again: calls that
 * each lose a datagram would otherwise climb to the cap one after another, and a short call (a session's
 * ping) would get only a few sends.
 */
void
FeedTimers(UdpClient &cu, rpcproc_t proc, const CallResult &r)
{
   RoundTrips &timers = cu.socket->Timers();
   const TimerClass timer = ClassOf(cu, proc);
   if (r.kind == CallResult::kReplied && r.sends == 1) {
      timers.Sample(timer, r.endedAt - r.firstSentAt);
   } else if ((r.kind == CallResult::kReplied || r.kind == CallResult::kTimedOut) && r.sends > 1) {
      int64_t interval = timers.BaseInterval(timer);
      for (int i = 1; i < r.sends; i++) {
         interval = NextInterval(interval);
      }
      timers.BackOff(timer, interval);
   }
}

struct FreeDeleter {
   void operator()(void *p) const { free(p); }
};

/* Sends, waits, resends; the outcome goes to `err`. */
void
RoundTrip(CLIENT *clnt, UdpClient &cu, rpcproc_t proc, int64_t start, int64_t timeout, xdrproc_t xargs, void *argsp,
          xdrproc_t xresults, void *resultsp, struct rpc_err *err)
{
   std::unique_ptr<char, FreeDeleter> buf(static_cast<char *>(malloc(kSendSize)));
   if (!buf) {
      SetError(*err, RPC_SYSTEMERROR, ENOMEM);
      return;
   }
   CallParams params{};
   params.xid = cu.TakeXid();
   params.to = cu.to;
   params.refusalEnds = cu.refusalEnds.load();
   params.deadline = start + timeout;
   params.firstInterval = FirstIntervalFor(cu, proc);
   const size_t len = EncodeCall(clnt, cu, params.xid, proc, xargs, argsp, buf.get());
   if (len == 0) {
      SetError(*err, RPC_CANTENCODEARGS, 0);
      return;
   }
   // A call without a timeout is sent and not waited for, as with the library's clients.
   if (timeout <= 0) {
      int errnum = 0;
      const bool sent = cu.socket->SendOnce(params, buf.get(), len, &errnum);
      SetError(*err, sent ? RPC_TIMEDOUT : RPC_CANTSEND, sent ? 0 : errnum);
      return;
   }
   ReplyDecoding decoding{clnt, xresults, resultsp, {}};
   params.check = DecodeReply;
   params.context = &decoding;
   const CallResult result = cu.socket->Exchange(params, buf.get(), len);
   StatusOf(result, decoding, err);
   FeedTimers(cu, proc, result);
}

enum clnt_stat
UdpCall(CLIENT *clnt, rpcproc_t proc, xdrproc_t xargs, void *argsp, xdrproc_t xresults, void *resultsp,
        struct timeval timeout)
{
   // The call's time counts from here, the host's call.
   const int64_t start = NowMicros();
   UdpClient &cu = *Of(clnt);
   const int64_t total = cu.totalTimeout.load();
   struct rpc_err err;
   RoundTrip(clnt, cu, proc, start, total >= 0 ? total : Micros(timeout), xargs, argsp, xresults, resultsp, &err);
   const Locked locked(cu.lock);
   cu.err = err;
   return err.re_status;
}

void
UdpAbort(CLIENT *)
{
}

void
UdpGetErr(CLIENT *clnt, struct rpc_err *errp)
{
   UdpClient &cu = *Of(clnt);
   const Locked locked(cu.lock);
   *errp = cu.err;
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

/* Control requests about timing. */
bool_t
TimeControl(UdpClient &cu, u_int request, struct timeval *tv)
{
   switch (request) {
   case CLSET_TIMEOUT:
      cu.totalTimeout = Micros(*tv);
      return TRUE;
   case CLGET_TIMEOUT:
      if (cu.totalTimeout.load() < 0) {
         return FALSE;
      }
      ToTimeval(cu.totalTimeout.load(), tv);
      return TRUE;
   case CLSET_RETRY_TIMEOUT:
      cu.firstInterval = Micros(*tv);
      return TRUE;
   case CLGET_RETRY_TIMEOUT:
      ToTimeval(FirstIntervalFor(cu, NULLPROC), tv);
      return TRUE;
   default:
      return FALSE;
   }
}

/* Control requests about the handle's identity: address, descriptor, xid, program, version. */
bool_t
IdentityControl(UdpClient &cu, u_int request, void *info)
{
   const Locked locked(cu.lock);
   switch (request) {
   case CLGET_SERVER_ADDR:
      memcpy(info, &cu.to.ss, cu.to.len);
      return TRUE;
   case CLGET_SVC_ADDR:
      *static_cast<struct netbuf *>(info) = cu.svcAddr;
      return TRUE;
   case CLGET_FD:
      *static_cast<int *>(info) = cu.socket->Fd();
      return TRUE;
   case CLGET_XID:
      *static_cast<uint32_t *>(info) = cu.lastXid;
      return TRUE;
   case CLSET_XID:
      // The next call carries the xid given.
      cu.givenXid = *static_cast<uint32_t *>(info);
      cu.xidGiven = true;
      return TRUE;
   case CLGET_VERS:
      *static_cast<uint32_t *>(info) = cu.vers.load();
      return TRUE;
   case CLSET_VERS:
      cu.vers = *static_cast<uint32_t *>(info);
      return TRUE;
   case CLGET_PROG:
      *static_cast<uint32_t *>(info) = cu.prog.load();
      return TRUE;
   case CLSET_PROG:
      cu.prog = *static_cast<uint32_t *>(info);
      return TRUE;
   default:
      return FALSE;
   }
}

bool_t
UdpControl(CLIENT *clnt, u_int request, void *info)
{
   UdpClient &cu = *Of(clnt);
   switch (request) {
   // The socket is the appliance's, closed with its last handle, and never connected: replies come from any
   // address of the appliance.
   case CLSET_FD_CLOSE:
   case CLSET_FD_NCLOSE:
   case CLSET_CONNECT:
      return TRUE;
   default:
      break;
   }
   if (info == nullptr) {
      return FALSE;
   }
   if (TimeControl(cu, request, static_cast<struct timeval *>(info))) {
      return TRUE;
   }
   return IdentityControl(cu, request, info);
}

CLIENT::clnt_ops gUdpOps = {UdpCall, UdpAbort, UdpGetErr, UdpFreeRes, UdpDestroy, UdpControl};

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

}  // namespace

void
SetCreateError(enum clnt_stat status, int errnum)
{
   memset(&rpc_createerr, 0, sizeof rpc_createerr);
   rpc_createerr.cf_stat = status;
   rpc_createerr.cf_error.re_errno = errnum;
}

CLIENT *
NewClient(ApplianceSocket *socket, const Address &to, rpcprog_t prog, rpcvers_t vers)
{
   UdpClient *cu = new UdpClient(socket, to, prog, vers);
   if (cu == nullptr) {
      socket->Release();
      SetCreateError(RPC_SYSTEMERROR, ENOMEM);
      return nullptr;
   }
   cu->clnt.cl_ops = &gUdpOps;
   cu->clnt.cl_private = cu;
   cu->clnt.cl_auth = &gNoneAuth;
   return &cu->clnt;
}

ApplianceSocket &
SocketOf(CLIENT *clnt)
{
   return *Of(clnt)->socket;
}

CLIENT *
CreateClientAt(const struct sockaddr_in &addr, rpcprog_t prog, rpcvers_t vers)
{
   const Address to = Address::Of(reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr);
   ApplianceSocket *socket = ApplianceSocket::Join(to);
   if (socket == nullptr) {
      SetCreateError(RPC_SYSTEMERROR, errno);
      return nullptr;
   }
   return NewClient(socket, to, prog, vers);
}

void
AddApplianceAddress(CLIENT *clnt, const struct sockaddr_in &addr)
{
   Of(clnt)->socket->AddAddress(Address::Of(reinterpret_cast<const struct sockaddr *>(&addr), sizeof addr));
}

void
RideOutOutages(CLIENT *clnt)
{
   Of(clnt)->refusalEnds = false;
}

enum clnt_stat
DecodeDatagram(CLIENT *clnt, const void *bytes, size_t len, xdrproc_t xresults, void *resultsp)
{
   UdpClient &cu = *Of(clnt);
   CallParams params{};
   {
      const Locked locked(cu.lock);
      params.xid = cu.lastXid;
   }
   params.to = cu.to;
   params.refusalEnds = cu.refusalEnds.load();
   ReplyDecoding decoding{clnt, xresults, resultsp, {}};
   params.check = DecodeReply;
   params.context = &decoding;
   const CallResult result = cu.socket->Deliver(params, bytes, len, cu.to);
   struct rpc_err err;
   if (result.kind == CallResult::kReplied) {
      err = decoding.err;
   } else {
      // Not the reply, or one that cannot be decoded: the call would go on waiting.
      SetError(err, result.kind == CallResult::kUndecodable ? RPC_CANTDECODERES : RPC_TIMEDOUT, 0);
   }
   const Locked locked(cu.lock);
   cu.err = err;
   return err.re_status;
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

int64_t
SmoothedTripOf(CLIENT *clnt, rpcproc_t proc)
{
   if (!IsOurs(clnt)) {
      return -1;
   }
   UdpClient &cu = *Of(clnt);
   return cu.socket->Timers().SmoothedTrip(ClassOf(cu, proc));
}

}  // namespace zando::transport

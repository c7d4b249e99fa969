/*
 * Client creation (see transport.h): the name resolved within the creation's
 * deadline, each of its addresses tried in order, the service's port asked
 * of rpcbind there as the RPC library asks it (rpcb_clnt.c: version 4
 * GETADDR, then version 3, then for IPv4 portmap version 2 GETPORT, each
 * step only when the one before found the version unavailable), and the
 * handle made on the appliance's shared socket.  The statuses left in the
 * thread's rpc_createerr are the library's for the same cause.
 *
 * rpcbind is asked from a socket of its own that closes with the query, as
 * the library's clnt_create does; its timers start from what is known of the
 * appliance, and what the query measured seeds a new appliance's timers, so
 * that no client of a known appliance starts from kFirstInterval.
 */
#include "transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "client_handle.h"
#include "name_lookup.h"
#include "round_trips.h"

namespace zando::transport {
namespace {

constexpr uint16_t kRpcbindPort = 111;
constexpr rpcvers_t kPortmapVersion = PMAPVERS;
constexpr rpcproc_t kPortmapGetport = PMAPPROC_GETPORT;
// What the library sends as the owner of a GETADDR query; rpcbind does not read it.
const char kOwner[] = "libtirpc";

int64_t
Micros(const struct timeval &tv)
{
   return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

struct timeval
Left(int64_t deadline)
{
   const int64_t left = deadline - NowMicros();
   struct timeval tv;
   tv.tv_sec = static_cast<decltype(tv.tv_sec)>(left > 0 ? left / 1000000 : 0);
   tv.tv_usec = static_cast<decltype(tv.tv_usec)>(left > 0 ? left % 1000000 : 0);
   return tv;
}

/* The arguments of GETADDR (RFC 1833's rpcb), coded here: the plug-in's own rpcb type is kept from this file. */
struct GetaddrArgs {
   uint32_t prog;
   uint32_t vers;
   const char *netid;
   const char *addr;
   const char *owner;
};

bool_t
XdrGetaddrArgs(XDR *xdrs, void *argsp)
{
   auto *a = static_cast<GetaddrArgs *>(argsp);
   char *strings[3] = {const_cast<char *>(a->netid), const_cast<char *>(a->addr), const_cast<char *>(a->owner)};
   if (!xdr_u_int32_t(xdrs, &a->prog) || !xdr_u_int32_t(xdrs, &a->vers)) {
      return FALSE;
   }
   for (char *&s : strings) {
      if (!xdr_string(xdrs, &s, ~0u)) {
         return FALSE;
      }
   }
   return TRUE;
}

bool_t
XdrGetportArgs(XDR *xdrs, void *argsp)
{
   auto *words = static_cast<uint32_t *>(argsp);
   for (int i = 0; i < 4; i++) {
      if (!xdr_u_int32_t(xdrs, &words[i])) {
         return FALSE;
      }
   }
   return TRUE;
}

template <typename F>
xdrproc_t
Coder(F f)
{
   return reinterpret_cast<xdrproc_t>(f);
}

/* The universal address of `a` (RFC 1833): the host, then the port's high and low bytes. */
void
UniversalAddress(const Address &a, char *buf, size_t size)
{
   char host[INET6_ADDRSTRLEN] = "";
   const void *bytes = a.Family() == AF_INET6
                          ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(&a.ss)->sin6_addr)
                          : static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(&a.ss)->sin_addr);
   (void)inet_ntop(a.Family(), bytes, host, sizeof host);
   (void)snprintf(buf, size, "%s.%u.%u", host, a.Port() >> 8, a.Port() & 0xFFu);
}

/* A decimal byte, the whole of [begin, end); false when it is none. */
bool
ByteOf(const char *begin, const char *end, unsigned *out)
{
   if (begin == end || end - begin > 3) {
      return false;
   }
   unsigned value = 0;
   for (const char *p = begin; p < end; p++) {
      if (*p < '0' || *p > '9') {
         return false;
      }
      value = value * 10 + static_cast<unsigned>(*p - '0');
   }
   *out = value;
   return value <= 255;
}

/*
 * The service address a universal address gives, for an appliance asked at
 * `askedAt`: its host (an unspecified one standing for the appliance, as the
 * library's __rpc_fixup_addr has it) and its port; false when it reads as none.
 */
bool
ServiceAddress(const char *ua, const Address &askedAt, Address *service)
{
   const char *end = ua + strlen(ua);
   const char *low = strrchr(ua, '.');
   const char *high = nullptr;
   for (const char *p = ua; p < low; p++) {
      high = *p == '.' ? p : high;
   }
   unsigned hi = 0;
   unsigned lo = 0;
   char host[INET6_ADDRSTRLEN];
   const size_t hostLen = high != nullptr ? static_cast<size_t>(high - ua) : sizeof host;
   if (hostLen >= sizeof host || !ByteOf(high + 1, low, &hi) || !ByteOf(low + 1, end, &lo)) {
      return false;
   }
   memcpy(host, ua, hostLen);
   host[hostLen] = '\0';
   const bool v6 = askedAt.Family() == AF_INET6;
   const size_t size = v6 ? sizeof(struct in6_addr) : sizeof(struct in_addr);
   unsigned char bytes[sizeof(struct in6_addr)] = {};
   if (inet_pton(askedAt.Family(), host, bytes) != 1) {
      return false;
   }
   *service = askedAt;
   static const unsigned char kUnspecified[sizeof(struct in6_addr)] = {};
   if (memcmp(bytes, kUnspecified, size) != 0) {
      void *dst = v6 ? static_cast<void *>(&reinterpret_cast<sockaddr_in6 *>(&service->ss)->sin6_addr)
                     : static_cast<void *>(&reinterpret_cast<sockaddr_in *>(&service->ss)->sin_addr);
      memcpy(dst, bytes, size);
   }
   service->SetPort(static_cast<uint16_t>(hi << 8 | lo));
   return service->Port() != 0;
}

/* What one version of rpcbind said. */
enum class Answer {
   kFound,        // the service's address
   kFailed,       // rpc_createerr says why
   kUnavailable,  // rpcbind does not offer this version: the next is asked
};

Answer
AskGetaddr(CLIENT *clnt, rpcvers_t rpcbVers, rpcprog_t prog, rpcvers_t vers, const Address &askedAt, int64_t deadline,
           Address *service)
{
   uint32_t v = static_cast<uint32_t>(rpcbVers);
   clnt_control(clnt, CLSET_VERS, reinterpret_cast<char *>(&v));
   char rpcbindAddr[INET6_ADDRSTRLEN + 16];
   Address rpcbind = askedAt;
   rpcbind.SetPort(kRpcbindPort);
   UniversalAddress(rpcbind, rpcbindAddr, sizeof rpcbindAddr);
   GetaddrArgs args{static_cast<uint32_t>(prog), static_cast<uint32_t>(vers),
                    askedAt.Family() == AF_INET6 ? "udp6" : "udp", rpcbindAddr, kOwner};
   char *ua = nullptr;
   const enum clnt_stat st =
      clnt_call(clnt, kRpcbindGetaddr, Coder(XdrGetaddrArgs), &args, Coder(xdr_wrapstring), &ua, Left(deadline));
   Answer answer = Answer::kFailed;
   struct rpc_err err;
   clnt_geterr(clnt, &err);
   if (st == RPC_SUCCESS) {
      if (ua == nullptr || ua[0] == '\0') {
         SetCreateError(RPC_PROGNOTREGISTERED, 0);  // rpcbind knows no such service
      } else if (!ServiceAddress(ua, askedAt, service)) {
         SetCreateError(RPC_N2AXLATEFAILURE, 0);
      } else {
         answer = Answer::kFound;
      }
   } else if (st == RPC_PROGUNAVAIL || (st == RPC_PROGVERSMISMATCH && err.re_vers.low <= kRpcbindVersion4)) {
      answer = Answer::kUnavailable;
   } else {
      SetCreateError(st, 0);
      rpc_createerr.cf_error = err;
   }
   xdr_free(Coder(xdr_wrapstring), reinterpret_cast<char *>(&ua));
   return answer;
}

/* Portmap version 2, the last resort of IPv4. */
Answer
AskGetport(CLIENT *clnt, rpcprog_t prog, rpcvers_t vers, const Address &askedAt, int64_t deadline, Address *service)
{
   uint32_t v = static_cast<uint32_t>(kPortmapVersion);
   clnt_control(clnt, CLSET_VERS, reinterpret_cast<char *>(&v));
   uint32_t args[4] = {static_cast<uint32_t>(prog), static_cast<uint32_t>(vers), IPPROTO_UDP, 0};
   u_short port = 0;
   const enum clnt_stat st =
      clnt_call(clnt, kPortmapGetport, Coder(XdrGetportArgs), args, Coder(xdr_u_short), &port, Left(deadline));
   if (st != RPC_SUCCESS) {
      SetCreateError(RPC_PMAPFAILURE, 0);
      clnt_geterr(clnt, &rpc_createerr.cf_error);
      return Answer::kFailed;
   }
   if (port == 0) {
      SetCreateError(RPC_PROGNOTREGISTERED, 0);
      return Answer::kFailed;
   }
   *service = askedAt;
   service->SetPort(port);
   return Answer::kFound;
}

bool
Unheard(enum clnt_stat st)
{
   return st == RPC_SYSTEMERROR || st == RPC_CANTSEND || st == RPC_CANTRECV || st == RPC_TIMEDOUT;
}

/* Whether the failed query in rpc_createerr left rpcbind unheard (no socket, nothing sent or received in time). */
bool
RpcbindUnheard()
{
   return Unheard(rpc_createerr.cf_stat) ||
          (rpc_createerr.cf_stat == RPC_PMAPFAILURE && Unheard(rpc_createerr.cf_error.re_status));
}

/* The service's address as rpcbind at `askedAt` gives it; what the queries measured goes to `learned`. */
Answer
AskRpcbind(const Address &askedAt, rpcprog_t prog, rpcvers_t vers, int64_t deadline, Address *service,
           RoundTrips *learned)
{
   ApplianceSocket *socket = ApplianceSocket::Open(askedAt);
   if (socket == nullptr) {
      SetCreateError(RPC_SYSTEMERROR, errno);
      return Answer::kFailed;
   }
   if (ApplianceSocket *known = ApplianceSocket::Find(askedAt)) {
      socket->Timers().LearnFrom(known->Timers());
      known->Release();
   }
   Address rpcbind = askedAt;
   rpcbind.SetPort(kRpcbindPort);
   CLIENT *clnt = NewClient(socket, rpcbind, PMAPPROG, kRpcbindVersion4);
   if (clnt == nullptr) {
      return Answer::kFailed;
   }
   Answer answer = AskGetaddr(clnt, kRpcbindVersion4, prog, vers, askedAt, deadline, service);
   if (answer == Answer::kUnavailable) {
      answer = AskGetaddr(clnt, kRpcbindVersion3, prog, vers, askedAt, deadline, service);
   }
   if (answer == Answer::kUnavailable && askedAt.Family() == AF_INET) {
      answer = AskGetport(clnt, prog, vers, askedAt, deadline, service);
   } else if (answer == Answer::kUnavailable) {
      SetCreateError(RPC_PROGNOTREGISTERED, 0);
      clnt_geterr(clnt, &rpc_createerr.cf_error);
      answer = Answer::kFailed;
   }
   learned->LearnFrom(SocketOf(clnt).Timers());
   clnt_destroy(clnt);
   return answer;
}

/* The handle on the appliance's shared socket, which knows every address resolution gave. */
CLIENT *
Attach(const AddressList &addresses, size_t chosen, const Address &service, const RoundTrips &learned, rpcprog_t prog,
       rpcvers_t vers)
{
   ApplianceSocket *socket = ApplianceSocket::Join(addresses.at[chosen]);
   if (socket == nullptr) {
      SetCreateError(RPC_SYSTEMERROR, errno);
      return nullptr;
   }
   for (size_t i = 0; i < addresses.count; i++) {
      socket->AddAddress(addresses.at[i]);
   }
   socket->AddAddress(service);
   socket->Timers().LearnFrom(learned);
   return NewClient(socket, service, prog, vers);
}

}  // namespace

CLIENT *
CreateClient(const char *host, rpcprog_t prog, rpcvers_t vers, const struct timeval &bound)
{
   const int64_t limit = Micros(bound) < kMinCreateBound ? kMinCreateBound : Micros(bound);
   const int64_t deadline = NowMicros() + limit;
   AddressList addresses;
   if (host == nullptr) {
      SetCreateError(RPC_UNKNOWNHOST, 0);
      return nullptr;
   }
   if (!ResolveWithin(host, deadline, &addresses)) {
      return nullptr;
   }
   RoundTrips learned;
   for (size_t i = 0; i < addresses.count; i++) {
      // Each address left has an equal share of the time left; the last, all of it.
      const int64_t left = deadline - NowMicros();
      const int64_t share = left > 0 ? left / static_cast<int64_t>(addresses.count - i) : 0;
      Address service;
      const Answer answer = AskRpcbind(addresses.at[i], prog, vers, NowMicros() + share, &service, &learned);
      if (answer == Answer::kFound) {
         return Attach(addresses, i, service, learned, prog, vers);
      }
      // An address whose rpcbind answered has said what there is to say; an unheard one gives way to the next.
      if (!RpcbindUnheard()) {
         break;
      }
   }
   return nullptr;
}

}  // namespace zando::transport

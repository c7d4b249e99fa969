/*
 * Resolves an appliance's name to an IPv4 address and makes ONC RPC calls to it over UDP, turning
 * each ending into an outcome and a sentence for a report. A caller gets an address from
 * ResolveHost, builds an UdpRpcClient on it, and passes program, version and procedure to Call.
 * One client handle, with its Unix credentials, lives as long as the object, and each call
 * rewrites the handle's program and version. Failures of the socket and refusals by the server are
 * worded by separate helpers, from the error details the handle keeps.
 */
#include "udp_rpc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include <stdexcept>
#include <string>

#include "name_lookup.h"
#include "transport.h"

namespace zandonfs::host {

namespace {

std::string
ErrnoText(int err)
{
   char buf[256];
   return strerror_r(err, buf, sizeof buf);  // the GNU form returns its text
}

// Tenths of a second: a bound of 1500 ms reads "1.5 s".
std::string
Seconds(Millis bound)
{
   char buf[32];
   (void)snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(bound.count()) / 1000.0);
   return buf;
}

int64_t
Micros(Millis bound)
{
   return static_cast<int64_t>(bound.count()) * 1000;
}

// Splits the bound into whole seconds and the rest in microseconds, which keeps tv_usec below one
// million: 2500 ms gives {2, 500000}.
timeval
Timeval(Millis bound)
{
   return {static_cast<time_t>(bound.count() / 1000), static_cast<suseconds_t>((bound.count() % 1000) * 1000)};
}

/* Why a lookup gave no address, in words. */
std::string
NoAddressText(const zando::transport::AddressList &list, Millis bound)
{
   // The timeout is tested first, so it is the reason given even if a resolver error is set as
   // well.
   if (list.timedOut) {
      return "no answer from the name service within " + Seconds(bound);
   }
   if (list.resolverError != 0) {
      return gai_strerror(list.resolverError);
   }
   return "the name has no address";
}

}  // namespace

// The cast goes through void (*)() because the signature of xdr_void need not match xdrproc_t; GCC
// takes that type as a neutral step and does not warn of a mismatch.
xdrproc_t
VoidCoder()
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

std::string
FormatMillis(double ms)
{
   char buf[32];
   // The unit is chosen before rounding: 999.9 gives "999.9 ms", 1000 gives "1.00 s".
   if (ms < 1000.0) {
      (void)snprintf(buf, sizeof buf, "%.1f ms", ms);
   } else {
      (void)snprintf(buf, sizeof buf, "%.2f s", ms / 1000.0);
   }
   return buf;
}

std::string
AddressText(const in_addr &addr)
{
   char buf[INET_ADDRSTRLEN] = {0};
   return inet_ntop(AF_INET, &addr, buf, sizeof buf) != nullptr ? buf : "?";
}

// The bound becomes an absolute deadline on the transport's clock. `addr` is written only on
// success and `why` only on failure, so a caller reads just the one that matches the result.
bool
ResolveHost(const std::string &host, Millis bound, in_addr &addr, std::string &why)
{
   zando::transport::AddressList list;
   if (!zando::transport::ResolveWithin(host.c_str(), zando::transport::NowMicros() + Micros(bound), &list)) {
      why = NoAddressText(list, bound);
      return false;
   }
   // The tool's checks speak IPv4, as the plug-in's sessions are given an IPv4 address by the host.
   for (size_t i = 0; i < list.count; i++) {
      // The first IPv4 entry wins; entries of other families are passed over, so a name with only
      // IPv6 addresses ends in the failure below.
      if (list.at[i].Family() == AF_INET) {
         addr = reinterpret_cast<const sockaddr_in *>(list.at[i].Sa())->sin_addr;
         return true;
      }
   }
   why = "the name has no IPv4 address";
   return false;
}

UdpRpcClient::UdpRpcClient(const in_addr &addr, uint16_t port) : port_(port)
{
   sockaddr_in to{};
   to.sin_family = AF_INET;
   to.sin_addr = addr;
   to.sin_port = htons(port);
   // Program and version are set by each call; a server may accept only reserved source ports, which the
   // transport's socket has as root.
   clnt_ = zando::transport::CreateClientAt(to, 0, 0);
   if (clnt_ == nullptr) {
      throw std::runtime_error("cannot open a UDP socket for " + AddressText(addr) + ": " +
                               ErrnoText(rpc_createerr.cf_error.re_errno));
   }
   auth_ = authunix_create_default();
   if (auth_ == nullptr) {
      // The destructor does not run when a constructor throws, so the client made above has to be
      // destroyed here.
      clnt_destroy(clnt_);
      throw std::runtime_error("the RPC library cannot make Unix credentials for this process");
   }
   clnt_->cl_auth = auth_;
}

UdpRpcClient::~UdpRpcClient()
{
   // The credentials belong to this object, so they are detached from the client before being
   // freed; the client then holds no dangling pointer while it is destroyed.
   clnt_->cl_auth = nullptr;
   auth_destroy(auth_);
   clnt_destroy(clnt_);
}

namespace {

CallResult
Failed(CallOutcome outcome, std::string text)
{
   return {outcome, std::move(text)};
}

/* A send or receive that failed: a port where nothing listens is told apart. */
CallResult
SocketFailed(const rpc_err &err, uint16_t port)
{
   // The errno decides before the RPC status does, so a refused port gets the same outcome whether
   // the send or the receive reported it.
   if (err.re_errno == ECONNREFUSED) {
      return Failed(CallOutcome::Refused, "port unreachable: nothing listens on UDP port " + std::to_string(port));
   }
   const std::string doing = err.re_status == RPC_CANTSEND ? "cannot send: " : "";
   return Failed(CallOutcome::Unreachable, doing + ErrnoText(err.re_errno));
}

/* The server's refusal of the call, in words. */
CallResult
Refusal(const rpc_err &err, uint32_t prog, uint32_t vers, uint32_t proc)
{
   switch (err.re_status) {
   case RPC_PROGUNAVAIL:
      return Failed(CallOutcome::ProgUnavail, "program " + std::to_string(prog) + " unavailable");
   case RPC_PROGVERSMISMATCH:
      // The range comes from the server's reply: a call for version 4 of program 100003 may read
      // "program 100003 version 4 not served (versions 2 to 3)".
      return Failed(CallOutcome::ProgMismatch, "program " + std::to_string(prog) + " version " + std::to_string(vers) +
                                                  " not served (versions " + std::to_string(err.re_vers.low) + " to " +
                                                  std::to_string(err.re_vers.high) + ")");
   case RPC_PROCUNAVAIL:
      return Failed(CallOutcome::ProcUnavail, "procedure " + std::to_string(proc) + " unavailable");
   case RPC_CANTDECODEARGS:
      return Failed(CallOutcome::GarbageArgs, "the server could not decode the arguments");
   case RPC_AUTHERROR:
      return Failed(CallOutcome::Denied, "the server refused the credentials");
   case RPC_VERSMISMATCH:
      return Failed(CallOutcome::Denied, "the server does not speak RPC version 2");
   default:
      return Failed(CallOutcome::SystemError, "system error on the server");
   }
}

}  // namespace

// Sets the target on the shared handle, makes the call, then sorts the status: success, timeout,
// socket and coding failures are settled here, and the remaining statuses go to Refusal.
CallResult
UdpRpcClient::Call(uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, const void *args, xdrproc_t xres,
                   void *res, Millis bound)
{
   (void)clnt_control(clnt_, CLSET_PROG, reinterpret_cast<char *>(&prog));
   (void)clnt_control(clnt_, CLSET_VERS, reinterpret_cast<char *>(&vers));
   const clnt_stat st = clnt_call(clnt_, proc, xargs, const_cast<char *>(static_cast<const char *>(args)), xres,
                                  static_cast<char *>(res), Timeval(bound));
   // The status alone lacks the errno and the version range, which SocketFailed and Refusal need,
   // so they are fetched from the handle before the next call can replace them.
   rpc_err err{};
   clnt_geterr(clnt_, &err);
   switch (st) {
   case RPC_SUCCESS:
      return {CallOutcome::Ok, ""};
   case RPC_TIMEDOUT:
      return Failed(CallOutcome::NoAnswer, "no answer within " + Seconds(bound));
   case RPC_CANTSEND:
   case RPC_CANTRECV:
      return SocketFailed(err, port_);
   case RPC_CANTDECODERES:
      return Failed(CallOutcome::BadReply, "the reply does not decode");
   case RPC_CANTENCODEARGS:
      return Failed(CallOutcome::BadReply, "the call's arguments cannot be encoded");
   default:
      return Refusal(err, prog, vers, proc);
   }
}

}  // namespace zandonfs::host

#include "udp_rpc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace zandonfs::host {

namespace {

using Clock = std::chrono::steady_clock;

/* Large enough for an 8 KiB READ or WRITE with its header and credentials. */
constexpr size_t kMaxDatagram = 65536;

/* The first resend comes after this, doubling up to the cap, never past the call's bound. */
constexpr Millis kFirstResend{500};
constexpr Millis kMaxResend{2000};

std::string
ErrnoText(int err)
{
   char buf[256];
   return strerror_r(err, buf, sizeof buf);  // the GNU form returns its text
}

std::string
Seconds(Millis bound)
{
   char buf[32];
   (void)snprintf(buf, sizeof buf, "%.1f s", static_cast<double>(bound.count()) / 1000.0);
   return buf;
}

/* A request whose lookup outlived its bound stays with the resolver's thread: it is left allocated. */
struct Lookup {
   std::string host;
   addrinfo hints{};
   gaicb request{};
};

}  // namespace

xdrproc_t
VoidCoder()
{
   return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

std::string
FormatMillis(double ms)
{
   char buf[32];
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

bool
ResolveHost(const std::string &host, Millis bound, in_addr &addr, std::string &why)
{
   if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
      return true;
   }
   auto lookup = std::make_unique<Lookup>();
   lookup->host = host;
   lookup->hints.ai_family = AF_INET;  // the plug-in's transport is IPv4 UDP
   lookup->hints.ai_socktype = SOCK_DGRAM;
   lookup->request.ar_name = lookup->host.c_str();
   lookup->request.ar_request = &lookup->hints;
   gaicb *list[] = {&lookup->request};
   int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
   if (rc != 0) {
      why = std::string("cannot start the lookup: ") + gai_strerror(rc);
      return false;
   }
   const gaicb *const waitList[] = {&lookup->request};
   auto deadline = Clock::now() + bound;
   while ((rc = gai_error(&lookup->request)) == EAI_INPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
         break;
      }
      timespec ts{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
      (void)gai_suspend(waitList, 1, &ts);  // woken by the answer, the time or a signal; the loop decides
   }
   if (rc == EAI_INPROGRESS) {
      if (gai_cancel(&lookup->request) != EAI_CANCELED) {
         (void)lookup.release();  // the resolver still writes into it
      }
      why = "no answer from the name service within " + Seconds(bound);
      return false;
   }
   if (rc != 0) {
      why = gai_strerror(rc);
      return false;
   }
   addrinfo *result = lookup->request.ar_result;
   bool found = false;
   for (addrinfo *a = result; a != nullptr; a = a->ai_next) {
      if (a->ai_family == AF_INET) {
         addr = reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr;
         found = true;
         break;
      }
   }
   freeaddrinfo(result);
   if (!found) {
      why = "the name has no IPv4 address";
   }
   return found;
}

UdpRpcClient::UdpRpcClient(const in_addr &addr, uint16_t port) : port_(port)
{
   fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd_ < 0) {
      throw std::runtime_error("cannot open a UDP socket: " + ErrnoText(errno));
   }
   if (geteuid() == 0) {
      // As the plug-in's clients: a server may accept only reserved source ports; without one, any port.
      (void)bindresvport(fd_, nullptr);
   }
   sockaddr_in to{};
   to.sin_family = AF_INET;
   to.sin_addr = addr;
   to.sin_port = htons(port);
   if (connect(fd_, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
      int err = errno;
      close(fd_);
      throw std::runtime_error("cannot address UDP port " + std::to_string(port) + " of " + AddressText(addr) + ": " +
                               ErrnoText(err));
   }
   auth_ = authunix_create_default();
   if (auth_ == nullptr) {
      close(fd_);
      throw std::runtime_error("the RPC library cannot make Unix credentials for this process");
   }
   timespec now{};
   (void)clock_gettime(CLOCK_REALTIME, &now);
   xid_ = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(now.tv_sec);
}

UdpRpcClient::~UdpRpcClient()
{
   auth_destroy(auth_);
   close(fd_);
}

namespace {

CallResult
Failed(CallOutcome outcome, std::string text)
{
   return {outcome, std::move(text)};
}

/* The procedure a call is for. */
struct CallOf {
   uint32_t prog, vers, proc;
};

/* The accepted reply's status in words. */
CallResult
Accepted(const rpc_msg &reply, uint32_t prog, uint32_t vers, uint32_t proc)
{
   switch (reply.acpted_rply.ar_stat) {
   case SUCCESS:
      return {CallOutcome::Ok, ""};
   case PROG_UNAVAIL:
      return Failed(CallOutcome::ProgUnavail, "program " + std::to_string(prog) + " unavailable");
   case PROG_MISMATCH:
      return Failed(CallOutcome::ProgMismatch, "program " + std::to_string(prog) + " version " + std::to_string(vers) +
                                                  " not served (versions " +
                                                  std::to_string(reply.acpted_rply.ar_vers.low) + " to " +
                                                  std::to_string(reply.acpted_rply.ar_vers.high) + ")");
   case PROC_UNAVAIL:
      return Failed(CallOutcome::ProcUnavail, "procedure " + std::to_string(proc) + " unavailable");
   case GARBAGE_ARGS:
      return Failed(CallOutcome::GarbageArgs, "the server could not decode the arguments");
   default:
      return Failed(CallOutcome::SystemError, "system error on the server");
   }
}

/* The call's header (with the client's credentials) and arguments in `out`; its length, 0 when they cannot be
 * encoded. */
size_t
EncodeCall(const AUTH &auth, uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs,
           const void *args, std::vector<char> &out)
{
   XDR enc;
   xdrmem_create(&enc, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
   rpc_msg call{};
   call.rm_xid = xid;
   call.rm_direction = CALL;
   call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
   call.rm_call.cb_prog = prog;
   call.rm_call.cb_vers = vers;
   call.rm_call.cb_proc = proc;
   call.rm_call.cb_cred = auth.ah_cred;
   call.rm_call.cb_verf = auth.ah_verf;
   bool encoded = xdr_callmsg(&enc, &call) != 0 && xargs(&enc, const_cast<void *>(args)) != 0;
   const size_t length = encoded ? xdr_getpos(&enc) : 0;
   xdr_destroy(&enc);
   return length;
}

/* A send or receive that failed: a port where nothing listens is told apart. */
CallResult
SocketFailed(int err, uint16_t port, const std::string &doing)
{
   if (err == ECONNREFUSED) {
      return Failed(CallOutcome::Refused, "port unreachable: nothing listens on UDP port " + std::to_string(port));
   }
   return Failed(CallOutcome::Unreachable, doing + ErrnoText(err));
}

/* Waits up to `wait` (rounded up to the next millisecond) for a datagram; false on the time or a signal. */
bool
Readable(int fd, std::chrono::steady_clock::duration wait)
{
   int waitMs = static_cast<int>(std::chrono::duration_cast<Millis>(wait).count()) + 1;
   pollfd p{fd, POLLIN, 0};
   return poll(&p, 1, waitMs) > 0;
}

/* Whether the datagram's first word, its xid, is the call's. */
bool
StartsWithXid(const std::vector<char> &in, size_t length, uint32_t xid)
{
   return length >= 4 && ((static_cast<uint32_t>(static_cast<unsigned char>(in[0])) << 24) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(in[1])) << 16) |
                          (static_cast<uint32_t>(static_cast<unsigned char>(in[2])) << 8) |
                          static_cast<uint32_t>(static_cast<unsigned char>(in[3]))) == xid;
}

/* What a datagram with the call's xid says, its results decoded into `res`; nullopt when it is not a reply. */
std::optional<CallResult>
ReplyOutcome(const char *in, size_t length, const CallOf &call, xdrproc_t xres, void *res)
{
   XDR dec;
   xdrmem_create(&dec, const_cast<char *>(in), static_cast<u_int>(length), XDR_DECODE);
   rpc_msg reply{};
   char verifier[MAX_AUTH_BYTES];
   reply.acpted_rply.ar_verf.oa_base = verifier;  // decoded in place, never allocated
   reply.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(res);
   reply.acpted_rply.ar_results.proc = xres;
   bool decoded = xdr_replymsg(&dec, &reply) != 0;
   xdr_destroy(&dec);
   if (reply.rm_direction != REPLY) {
      return std::nullopt;
   }
   if (reply.rm_reply.rp_stat == MSG_DENIED) {
      return Failed(CallOutcome::Denied, reply.rjcted_rply.rj_stat == AUTH_ERROR
                                            ? "the server refused the credentials"
                                            : "the server does not speak RPC version 2");
   }
   if (reply.rm_reply.rp_stat == MSG_ACCEPTED && reply.acpted_rply.ar_stat != SUCCESS) {
      return Accepted(reply, call.prog, call.vers, call.proc);
   }
   if (!decoded) {
      return Failed(CallOutcome::BadReply, "the reply does not decode");
   }
   return CallResult{CallOutcome::Ok, ""};
}

}  // namespace

CallResult
UdpRpcClient::Call(uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, const void *args, xdrproc_t xres,
                   void *res, Millis bound)
{
   const uint32_t xid = ++xid_;
   std::vector<char> out(kMaxDatagram);
   const size_t length = EncodeCall(*auth_, xid, prog, vers, proc, xargs, args, out);
   if (length == 0) {
      return Failed(CallOutcome::BadReply, "the call's arguments cannot be encoded");
   }

   std::vector<char> in(kMaxDatagram);
   const auto deadline = Clock::now() + bound;
   Millis interval = kFirstResend;
   auto nextSend = Clock::now();
   for (;;) {
      auto now = Clock::now();
      if (now >= nextSend) {
         if (send(fd_, out.data(), length, 0) < 0 && errno != EAGAIN && errno != EINTR) {
            return SocketFailed(errno, port_, "cannot send: ");
         }
         nextSend = now + interval;
         interval = std::min(interval * 2, kMaxResend);
      }
      if (now >= deadline) {
         return Failed(CallOutcome::NoAnswer, "no answer within " + Seconds(bound));
      }
      if (!Readable(fd_, std::min(deadline, nextSend) - now)) {
         continue;  // the time to resend or to give up, or a signal: the loop decides
      }
      ssize_t n = recv(fd_, in.data(), in.size(), 0);
      if (n < 0) {
         int err = errno;
         if (err == EAGAIN || err == EINTR) {
            continue;
         }
         return SocketFailed(err, port_, "");
      }
      if (!StartsWithXid(in, static_cast<size_t>(n), xid)) {
         continue;  // a late reply to an earlier call
      }
      if (std::optional<CallResult> result =
             ReplyOutcome(in.data(), static_cast<size_t>(n), CallOf{prog, vers, proc}, xres, res)) {
         return *result;
      }
   }
}

}  // namespace zandonfs::host

/*
 * The tool's own ONC RPC calls to an appliance (doctor, qualify), each with a
 * bound of the caller's: through the plug-in's UDP client (transport/), so the
 * tool resends, matches replies and reads ICMP refusals exactly as the plug-in
 * does, with the library's messages and AUTH_UNIX credentials.  Outcomes are
 * told apart the way the checks need them: a port where nothing listens from
 * one that stays silent, a refusal from a reply that does not decode.
 */
#ifndef ZANDONFS_TOOLS_UDP_RPC_H
#define ZANDONFS_TOOLS_UDP_RPC_H

#include <netinet/in.h>
#include <stdint.h>

#include <chrono>
#include <string>

#include <rpc/rpc.h>

namespace zandonfs::host {

using Millis = std::chrono::milliseconds;

/* How a call ended. */
enum class CallOutcome {
   Ok,           // accepted and the results decoded
   NoAnswer,     // nothing came back within the bound
   Refused,      // the port answered "unreachable": nothing listens there
   Unreachable,  // the host or network cannot be reached, or the socket failed
   Denied,       // the server refused the call (RPC version or credentials)
   ProgUnavail,
   ProgMismatch,
   ProcUnavail,
   GarbageArgs,
   SystemError,
   BadReply,  // a reply that does not decode
};

struct CallResult {
   CallOutcome outcome = CallOutcome::NoAnswer;
   std::string text;  // what happened, in words, when not Ok
   bool Ok() const { return outcome == CallOutcome::Ok; }
};

/* An IPv4 address of `host`, resolved within `bound`; false with the reason in `why`. */
bool ResolveHost(const std::string &host, Millis bound, in_addr &addr, std::string &why);

std::string AddressText(const in_addr &addr);

class UdpRpcClient {
public:
   /* A client of the appliance at addr:port; throws std::runtime_error when it cannot be made. */
   UdpRpcClient(const in_addr &addr, uint16_t port);
   ~UdpRpcClient();
   UdpRpcClient(const UdpRpcClient &) = delete;
   UdpRpcClient &operator=(const UdpRpcClient &) = delete;

   /*
    * One call, sent again with the same xid on the transport's timers while no reply comes, until
    * `bound`. The results are decoded into `res`, which the caller releases with xdr_free(xres, res)
    * whatever the outcome.
    */
   CallResult Call(uint32_t prog, uint32_t vers, uint32_t proc, xdrproc_t xargs, const void *args, xdrproc_t xres,
                   void *res, Millis bound);

   uint16_t Port() const { return port_; }

private:
   uint16_t port_;
   CLIENT *clnt_ = nullptr;
   AUTH *auth_ = nullptr;
};

/* The library's call takes coders of one untyped signature. */
template <typename T>
xdrproc_t
Coder(bool_t (*coder)(XDR *, T *))
{
   return reinterpret_cast<xdrproc_t>(coder);
}
xdrproc_t VoidCoder();

/* "1.2 ms", "3.40 s", for reports. */
std::string FormatMillis(double ms);

}  // namespace zandonfs::host

#endif

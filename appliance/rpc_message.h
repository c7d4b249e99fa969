// The parts of an ONC RPC datagram the server reads and writes itself: the
// caller's address and credentials, and the reply header.
#pragma once

#include <netinet/in.h>
#include <rpc/rpc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "program.h"

namespace zandonfs::appliance {

using Bytes = std::vector<char>;

// The numeric address of a peer.
std::string HostOf(const sockaddr_storage &peer);
std::uint16_t PortOf(const sockaddr_storage &peer);

// Credentials: AUTH_NONE, or AUTH_UNIX whose ids and groups the request acts
// with (and whose ids go to the journal).  False
// for anything else, and for an AUTH_UNIX body that does not decode.
bool ReadCredentials(const opaque_auth &cred, Caller &caller);

// A call of an RPC version other than 2, which the library's call decoder
// refuses: its xid when the datagram starts as such a call does (xid, CALL,
// the version), so that it can be told which version is served.
std::optional<std::uint32_t> OtherRpcVersionCall(const char *data, std::size_t size);

// The RPC library's reply coder writes into the calling thread's buffer.
class ReplyEncoder {
public:
   ReplyEncoder(std::uint32_t xid, Bytes &out) : out_(out)
   {
      msg_.rm_xid = xid;
      msg_.rm_direction = REPLY;
   }

   // The reply's length; 0 when it does not encode.
   std::size_t Accepted(accept_stat stat, xdrproc_t coder = nullptr, void *where = nullptr, std::uint32_t low = 0,
                        std::uint32_t high = 0);
   std::size_t DeniedRpcVersion();
   std::size_t DeniedAuth(auth_stat why);

private:
   std::size_t Encode();

   Bytes &out_;
   rpc_msg msg_{};
};

}  // namespace zandonfs::appliance

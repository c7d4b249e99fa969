// Clients of a running appliance for its tests: the generated calls through
// rpcbind, and raw datagrams for what a client library would not send.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mount.h"
#include "nfs_prot.h"

namespace zandonfs::test {

class RpcClient {
public:
   // Through rpcbind on 127.0.0.1, with Unix credentials; throws when it cannot.
   RpcClient(std::uint32_t program, std::uint32_t version);
   ~RpcClient();
   RpcClient(const RpcClient &) = delete;
   RpcClient &operator=(const RpcClient &) = delete;
   CLIENT *get() const { return client_; }
   // Calls from now on carry these AUTH_UNIX credentials (machine name "host1"), or none (AUTH_NONE).
   void SetUnixCredentials(std::uint32_t uid, std::uint32_t gid, const std::vector<std::uint32_t> &groups = {});
   void SetNoCredentials();

private:
   CLIENT *client_ = nullptr;
};

// One datagram out, the first answer back (empty after `timeoutMs`).
std::vector<unsigned char> Exchange(int port, const std::vector<unsigned char> &request, int timeoutMs);

// Source ports for RawSocket besides an exact one.
constexpr int kAnyPort = 0;
constexpr int kAnyPrivilegedPort = -1;

// A raw UDP socket on a fixed local port, so retransmissions look like
// retransmissions.
class RawSocket {
public:
   explicit RawSocket(int serverPort);
   // From a chosen loopback address, on exactly `sourcePort`, or on any free
   // port below 1024 (kAnyPrivilegedPort, which needs root) or at all
   // (kAnyPort).  From an IPv6 address ("::1") it sends to ::1, else to
   // 127.0.0.1.  Bound at once, so that a port given exactly is held before
   // the clients of an appliance started later can take it; the server's port
   // may come later too.
   RawSocket(const std::string &sourceAddress, int sourcePort, int serverPort = 0);
   ~RawSocket();
   RawSocket(const RawSocket &) = delete;
   RawSocket &operator=(const RawSocket &) = delete;
   void SetServerPort(int serverPort) { port_ = serverPort; }
   void Send(const std::vector<unsigned char> &datagram) const;
   std::vector<unsigned char> Receive(int timeoutMs) const;  // empty on timeout

private:
   void EnlargeReceiveBuffer() const;

   int fd_ = -1;
   int family_ = AF_INET;
   int port_ = 0;
};

// The bytes of a call: header with AUTH_NONE, then `args` (already XDR).
std::vector<unsigned char> CallBytes(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                                     const std::vector<unsigned char> &args);

// The same with AUTH_UNIX credentials (stamp 0, machine name "host1", the groups given).
std::vector<unsigned char> UnixCallBytes(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
                                         std::uint32_t uid, std::uint32_t gid, const std::vector<unsigned char> &args,
                                         const std::vector<std::uint32_t> &groups = {});

// As root (uid 0, gid 0), as the plug-in calls.
inline std::vector<unsigned char>
RootCallBytes(std::uint32_t xid, std::uint32_t prog, std::uint32_t vers, std::uint32_t proc,
              const std::vector<unsigned char> &args)
{
   return UnixCallBytes(xid, prog, vers, proc, 0, 0, args);
}

// Encodes a record with its coder.
template <typename T>
std::vector<unsigned char>
Encode(bool_t (*coder)(XDR *, T *), T &value)
{
   std::vector<unsigned char> out(16384);
   XDR xdrs;
   xdrmem_create(&xdrs, reinterpret_cast<char *>(out.data()), static_cast<u_int>(out.size()), XDR_ENCODE);
   bool ok = coder(&xdrs, &value);
   out.resize(ok ? xdr_getpos(&xdrs) : 0);
   xdr_destroy(&xdrs);
   return out;
}

// Reply word at a 4-byte index (big-endian).
std::uint32_t WordAt(const std::vector<unsigned char> &bytes, std::size_t index);

}  // namespace zandonfs::test

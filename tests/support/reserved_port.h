/*
 * Test clients bind a privileged source port (below 1024) when they run as
 * root, as NFS clients do: the appliance refuses other ports unless it runs
 * with --insecure, which the fixture gives it when the tests are not root.
 */
#ifndef ZANDONFS_TEST_RESERVED_PORT_H
#define ZANDONFS_TEST_RESERVED_PORT_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zandonfs::test {

/* Binds the UDP socket `fd` to `address` (network byte order) on a free privileged port, which needs root, or on
 * any port; false when it cannot. */
inline bool
BindClient(int fd, in_addr_t address, bool privileged)
{
   sockaddr_in local{};
   local.sin_family = AF_INET;
   local.sin_addr.s_addr = address;
   if (!privileged) {
      return ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
   }
   // Privileged ports are few, and rpcbind and the RPC library's clients take some at random.
   for (unsigned port = 1023; port >= 600; --port) {
      local.sin_port = htons(static_cast<uint16_t>(port));
      if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) {
         return true;
      }
      if (errno != EADDRINUSE) {
         return false;
      }
   }
   return false;
}

/* Binds the UDP socket `fd` to a loopback port, privileged where the process may; false when it cannot bind. */
inline bool
BindLoopbackClient(int fd)
{
   const in_addr_t loopback = htonl(INADDR_LOOPBACK);
   return (::geteuid() == 0 && BindClient(fd, loopback, true)) || BindClient(fd, loopback, false);
}

}  // namespace zandonfs::test

#endif

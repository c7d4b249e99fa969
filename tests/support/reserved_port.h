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

/* Binds the UDP socket `fd` to a loopback port, privileged where the process may; false when it cannot bind. */
inline bool
BindLoopbackClient(int fd)
{
   sockaddr_in local{};
   local.sin_family = AF_INET;
   local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (::geteuid() == 0) {
      for (unsigned port = 1023; port >= 600; --port) {
         local.sin_port = htons(static_cast<uint16_t>(port));
         if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0) {
            return true;
         }
         if (errno != EADDRINUSE) {
            break;
         }
      }
   }
   local.sin_port = 0;
   return ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
}

}  // namespace zandonfs::test

#endif

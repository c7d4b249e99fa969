// Registration of the programs with rpcbind, undone when the owner goes.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace zandonfs::appliance {

class Registration {
public:
   using Program = std::pair<std::uint32_t, std::uint32_t>;  // number, version

   // Registers each program on the UDP socket bound to `address`, for the
   // families it serves: udp for an IPv4 address, udp6 for an IPv6 one, both
   // for "::" (dual-stack), as rpcbind lists UDP servers.  A registration held
   // by a server that still answers is refused (std::runtime_error); one left
   // behind by a server that is gone is replaced.
   Registration(const std::vector<Program> &programs, const sockaddr_storage &address);
   ~Registration();
   Registration(const Registration &) = delete;
   Registration &operator=(const Registration &) = delete;

private:
   struct Entry {
      Program program;
      bool ipv6 = false;  // udp6, else udp
   };
   void RegisterAll(const std::vector<Program> &programs, const sockaddr_storage &address);
   void RegisterIpv4(const Program &p, std::uint16_t port);
   void RegisterIpv6(const Program &p, const sockaddr_storage &address);
   static void Unset(const Entry &e);
   std::vector<Entry> registered_;
};

}  // namespace zandonfs::appliance

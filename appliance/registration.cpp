#include "registration.h"

#include <arpa/inet.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <stdexcept>
#include <string>

namespace zandonfs::appliance {

namespace {

sockaddr_in
Loopback(std::uint16_t port)
{
   sockaddr_in addr{};
   addr.sin_family = AF_INET;
   addr.sin_port = htons(port);
   addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return addr;
}

// Does a server answer the NULL procedure of the program on this port?
bool
Answers(const Registration::Program &program, std::uint16_t port)
{
   sockaddr_in addr = Loopback(port);
   int sock = RPC_ANYSOCK;
   timeval wait{0, 250000};
   CLIENT *client = clntudp_create(&addr, program.first, program.second, wait, &sock);
   if (!client) {
      return false;
   }
   timeval timeout{1, 0};
   xdrproc_t none = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
   clnt_stat status = clnt_call(client, NULLPROC, none, nullptr, none, nullptr, timeout);
   clnt_destroy(client);
   return status == RPC_SUCCESS;
}

std::string
Describe(const Registration::Program &p)
{
   return "program " + std::to_string(p.first) + " version " + std::to_string(p.second);
}

}  // namespace

Registration::Registration(const std::vector<Program> &programs, std::uint16_t port)
{
   try {
      RegisterAll(programs, port);
   } catch (...) {
      for (const Program &p : registered_) {
         pmap_unset(p.first, p.second);
      }
      throw;
   }
}

void
Registration::RegisterAll(const std::vector<Program> &programs, std::uint16_t port)
{
   for (const Program &p : programs) {
      sockaddr_in rpcbind = Loopback(PMAPPORT);
      u_short held = pmap_getport(&rpcbind, p.first, p.second, IPPROTO_UDP);
      if (held != 0 && Answers(p, held)) {
         throw std::runtime_error(Describe(p) + " is already registered with rpcbind (UDP port " +
                                  std::to_string(held) + ") by a running server; stop it first");
      }
      if (held != 0) {
         pmap_unset(p.first, p.second);  // left behind by a server that is gone
      }
      if (!pmap_set(p.first, p.second, IPPROTO_UDP, port)) {
         throw std::runtime_error("cannot register " + Describe(p) +
                                  " with rpcbind (is rpcbind running, and is the registration free?)");
      }
      registered_.push_back(p);
   }
}

Registration::~Registration()
{
   for (const Program &p : registered_) {
      pmap_unset(p.first, p.second);
   }
}

}  // namespace zandonfs::appliance

// Registration of the programs with rpcbind, undone when the owner goes.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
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
   // behind by a server that is gone is replaced.  While it lives, it looks
   // every few seconds whether the registrations are still there and makes
   // again those another party removed (an NFS server beside it removes every
   // transport's MOUNT v1 when it starts and stops; a restarted rpcbind has
   // none); one another server took over is left to it, and said so once.
   Registration(const std::vector<Program> &programs, const sockaddr_storage &address);
   ~Registration();
   Registration(const Registration &) = delete;
   Registration &operator=(const Registration &) = delete;

   static constexpr std::chrono::seconds kCheckInterval{2};

private:
   enum class State { Ours, Taken, Lost };
   struct Entry {
      Program program;
      bool ipv6 = false;  // udp6, else udp
      sockaddr_storage address{};
      std::uint16_t port = 0;
      State state = State::Ours;  // what the keeper last found
   };
   void RegisterAll(const std::vector<Program> &programs, const sockaddr_storage &address);
   void RegisterIpv4(const Program &p, std::uint16_t port);
   void RegisterIpv6(const Program &p, const sockaddr_storage &address);
   static void Unset(const Entry &e);
   void KeepRegistered();
   static void Check(Entry &e);
   std::vector<Entry> registered_;
   std::mutex mutex_;
   std::condition_variable wake_;
   bool stopping_ = false;
   std::thread keeper_;
};

}  // namespace zandonfs::appliance

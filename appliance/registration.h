// Registration of the programs with rpcbind, undone when the owner goes.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zandonfs::appliance {

class Registration {
public:
   using Program = std::pair<std::uint32_t, std::uint32_t>;  // number, version

   // Registers each program on UDP `port`.  A registration held by a server
   // that still answers is refused (std::runtime_error); one left behind by a
   // server that is gone is replaced.
   Registration(const std::vector<Program> &programs, std::uint16_t port);
   ~Registration();
   Registration(const Registration &) = delete;
   Registration &operator=(const Registration &) = delete;

private:
   void RegisterAll(const std::vector<Program> &programs, std::uint16_t port);
   std::vector<Program> registered_;
};

}  // namespace zandonfs::appliance

// The UDP RPC server: both programs on one address and port, several threads
// receiving on it, each from a socket of its own bound to that port, that serve
// the quick requests themselves, workers for the long ones, and a duplicate
// request cache, shared by all the sockets, in front of them.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "faults.h"
#include "journal.h"
#include "program.h"
#include "fs.h"

namespace zandonfs::appliance {

class RpcServer {
public:
   struct Settings {
      std::string bindAddress = "0.0.0.0";
      std::uint16_t port = 0;
      unsigned threads = 8;               // threads receiving (and serving quick requests), and as many
                                          // workers for long requests and as many for searches
      bool faultRules = true;             // false: no rule was given, requests need no description for them
      std::chrono::seconds stopWait{30};  // how long the requests in progress get after a stop signal
   };

   // Binds the sockets; throws std::runtime_error in plain words when it cannot.
   RpcServer(const Settings &settings, const std::vector<Program *> &programs, Journal &journal, FaultRules &faults);
   ~RpcServer();
   RpcServer(const RpcServer &) = delete;
   RpcServer &operator=(const RpcServer &) = delete;

   std::uint16_t Port() const { return port_; }
   // The address it listens on (the port included), as bound.
   const sockaddr_storage &Address() const { return address_; }

   // Serves until `stopFd` becomes readable (a signalfd), then takes no more
   // requests and lets those in progress finish, for Settings::stopWait at
   // most.  True when they all finished.  False when some still run after
   // that: their threads go on, and the caller must end the process without
   // destroying what they use (std::_Exit), this server included.
   bool Serve(int stopFd);

   // Requests still running when Serve() gave up waiting.
   unsigned Unfinished() const;

   // For tests and fuzzing, not while Serve() runs: one datagram from `peer`
   // through the path a receiving thread takes after recvfrom (header,
   // credentials, program, duplicate cache, procedure, reply), the long
   // procedures run here rather than on a worker.  The reply's bytes; empty
   // when none would be sent.
   std::vector<char> HandleDatagramForTest(const char *data, std::size_t size, const sockaddr_storage &peer,
                                           socklen_t peerLen);

private:
   class Impl;
   std::unique_ptr<Impl> impl_;
   std::uint16_t port_ = 0;
   sockaddr_storage address_{};
   Settings settings_;
};

}  // namespace zandonfs::appliance

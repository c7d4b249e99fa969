// The UDP RPC server: one socket for both programs, a pool of workers, and a
// duplicate request cache in front of them.
#pragma once

#include <netinet/in.h>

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
    unsigned threads = 8;
  };

  // Binds the socket; throws std::runtime_error in plain words when it cannot.
  RpcServer(const Settings& settings, std::vector<Program*> programs, Journal& journal, FaultRules& faults);
  ~RpcServer();
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  std::uint16_t port() const { return port_; }

  // Serves until `stopFd` becomes readable (a signalfd), then lets the
  // requests in progress finish.
  void serve(int stopFd);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  unsigned threads_ = 1;
};

}  // namespace zandonfs::appliance

// The HTTP/1.1 endpoint of --metrics: GET /metrics gives the counters in the
// Prometheus text format, anything else 404.  One connection at a time, on a
// thread of its own, with a bounded request and a deadline for reading and
// writing it, so that a slow or silent client holds it a few seconds at most
// and never touches the request path.  No authentication: it is meant for
// loopback or a management network.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "fs.h"
#include "program.h"

namespace zandonfs::appliance {

// "ADDR:PORT", "[IPV6]:PORT" or ":PORT" (loopback); throws std::runtime_error
// in plain words when it is none of them.
sockaddr_storage MetricsAddressOf(const std::string &text, socklen_t &length);

class MetricsServer {
public:
   // Listens on `address`; throws std::runtime_error when it cannot.
   MetricsServer(const std::string &address, std::vector<const Program *> programs,
                 std::chrono::milliseconds deadline = std::chrono::seconds(5));
   ~MetricsServer();
   MetricsServer(const MetricsServer &) = delete;
   MetricsServer &operator=(const MetricsServer &) = delete;

   // The address listened on, the port included, as text ("127.0.0.1:9460").
   const std::string &Listening() const { return listening_; }

private:
   void Run();
   void Answer(int client);

   std::vector<const Program *> programs_;
   std::chrono::milliseconds deadline_;
   UniqueFd listener_;
   UniqueFd quit_;
   std::string listening_;
   std::thread thread_;
};

}  // namespace zandonfs::appliance

/*
 * What the network tests share: the session fixture's host and appliance,
 * with a UDP relay in front of the appliance that holds its rpcbind
 * registrations, and the journal counted the way a lost or repeated
 * datagram shows in it.
 */
#ifndef ZANDONFS_TEST_NETWORK_ENV_H
#define ZANDONFS_TEST_NETWORK_ENV_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "session_fixture.h"
#include "udp_relay.h"

namespace zandonfs::test::network {

constexpr uint64_t kMiB = uint64_t{1024} * 1024;
constexpr uint64_t kChunk = 128 * kMiB;

/* Seconds `work` takes. */
double SecondsOf(const std::function<void()> &work);

class NetworkTest : public SessionTest {
protected:
   void TearDown() override;

   /* The appliance, then a relay in front of it that takes over its registrations. */
   void StartRelayed(ApplianceOptions options = {});
   UdpRelay &Relay() { return *relay_; }

   /* A file of the first export on disk. */
   std::string Disk(const std::string &rel) const;

   /* Journal lines of one procedure ("nfs" or "mount"): requests the appliance executed, and */
   size_t Executed(const std::string &program, const std::string &proc) const;
   /* retransmissions it answered from its reply cache (or dropped while the first was in progress). */
   size_t Retransmitted(const std::string &program, const std::string &proc) const;

   /* The relay's events and the journal, for failure messages. */
   std::string Trace() const;

   std::unique_ptr<UdpRelay> relay_;
};

}  // namespace zandonfs::test::network

#endif

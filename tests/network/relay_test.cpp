/*
 * The relay itself: it holds the registrations while it runs and gives them
 * back, carries a session and a clone both ways, and each of its rules does
 * to a hand-made NULL call exactly what it says.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

#include <set>

#include "case_name.h"
#include "clone_env.h"
#include "network_env.h"

namespace zandonfs::test::network {
namespace {

using clone::MakeSparseFile;
using clone::SameContents;

// The lookup goes to the portmapper on loopback and asks for the UDP registration. pmap_getport
// returns the port in host byte order, so it compares directly with the ports the relay and the
// appliance report. A failed lookup or a missing registration yields 0, which makes the
// comparisons fail.
uint16_t
RegisteredPort(uint32_t program, uint32_t version)
{
   sockaddr_in rpcbind{};
   rpcbind.sin_family = AF_INET;
   rpcbind.sin_port = htons(PMAPPORT);
   rpcbind.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   return pmap_getport(&rpcbind, program, version, IPPROTO_UDP);
}

class RelayTest : public NetworkTest {};

TEST_F(RelayTest, HoldsTheRegistrationsWhileItRunsAndGivesThemBack)
{
   StartRelayed();
   // Two distinct ports let the next two checks tell the registrations apart; with one shared
   // port, swapped registrations would go unnoticed.
   EXPECT_NE(Relay().NfsPort(), Relay().MountPort());
   EXPECT_EQ(RegisteredPort(rpc::kNfsProgram, rpc::kNfsVersion), Relay().NfsPort());
   EXPECT_EQ(RegisteredPort(rpc::kMountProgram, rpc::kMountVersion), Relay().MountPort());
   // Destroying the relay is what must restore the registrations. Both programs are then expected
   // at the appliance's single port.
   relay_.reset();
   EXPECT_EQ(RegisteredPort(rpc::kNfsProgram, rpc::kNfsVersion), App().Port());
   EXPECT_EQ(RegisteredPort(rpc::kMountProgram, rpc::kMountVersion), App().Port());
}

TEST_F(RelayTest, CarriesASessionAndAMultiChunkCloneBothWays)
{
   StartRelayed();
   SessionID id = Open();
   ASSERT_NE(id, 0u);
   // Two full chunks and one byte more: the clone needs three copy calls, the last for a single
   // byte, which is the count checked in the journal below.
   MakeSparseFile(Disk("src.img"), 2 * kChunk + 1);
   ASSERT_EQ(host_->Clone(id, HostName("src.img"), HostName("dst.img"), 0), VIX_OK) << Trace();
   EXPECT_TRUE(SameContents(Disk("src.img"), Disk("dst.img")));
   EXPECT_EQ(Executed("nfs", "copy"), 3u);

   struct Seen {
      uint32_t program, procedure;
   };
   // Procedures of both programs that starting the session and cloning must have sent through the
   // relay; one that never passed fails on its empty request list.
   for (Seen s : {Seen{rpc::kNfsProgram, rpc::kNull}, Seen{rpc::kNfsProgram, rpc::kSupport},
                  Seen{rpc::kMountProgram, rpc::kMnt}, Seen{rpc::kNfsProgram, rpc::kXLookup},
                  Seen{rpc::kNfsProgram, rpc::kCreate}, Seen{rpc::kNfsProgram, rpc::kCopy}}) {
      SCOPED_TRACE("program " + std::to_string(s.program) + " procedure " + std::to_string(s.procedure));
      auto requests = Relay().Events(Direction::Request, s.program, s.procedure);
      auto replies = Relay().Events(Direction::Reply, s.program, s.procedure);
      EXPECT_FALSE(requests.empty()) << Trace();
      // A retransmission that overtook a slow chunk may go unanswered (the appliance is still at it), the call not.
      std::set<uint32_t> asked, answered;
      // Collecting xids in sets folds retransmissions into their call: requests 7, 7, 8 with
      // replies 7, 8 give {7, 8} on both sides. No rule was added, so the relay must have
      // forwarded even the repeated requests.
      for (const auto &e : requests) {
         EXPECT_EQ(e.fate, RelayEvent::Fate::Forwarded);
         asked.insert(e.xid);
      }
      for (const auto &e : replies) {
         answered.insert(e.xid);
      }
      EXPECT_EQ(answered, asked) << "every call was answered through the relay\n" << Trace();
   }
}

/* ------------------------------------------------------------------ rules, on a hand-made NULL call */

/* One datagram a raw client receives after its call. */
struct Received {
   bool fromOtherPort;
   bool callXid;
   bool operator==(const Received &o) const { return fromOtherPort == o.fromOtherPort && callXid == o.callXid; }
};

// Lets gtest print a mismatch between expected and received datagrams in words instead of raw
// bytes.
std::ostream &
operator<<(std::ostream &out, const Received &r)
{
   return out << "{" << (r.fromOtherPort ? "other port" : "relay port") << ", "
              << (r.callXid ? "call's xid" : "foreign xid") << "}";
}

struct RuleCase {
   const char *name;
   RelayRule rule;
   // An empty inner list means that nothing may come back for that call before its window closes.
   std::vector<std::vector<Received>> calls;  // per NULL call, the datagrams that must come back
   // Counted apart from the replies, because a call whose reply is dropped has still been
   // executed.
   size_t executed;                           // NULL calls the appliance executes
   double minFirstReply = 0;                  // seconds the first call's reply takes at least
};

const Received kReply{false, true};

std::vector<RuleCase>
RuleCases()
{
   using rpc::kNfsProgram;
   using rpc::kNull;
   // The trailing number of a rule picks the matching datagram it acts on, the first if omitted.
   // With DropRequest(..., 2), calls 1 and 3 are answered and call 2 is not, so three calls give
   // two executions. Dropping the first reply also gives two executions, but from two calls, of
   // which one stays unanswered.
   return {
      {"LeaveOtherProceduresAlone", RelayRule::DropRequest(rpc::kMountProgram, rpc::kMnt), {{kReply}, {kReply}}, 2},
      {"DropsTheSecondRequest", RelayRule::DropRequest(kNfsProgram, kNull, 2), {{kReply}, {}, {kReply}}, 2},
      {"DropsTheFirstReply", RelayRule::DropReply(kNfsProgram, kNull), {{}, {kReply}}, 2},
      {"DuplicatesTheFirstReply", RelayRule::DuplicateReply(kNfsProgram, kNull), {{kReply, kReply}, {kReply}}, 2},
      {"DelaysTheFirstReply",
       RelayRule::DelayReply(kNfsProgram, kNull, std::chrono::milliseconds(400)),
       {{kReply}, {kReply}},
       2,
       0.4},
      {"InjectsAnErrorReplyWithTheCallsXidFromAnotherPort",
       RelayRule::InjectBeforeRequest(kNfsProgram, kNull, {Junk::From::OtherPort, Junk::Kind::ErrorReply, true}),
       {{Received{true, true}, kReply}, {kReply}},
       2},
      {"InjectsGarbageWithAForeignXidFromItsOwnPort",
       RelayRule::InjectBeforeRequest(kNfsProgram, kNull, {Junk::From::RelayPort, Junk::Kind::Garbage, false}, 2),
       {{kReply}, {Received{false, false}, kReply}},
       2},
   };
}

class RelayRules : public NetworkTest, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(RelayRules, DoWhatTheySayToEachDatagram)
{
   const RuleCase &c = GetParam();
   StartRelayed();
   // Forgets what the appliance executed while starting, so that the final count covers the
   // hand-made calls alone.
   App().ClearJournal();
   Relay().AddRule(c.rule);

   // One socket serves all calls of the case, so a datagram arriving after its own call's window
   // would be read during the next call and show up there as a foreign xid.
   int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(fd, 0);
   sockaddr_in relay{};
   relay.sin_family = AF_INET;
   relay.sin_port = htons(Relay().NfsPort());
   relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // Milliseconds to listen after each call. The 400 ms delay rule gets 700 ms, which leaves 300
   // ms for the reply itself.
   const int window = 300 + static_cast<int>(c.rule.delay.count());
   for (size_t i = 0; i < c.calls.size(); i++) {
      SCOPED_TRACE("call " + std::to_string(i + 1));
      const uint32_t xid = 0x5A000000u + static_cast<uint32_t>(i);
      // An RPC call header without arguments: xid, message type 0 (call), RPC version 2, program,
      // version, procedure, then credentials and verifier, each with flavor 0 and length 0. That
      // makes 40 bytes, sent in network byte order.
      uint32_t words[10] = {xid, 0, 2, rpc::kNfsProgram, rpc::kNfsVersion, rpc::kNull, 0, 0, 0, 0};
      for (uint32_t &w : words) {
         w = htonl(w);
      }
      auto sent = std::chrono::steady_clock::now();
      ASSERT_EQ(::sendto(fd, words, sizeof words, 0, reinterpret_cast<sockaddr *>(&relay), sizeof relay),
                static_cast<ssize_t>(sizeof words));
      std::vector<Received> got;
      double firstReply = -1;
      auto deadline = sent + std::chrono::milliseconds(window);
      // Listens until the window closes even when the expected datagrams are already in, so that a
      // surplus one is caught as well. The time left is computed anew on each pass; arriving
      // datagrams therefore do not extend the window.
      while (true) {
         auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
         pollfd p{fd, POLLIN, 0};
         if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            break;
         }
         char buf[256];
         sockaddr_in from{};
         socklen_t len = sizeof from;
         ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
         // The xid is the first four bytes of an RPC message; injected garbage must be at least
         // that long to be classified too.
         ASSERT_GE(n, 4);
         uint32_t gotXid;
         memcpy(&gotXid, buf, sizeof gotXid);
         const uint16_t port = ntohs(from.sin_port);
         // Ruling out any third port makes a false fromOtherPort mean the relay's NFS port.
         ASSERT_TRUE(port == Relay().NfsPort() || port == Relay().OtherPort()) << "from port " << port;
         got.push_back({port == Relay().OtherPort(), ntohl(gotXid) == xid});
         // Only the genuine reply is timed: injected junk may carry the call's xid or come from
         // the relay's port, but not both in these cases.
         if (firstReply < 0 && port == Relay().NfsPort() && ntohl(gotXid) == xid) {
            firstReply = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
         }
      }
      EXPECT_EQ(got, c.calls[i]) << Relay().Dump();
      // Without a reply firstReply is still -1, so this check fails then too.
      if (i == 0 && c.minFirstReply > 0) {
         EXPECT_GE(firstReply, c.minFirstReply);
      }
   }
   ::close(fd);
   EXPECT_EQ(Executed("nfs", "null"), c.executed) << JournalDump();
}

INSTANTIATE_TEST_SUITE_P(Rules, RelayRules, ::testing::ValuesIn(RuleCases()), CaseName<RuleCase>);

}  // namespace
}  // namespace zandonfs::test::network

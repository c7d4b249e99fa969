/*
 * One lost datagram of each kind: the call sends the same request again
 * (same xid) after its retransmission interval, so the operation succeeds
 * and costs at most a few seconds more than without the loss.  A lost reply
 * reaches the appliance twice, and its reply cache answers the second
 * without doing the work again.
 */
#include "case_name.h"
#include "operations.h"

namespace zandonfs::test::network {
namespace {

struct LostCase {
   const char *name;
   const char *kind;
   Direction lost;
};

class LostDatagram : public OperationTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(LostDatagram, CostsOneRetransmissionOfTheSameRequest)
{
   const DatagramKind &kind = KindNamed(GetParam().kind);
   const Direction lost = GetParam().lost;
   Prepare(kind.operation);
   VixError err = VIX_E_FAIL;
   const double plain = SecondsOf([&] { err = Run(kind.operation); });
   ASSERT_EQ(err, VIX_OK) << Trace();

   App().ClearJournal();
   Relay().ClearEvents();
   Relay().AddRule(lost == Direction::Request ? RelayRule::DropRequest(kind.program, kind.procedure)
                                              : RelayRule::DropReply(kind.program, kind.procedure));
   const double lossy = SecondsOf([&] { err = Run(kind.operation); });
   ASSERT_EQ(err, VIX_OK) << Trace();
   // The shortest retransmission interval is 0.1 s.
   EXPECT_GT(lossy, 0.09) << "the request went again before its retransmission interval\n" << Trace();
   EXPECT_LT(lossy, plain + 3.0) << "without the loss: " << plain << " s\n" << Trace();

   auto requests = Relay().Events(Direction::Request, kind.program, kind.procedure);
   ASSERT_GE(requests.size(), 2u) << Trace();
   EXPECT_EQ(requests[1].xid, requests[0].xid) << "a retransmission is the same request";
   EXPECT_EQ(Executed(kind.journalProgram, kind.journalProc), 1u) << Trace();
   if (lost == Direction::Request) {
      // The appliance may see a further copy while a slow request (a chunk and its sync) still runs; it
      // executes the request once all the same.
      EXPECT_EQ(requests[0].fate, RelayEvent::Fate::Dropped);
   } else {
      auto replies = Relay().Events(Direction::Reply, kind.program, kind.procedure);
      ASSERT_FALSE(replies.empty());
      EXPECT_EQ(replies[0].fate, RelayEvent::Fate::Dropped);
      EXPECT_GE(Retransmitted(kind.journalProgram, kind.journalProc), 1u)
         << "the appliance answers the retransmission from its reply cache\n"
         << Trace();
   }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LostDatagram,
                         ::testing::Values(LostCase{"PingRequest", "Ping", Direction::Request},
                                           LostCase{"SupportProbeRequest", "SupportProbe", Direction::Request},
                                           LostCase{"MntRequest", "Mnt", Direction::Request},
                                           LostCase{"MntReply", "Mnt", Direction::Reply},
                                           LostCase{"ExtendedLookupRequest", "ExtendedLookup", Direction::Request},
                                           LostCase{"CreateRequest", "Create", Direction::Request},
                                           LostCase{"CreateReply", "Create", Direction::Reply},
                                           LostCase{"CopyChunkRequest", "CopyChunk", Direction::Request},
                                           LostCase{"CopyChunkReply", "CopyChunk", Direction::Reply},
                                           LostCase{"ZeroFillChunkRequest", "ZeroFillChunk", Direction::Request},
                                           LostCase{"CloneRequestRequest", "CloneRequest", Direction::Request}),
                         CaseName<LostCase>);

}  // namespace
}  // namespace zandonfs::test::network

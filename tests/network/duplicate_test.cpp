/*
 * A reply that arrives twice, of each kind: the first answers the call, the
 * second is left over and must not answer the next one.
 */
#include "case_name.h"
#include "operations.h"

namespace zandonfs::test::network {
namespace {

class DuplicateReply : public OperationTest, public ::testing::WithParamInterface<DatagramKind> {};

TEST_P(DuplicateReply, AnswersTheCallOnceAndLeavesTheNextAlone)
{
   const DatagramKind &kind = GetParam();
   Prepare(kind.operation);
   App().ClearJournal();
   Relay().ClearEvents();
   Relay().AddRule(RelayRule::DuplicateReply(kind.program, kind.procedure));

   ASSERT_EQ(Run(kind.operation), VIX_OK) << Trace();
   auto replies = Relay().Events(Direction::Reply, kind.program, kind.procedure);
   ASSERT_FALSE(replies.empty()) << Trace();
   EXPECT_EQ(replies[0].fate, RelayEvent::Fate::Duplicated);
   EXPECT_EQ(Executed(kind.journalProgram, kind.journalProc), 1u) << Trace();
   // A duplicate never makes the request go again; only its retransmission interval does, which a slow
   // machine may reach.
   auto requests = Relay().Events(Direction::Request, kind.program, kind.procedure);
   for (size_t i = 1; i < requests.size(); i++) {
      EXPECT_GE(requests[i].at - requests[i - 1].at, std::chrono::milliseconds(90))
         << "request " << i << " went again at once\n"
         << Trace();
   }
   // The same operation again: the leftover copy is not its answer.
   EXPECT_EQ(Run(kind.operation), VIX_OK) << Trace();
   EXPECT_EQ(Executed(kind.journalProgram, kind.journalProc), 2u) << Trace();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DuplicateReply, ::testing::ValuesIn(DatagramKinds()), CaseName<DatagramKind>);

}  // namespace
}  // namespace zandonfs::test::network

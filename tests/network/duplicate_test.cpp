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
   App().clearJournal();
   Relay().ClearEvents();
   Relay().AddRule(RelayRule::DuplicateReply(kind.program, kind.procedure));

   ASSERT_EQ(Run(kind.operation), VIX_OK) << Trace();
   auto replies = Relay().Events(Direction::Reply, kind.program, kind.procedure);
   ASSERT_FALSE(replies.empty()) << Trace();
   EXPECT_EQ(replies[0].fate, RelayEvent::Fate::Duplicated);
   EXPECT_EQ(Executed(kind.journalProgram, kind.journalProc), 1u) << Trace();
   EXPECT_EQ(Retransmitted(kind.journalProgram, kind.journalProc), 0u) << Trace();
   // The same operation again: the leftover copy is not its answer.
   EXPECT_EQ(Run(kind.operation), VIX_OK) << Trace();
   EXPECT_EQ(Executed(kind.journalProgram, kind.journalProc), 2u) << Trace();
}

INSTANTIATE_TEST_SUITE_P(Kinds, DuplicateReply, ::testing::ValuesIn(DatagramKinds()), CaseName<DatagramKind>);

}  // namespace
}  // namespace zandonfs::test::network

/*
 * Five percent of the datagrams lost at random, requests and replies alike
 * (nftables in the test's own namespace): a clone of 1 GiB completes
 * byte-exact, and a hundred queries in a row all succeed, each within a few
 * retransmission intervals.
 */
#include "case_name.h"
#include "clone_env.h"
#include "loss.h"
#include "operations.h"

namespace zandonfs::test::network {
namespace {

constexpr unsigned kLossPercent = 5;

class FivePercentLoss : public OperationTest {};

TEST_F(FivePercentLoss, ACloneOfOneGiBCompletesByteExact)
{
   ZANDONFS_SKIP_WITHOUT_LOSS();
   Prepare(Operation::CloneToNewFile, false);
   clone::MakeSparseFile(Disk("big.img"), 8 * kChunk);
   App().ClearJournal();
   RandomLoss loss(kLossPercent);
   const VixError err = host_->Clone(session_, HostName("big.img"), HostName("copy.img"), 0);
   const uint64_t dropped = loss.Dropped();
   RecordProperty("dropped", std::to_string(dropped));
   ASSERT_EQ(err, VIX_OK) << dropped << " datagrams dropped\n" << Trace();
   EXPECT_TRUE(clone::SameContents(Disk("big.img"), Disk("copy.img")));
   EXPECT_EQ(Executed("nfs", "copy"), 8u) << "a chunk sent again is answered from the reply cache\n" << Trace();
}

struct QueryCase {
   const char *name;
   Operation operation;
};

class FivePercentLossQueries : public OperationTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(FivePercentLossQueries, AHundredInARowAllSucceed)
{
   ZANDONFS_SKIP_WITHOUT_LOSS();
   Prepare(GetParam().operation, false);
   RandomLoss loss(kLossPercent);
   for (int i = 1; i <= 100; i++) {
      VixError err = VIX_E_FAIL;
      const double seconds = SecondsOf([&] { err = Run(GetParam().operation); });
      ASSERT_EQ(err, VIX_OK) << "query " << i << " after " << loss.Dropped() << " datagrams dropped\n"
                             << LogRecorder::Dump();
      // A lost datagram costs about a second; four lost in a row, not yet ten.
      ASSERT_LT(seconds, 10.0) << "query " << i << " after " << loss.Dropped() << " datagrams dropped";
   }
   RecordProperty("dropped", std::to_string(loss.Dropped()));
}

INSTANTIATE_TEST_SUITE_P(Queries, FivePercentLossQueries,
                         ::testing::Values(QueryCase{"StatX", Operation::StatX},
                                           QueryCase{"Support", Operation::Support}),
                         CaseName<QueryCase>);

}  // namespace
}  // namespace zandonfs::test::network

/*
 * Sixteen host threads running STATX at once, through one session and
 * through sixteen: every result is right (run it under the sanitizers too).
 */
#include "session_fixture.h"

#include <atomic>
#include <thread>

namespace zandonfs::test {
namespace {

const int kThreads = 16;
const int kRequestsPerThread = 50;

class ConcurrentStatX : public SessionTest, public ::testing::WithParamInterface<bool> {
protected:
   void SetUp() override
   {
      SessionTest::SetUp();
      StartAppliance();
      // A file per thread, each of its own size, so that a reply given to the wrong caller shows.
      for (int t = 0; t < kThreads; t++) {
         WriteFile(App().Dir("/vol1") + "/f" + std::to_string(t), std::string(1000 + 37 * t, 'x'));
      }
   }
};

TEST_P(ConcurrentStatX, EveryThreadGetsItsOwnFilesFigures)
{
   const bool sessionPerThread = GetParam();
   SessionID first = Open();  // what the RPC library opens once is open before the count
   ASSERT_NE(first, 0u);
   Close(first);
   const int fdsBefore = OpenFdCount();
   std::vector<SessionID> sessions(kThreads, 0);
   for (int t = 0; t < kThreads; t++) {
      sessions[t] = (sessionPerThread || t == 0) ? Open() : sessions[0];
      ASSERT_NE(sessions[t], 0u);
   }
   std::atomic<int> wrong{0};
   std::vector<std::thread> threads;
   threads.reserve(kThreads);
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         const std::string name = HostName("f" + std::to_string(t));
         const uint64 size = 1000 + 37 * static_cast<uint64>(t);
         for (int i = 0; i < kRequestsPerThread; i++) {
            PluginHost::StatX r = host_->Stat(sessions[t], name);
            if (r.status != VIX_OK || r.totalBytes != size || r.uniqueBytes != r.allocedBytes) {
               wrong++;
            }
         }
      });
   }
   for (auto &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(wrong.load(), 0);
   // Retransmissions may add entries under load, never take any away.
   EXPECT_GE(Requests("xlookup").size(), static_cast<size_t>(kThreads * kRequestsPerThread));
   for (int t = 0; t < (sessionPerThread ? kThreads : 1); t++) {
      Close(sessions[t]);
   }
   EXPECT_EQ(OpenFdCount(), fdsBefore) << "ending the sessions released every client they made";
   EXPECT_TRUE(DoneWarnings().empty());
}

INSTANTIATE_TEST_SUITE_P(Sessions, ConcurrentStatX, ::testing::Values(false, true),
                         [](const auto &tc) { return std::string(tc.param ? "SixteenSessions" : "OneSession"); });

TEST_F(SessionTest, SixteenThreadsStartAndEndSessionsAtOnce)
{
   StartAppliance();
   std::atomic<int> failed{0};
   std::vector<std::thread> threads;
   threads.reserve(kThreads);
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&] {
         for (int i = 0; i < 5; i++) {
            SessionID id = 0;
            if (host_->Start(kApplianceIP, "/vol1", kLocalMount, &id, 5000) != VIX_OK || id == 0) {
               failed++;
               continue;
            }
            host_->End(id);
         }
      });
   }
   for (auto &thread : threads) {
      thread.join();
   }
   EXPECT_EQ(failed.load(), 0) << LogRecorder::Dump();
   EXPECT_TRUE(DoneWarnings().empty());
}

}  // namespace
}  // namespace zandonfs::test

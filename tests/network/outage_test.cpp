/*
 * A session's calls when one of them, or the appliance's port, stops
 * answering: the other calls of the session are answered meanwhile, and the
 * one never answered fails at its own timeout; a port that refuses (ICMP
 * port unreachable) ends StartSession at once with the RPC library's status
 * and text, side by side with the library's own client, while the chunks of
 * a clone already under way ride the refusal out until the port is back.
 */
#include <rpc/rpc.h>

#include <atomic>
#include <thread>

#include "clone_env.h"
#include "loss.h"
#include "network_env.h"

namespace zandonfs::test::network {
namespace {

using clone::MakeSparseFile;
using clone::SameContents;

class Outage : public NetworkTest {};

TEST_F(Outage, TheSessionsOtherCallsAreAnsweredWhileOneIsNot)
{
   const int kThreads = 16;
   const int kStatsPerThread = 10;
   StartRelayed();
   for (int t = 0; t < kThreads; t++) {
      WriteFile(Disk("f" + std::to_string(t)), std::string(1000 + 37 * t, 'x'));
   }
   SessionID id = Open();
   ASSERT_NE(id, 0u);
   RelayRule never = RelayRule::DropRequest(rpc::kNfsProgram, rpc::kSupport);
   never.count = 0;
   Relay().AddRule(never);

   std::atomic<bool> probeEnded{false};
   VixError probe = VIX_OK;
   double probeSeconds = 0;
   std::thread prober([&] {
      probeSeconds = SecondsOf([&] { probe = host_->Support(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX); });
      probeEnded = true;
   });
   while (Relay().Events(Direction::Request, rpc::kNfsProgram, rpc::kSupport).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   std::atomic<int> wrong{0};
   std::vector<std::thread> threads;
   threads.reserve(kThreads);
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int i = 0; i < kStatsPerThread; i++) {
            const PluginHost::StatX r = host_->Stat(id, HostName("f" + std::to_string(t)));
            wrong += r.status != VIX_OK || r.totalBytes != 1000 + 37 * static_cast<uint64>(t) ? 1 : 0;
         }
      });
   }
   for (auto &thread : threads) {
      thread.join();
   }
   EXPECT_FALSE(probeEnded.load()) << "the other calls were answered only after the unanswered probe ended";
   EXPECT_EQ(wrong.load(), 0) << Trace();
   prober.join();
   EXPECT_EQ(probe, VIX_E_NOT_SUPPORTED);
   EXPECT_GE(probeSeconds, 9.5);
   EXPECT_LT(probeSeconds, 10.0 + 2.0) << "the probe outlived its 10 s";
}

/* What the RPC library's own UDP client says when the port a service is registered at refuses. */
std::string
TheLibrarysPingText()
{
   CLIENT *clnt = clnt_create(kApplianceIP, rpc::kNfsProgram, rpc::kNfsVersion, "udp");
   if (clnt == nullptr) {
      return clnt_spcreateerror("error:");
   }
   const timeval wait = {10, 0};
   const auto noCoder = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
   const enum clnt_stat st = clnt_call(clnt, NULLPROC, noCoder, nullptr, noCoder, nullptr, wait);
   std::string text = "status " + std::to_string(static_cast<int>(st)) + " " + clnt_sperror(clnt, " ");
   clnt_destroy(clnt);
   return text;
}

TEST_F(Outage, APortThatRefusesEndsStartSessionAtOnceWithTheLibrarysText)
{
   ZANDONFS_SKIP_WITHOUT_LOSS();
   StartRelayed();
   BlockedPort refused(Relay().NfsPort(), BlockedPort::Reject);
   const std::string theirs = TheLibrarysPingText();
   LogRecorder::Clear();
   SessionID id = 0;
   VixError err = VIX_OK;
   const double seconds = SecondsOf([&] { err = host_->Start(kApplianceIP, "/vol1", kLocalMount, &id, 10000); });
   EXPECT_EQ(err, VIX_E_HOST_CONNECTION_LOST) << LogRecorder::Dump();
   EXPECT_EQ(id, 0u);
   EXPECT_LT(seconds, 2.0) << "a refusal is an answer: StartSession does not wait its 10 s";
   const std::string line = "ZandolinNasPlugin: could not connect to the remote host 127.0.0.1; \n"
                            "   prog 100003 version 2 proc 0; " +
                            theirs + "\n";
   EXPECT_TRUE(LogRecorder::HasLog(line)) << "expected: " << line << LogRecorder::Dump();
   EXPECT_EQ(theirs, "status 4  : RPC: Unable to receive; errno = Connection refused");
}

TEST_F(Outage, AClonesChunksRideOutAPortThatRefusesForSeconds)
{
   ZANDONFS_SKIP_WITHOUT_LOSS();
   StartRelayed();
   SessionID id = Open();
   ASSERT_NE(id, 0u);
   MakeSparseFile(Disk("src.img"), 4 * kChunk);
   App().ClearJournal();
   Relay().ClearEvents();
   VixError err = VIX_E_FAIL;
   double seconds = 0;
   std::thread cloner;
   {
      // The appliance's port refuses for three seconds, as while it restarts, from before the clone's first call.
      BlockedPort refused(Relay().NfsPort(), BlockedPort::Reject);
      cloner = std::thread(
         [&] { seconds = SecondsOf([&] { err = host_->Clone(id, HostName("src.img"), HostName("dst.img"), 0); }); });
      std::this_thread::sleep_for(std::chrono::seconds(3));
   }
   cloner.join();
   ASSERT_EQ(err, VIX_OK) << Trace();
   EXPECT_GE(seconds, 2.5) << "the clone went on without waiting for the port";
   EXPECT_TRUE(SameContents(Disk("src.img"), Disk("dst.img")));
   EXPECT_EQ(Executed("nfs", "copy"), 4u) << Trace();
}

}  // namespace
}  // namespace zandonfs::test::network

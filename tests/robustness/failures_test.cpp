/*
 * Sixteen host threads whose StartSessions fail at once, each in its own way:
 * every failure line carries the error text of its own thread's failure.
 * Each thread names its appliance or its export its own way, so that every
 * line tells whose it is; the lines of a round, less the request lines, are
 * then exactly the lines the threads' failures give one at a time.
 */
#include "session_fixture.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "case_name.h"

namespace zandonfs::test {
namespace {

const int kThreads = 16;
const int kRounds = 10;

enum class Kind {
   UnknownHost,    // a name that resolves nowhere
   NotRegistered,  // rpcbind answers, but knows no NFS version 2
   MountRefused,   // the appliance refuses the export: there is none of that path
   PingTimedOut,   // a zero session timeout: the ping is sent and not waited for
};

/* One thread's StartSession and what it must give. */
struct Attempt {
   std::string remoteIP = kApplianceIP;
   std::string exportPath = "/vol1";
   long long timeoutMS = 2000;
   VixError expected = VIX_OK;
   std::string line;
};

Attempt
AttemptOf(Kind kind, int thread)
{
   const std::string n = std::to_string(thread);
   const std::string address = "127.0.0." + std::to_string(thread + 1);
   Attempt a;
   switch (kind) {
   case Kind::UnknownHost:
      a.remoteIP = "host" + n + ".invalid";
      a.expected = VIX_E_FAIL;
      a.line = "ZandolinNasPlugin: could not create RPC client for the remote host " + a.remoteIP +
               " error:: RPC: Unknown host\n";
      break;
   case Kind::NotRegistered:
      a.remoteIP = address;
      a.expected = VIX_E_FAIL;
      a.line = "ZandolinNasPlugin: could not create RPC client for the remote host " + a.remoteIP +
               " error:: RPC: Program not registered\n";
      break;
   case Kind::MountRefused:
      a.exportPath = "/nosuch" + n;
      a.expected = VIX_E_OBJECT_NOT_FOUND;
      a.line = "ZandolinNasPlugin: could not mount " + a.exportPath + " on host 127.0.0.1; status: (RPC=0 NFS=2).\n";
      break;
   case Kind::PingTimedOut:
      a.remoteIP = address;
      a.timeoutMS = 0;
      a.expected = VIX_E_HOST_CONNECTION_LOST;
      a.line = "ZandolinNasPlugin: could not connect to the remote host " + a.remoteIP +
               "; \n   prog 100003 version 2 proc 0; status 5  : RPC: Timed out\n";
      break;
   }
   return a;
}

struct Mix {
   const char *name;
   bool appliance;  // without one, rpcbind has nothing registered
   std::vector<Kind> kinds;
};

class ConcurrentFailures : public SessionTest, public ::testing::WithParamInterface<Mix> {};

TEST_P(ConcurrentFailures, EveryLineCarriesItsOwnThreadsErrorText)
{
   const Mix &mix = GetParam();
   if (mix.appliance) {
      StartAppliance();
   }
   std::vector<Attempt> attempts;
   std::vector<std::string> expectedLines;
   for (int t = 0; t < kThreads; t++) {
      attempts.push_back(AttemptOf(mix.kinds[static_cast<size_t>(t) % mix.kinds.size()], t));
      expectedLines.push_back(attempts.back().line);
   }
   std::sort(expectedLines.begin(), expectedLines.end());

   for (int round = 0; round < kRounds; round++) {
      LogRecorder::Clear();
      std::vector<VixError> errors(kThreads, VIX_OK);
      std::vector<SessionID> ids(kThreads, 0xDEADBEEF);
      std::atomic<int> ready{0};
      std::vector<std::thread> threads;
      threads.reserve(kThreads);
      for (int t = 0; t < kThreads; t++) {
         threads.emplace_back([&, t] {
            ready++;
            while (ready.load() < kThreads) {
               std::this_thread::yield();
            }
            const Attempt &a = attempts[t];
            errors[t] = host_->Start(a.remoteIP, a.exportPath, kLocalMount, &ids[t], a.timeoutMS);
         });
      }
      for (auto &thread : threads) {
         thread.join();
      }
      for (int t = 0; t < kThreads; t++) {
         EXPECT_EQ(errors[t], attempts[t].expected) << "round " << round << " thread " << t;
         EXPECT_EQ(ids[t], 0u) << "round " << round << " thread " << t;
         if (ids[t] != 0 && ids[t] != 0xDEADBEEF) {
            host_->End(ids[t]);
         }
      }
      std::vector<std::string> lines;
      for (const std::string &line : LogRecorder::Logs()) {
         if (line.compare(0, 39, "ZandolinNasPlugin: session request for ") != 0) {
            lines.push_back(line);
         }
      }
      std::sort(lines.begin(), lines.end());
      ASSERT_EQ(lines, expectedLines) << "round " << round;
   }
   EXPECT_TRUE(DoneWarnings().empty());
}

INSTANTIATE_TEST_SUITE_P(
   Mixes, ConcurrentFailures,
   ::testing::Values(Mix{"BeforeAnyAppliance", false, {Kind::UnknownHost, Kind::NotRegistered}},
                     Mix{"AtEveryStep", true, {Kind::UnknownHost, Kind::MountRefused, Kind::PingTimedOut}}),
   CaseName<Mix>);

}  // namespace
}  // namespace zandonfs::test

/*
 * The support probe of StartSession waits its own 10 s, whatever the
 * session's timeout: a probe never answered fails the session with the
 * probe's line and VIX_E_NOT_SUPPORTED after about 10 s (not the 25 s of the
 * other calls), having sent the same request again in between.
 */
#include "case_name.h"
#include "network_env.h"

namespace zandonfs::test::network {
namespace {

struct ProbeCase {
   const char *name;
   long long sessionTimeoutMS;  // < 0: no session parameters
};

class UnansweredProbe : public NetworkTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(UnansweredProbe, FailsStartSessionAfterItsOwnTenSeconds)
{
   StartRelayed();
   RelayRule every = RelayRule::DropRequest(rpc::kNfsProgram, rpc::kSupport);
   every.count = 0;
   Relay().AddRule(every);
   LogRecorder::Clear();

   SessionID id = 0;
   VixError err = VIX_OK;
   const double seconds =
      SecondsOf([&] { err = host_->Start(kApplianceIP, "/vol1", kLocalMount, &id, GetParam().sessionTimeoutMS); });
   EXPECT_EQ(err, VIX_E_NOT_SUPPORTED);
   EXPECT_EQ(id, 0u);
   EXPECT_GE(seconds, 9.0);
   EXPECT_LE(seconds, 12.0);
   const std::vector<std::string> expected = {std::string("ZandolinNasPlugin: session request for 127.0.0.1 /vol1 ") +
                                                 kLocalMount + " NFS 3 \n",
                                              "ZandolinNasPlugin: Remote machine does not support hardware offload\n"};
   EXPECT_EQ(LogRecorder::Logs(), expected);

   auto probes = Relay().Events(Direction::Request, rpc::kNfsProgram, rpc::kSupport);
   ASSERT_GE(probes.size(), 2u) << "the probe is sent again within its 10 s\n" << Trace();
   for (const auto &p : probes) {
      EXPECT_EQ(p.xid, probes[0].xid);
   }
   EXPECT_EQ(Executed("nfs", "support"), 0u);
   EXPECT_EQ(Executed("mount", "mnt"), 0u) << "nothing is mounted after a failed probe";
}

INSTANTIATE_TEST_SUITE_P(SessionTimeouts, UnansweredProbe,
                         ::testing::Values(ProbeCase{"Default", -1}, ProbeCase{"ThirtySeconds", 30000}),
                         CaseName<ProbeCase>);

}  // namespace
}  // namespace zandonfs::test::network

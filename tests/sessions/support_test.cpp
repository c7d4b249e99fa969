/*
 * SupportStatus: the probe goes out on every query, the answer depends on
 * the primitive only when the probe succeeds.
 */
#include "session_fixture.h"

namespace zandonfs::test {
namespace {

// One row of the table: the primitive asked about and the answer expected. Rows differ in the
// answer alone, since the test demands the same single probe and the same single log line for all
// of them.
struct SupportCase {
   const char *name;
   VixDiskLibNasPluginPrimitiveID primitive;
   VixError expected;
};

class SupportStatusTest : public SessionTest, public ::testing::WithParamInterface<SupportCase> {};

// Opening a session sends a probe of its own, so log and journal are cleared after Open; the one
// "support" request counted below can then only come from the query.
TEST_P(SupportStatusTest, SendsTheProbeAndAnswersByPrimitive)
{
   StartAppliance();
   SessionID id = Open();
   ASSERT_NE(id, 0u);
   LogRecorder::Clear();
   App().ClearJournal();

   EXPECT_EQ(host_->Support(id, GetParam().primitive), GetParam().expected);
   EXPECT_EQ(Requests("support").size(), 1u) << "the probe is sent before the primitive is looked at";
   // The whole log is compared, so a refused primitive must add no second line when the probe
   // itself succeeded.
   std::vector<std::string> expected = {"ZandolinNasPlugin: Checking support status\n"};
   EXPECT_EQ(LogRecorder::Logs(), expected);
}

// The last two rows cast numbers into the enum type, to cover values other than the named
// primitives. gtest wants the names from the lambda to be unique within the suite and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
   Primitives, SupportStatusTest,
   ::testing::Values(
      SupportCase{"CloneFile", VIXDISKLIB_NASPLUGIN_PRIM_CLONEFILE, VIX_OK},
      SupportCase{"ResvSpace", VIXDISKLIB_NASPLUGIN_PRIM_RESVSPACE, VIX_OK},
      SupportCase{"StatX", VIXDISKLIB_NASPLUGIN_PRIM_STATX, VIX_OK},
      SupportCase{"Invalid", VIXDISKLIB_NASPLUGIN_PRIM_INVALID, VIX_E_NOT_SUPPORTED},
      SupportCase{"Arbitrary", static_cast<VixDiskLibNasPluginPrimitiveID>(0x12345678), VIX_E_NOT_SUPPORTED},
      SupportCase{"NextAfterStatX", static_cast<VixDiskLibNasPluginPrimitiveID>(0x4E415334), VIX_E_NOT_SUPPORTED}),
   [](const auto &tc) { return std::string(tc.param.name); });

class SupportAndDispatch : public SessionTest {};

TEST_F(SupportAndDispatch, AFailedProbeAnswersNotSupportedWithItsLine)
{
   ApplianceOptions options;
   // Probe 1 belongs to Open and passes, probe 2 is the first Support call and fails, probe 3 is
   // the second call and passes again.
   options.faults = {"support#2=unavail"};  // the first probe is StartSession's
   StartAppliance(options);
   SessionID id = Open();
   ASSERT_NE(id, 0u);
   LogRecorder::Clear();

   EXPECT_EQ(host_->Support(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX), VIX_E_NOT_SUPPORTED);
   std::vector<std::string> expected = {"ZandolinNasPlugin: Checking support status\n",
                                        "ZandolinNasPlugin: Remote machine does not support hardware offload\n"};
   EXPECT_EQ(LogRecorder::Logs(), expected);
   // No answer is remembered: the next probe is answered again.
   EXPECT_EQ(host_->Support(id, VIXDISKLIB_NASPLUGIN_PRIM_STATX), VIX_OK);
   // The journal is not cleared in this test, so Open's probe counts too: 1 + 2 = 3.
   EXPECT_EQ(Requests("support").size(), 3u);
}

TEST_F(SupportAndDispatch, AnUnknownPrimitiveSendsNothingAndStoresNotSupported)
{
   StartAppliance();
   SessionID id = Open();
   ASSERT_NE(id, 0u);
   LogRecorder::Clear();
   App().ClearJournal();

   // Preset to a value that is not the expected one, so that the check below proves the call
   // stored a status.
   VixDiskLibNasPluginResultCommon result{0xFFFFFFFF};
   VixDiskLibNasPluginStatXParams params{};
   // Must outlive the call, because params holds a bare pointer into it.
   std::string name = HostName("f");
   params.common.primitiveID = VIXDISKLIB_NASPLUGIN_PRIM_INVALID;
   params.common.result = &result;
   params.fileName = &name[0];
   host_->Nas()->ExecPrimitive(id, &params.common);
   EXPECT_EQ(result.status, VIX_E_NOT_SUPPORTED);
   // Unlike a Support query, which logs a line and probes whatever the primitive, this path must
   // leave both log and journal empty.
   EXPECT_TRUE(LogRecorder::Logs().empty()) << LogRecorder::Dump();
   EXPECT_TRUE(App().Journal().empty());
}

}  // namespace
}  // namespace zandonfs::test

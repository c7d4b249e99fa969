/*
 * StartSession through the entry symbol: the lines and the ID of a session
 * that starts, and every refusal and failure, after which no session is
 * listed and nothing of the attempt is left.
 */
#include "session_fixture.h"

#include <stdint.h>

namespace zandonfs::test {
namespace {

bool
StartsWith(const std::string &s, const std::string &prefix)
{
   return s.compare(0, prefix.size(), prefix) == 0;
}

class StartSessionTest : public SessionTest {};

class AcceptedFsType : public SessionTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(AcceptedFsType, LogsTheRequestAndTheMountAndHandsOutTheRecordsAddress)
{
   StartAppliance();
   SessionID id = 0;
   ASSERT_EQ(host_->Start(kApplianceIP, "/vol1", kLocalMount, &id, 2000, GetParam()), VIX_OK) << LogRecorder::Dump();
   ASSERT_NE(id, 0u);
   if (sizeof(void *) == 4) {
      EXPECT_EQ(id >> 32, 0u) << "a 32-bit address is zero-extended";
   }
   std::vector<std::string> expected = {
      std::string("ZandolinNasPlugin: session request for 127.0.0.1 /vol1 ") + kLocalMount + " " + GetParam() + " 3 \n",
      "ZandolinNasPlugin: mounted /vol1 on host 127.0.0.1 \n",
   };
   EXPECT_EQ(LogRecorder::Logs(), expected);
   // The host receives the formats themselves, with their arguments.
   std::vector<std::string> formats = {"ZandolinNasPlugin: session request for %s %s %s %s %d \n",
                                       "ZandolinNasPlugin: mounted %s on host %s \n"};
   EXPECT_EQ(LogRecorder::LogFormats(), formats);
   // The last Done names every listed record by its address: the ID is that address.
   auto warnings = DoneWarnings();
   ASSERT_EQ(warnings.size(), 1u);
   EXPECT_EQ(warnings[0], "ZandolinNasPlugin: Session " + PointerText(id) + " is active. \n");
   EXPECT_EQ(host_->End(id), VIX_OK);
}

INSTANTIATE_TEST_SUITE_P(Types, AcceptedFsType, ::testing::Values("NFS", "NFS41"),
                         [](const auto &tc) { return std::string(tc.param); });

TEST_F(StartSessionTest, TwoSessionsOfOneDatastoreAreDistinctAndTheNewestIsTheHead)
{
   StartAppliance();
   SessionID first = Open();
   SessionID second = Open();
   ASSERT_NE(first, 0u);
   ASSERT_NE(second, 0u);
   EXPECT_NE(first, second);
   EXPECT_EQ(Requests("mnt").size(), 2u) << "each session mounts the export itself";
   // The walk of the last Done starts at the head.
   auto warnings = DoneWarnings();
   ASSERT_EQ(warnings.size(), 2u);
   EXPECT_EQ(warnings[0], "ZandolinNasPlugin: Session " + PointerText(second) + " is active. \n");
   EXPECT_EQ(warnings[1], "ZandolinNasPlugin: Session " + PointerText(first) + " is active. \n");
}

TEST_F(StartSessionTest, ARemoteMountPointWithoutLeadingSlashIsMountedWithOne)
{
   StartAppliance();
   SessionID id = Open("vol1");
   ASSERT_NE(id, 0u);
   EXPECT_EQ(MountPaths(), std::vector<std::string>{"/vol1"});
   EXPECT_TRUE(LogRecorder::HasLog("ZandolinNasPlugin: mounted /vol1 on host 127.0.0.1 \n")) << LogRecorder::Dump();
}

/* One way for StartSession to fail, and what it must answer and log. */
struct StartFailure {
   const char *name;
   const char *fsType = "NFS";
   const char *remoteIP = kApplianceIP;     // null: absent
   const char *remoteMountPoint = "/vol1";  // null: absent
   std::vector<std::string> faults;
   long long timeoutMS = 2000;
   VixError expected = VIX_OK;
   std::string line;  // the last log line, or its beginning
   bool linePrefix = false;
   bool contacts = true;  // whether the attempt reaches the appliance
};

std::vector<StartFailure>
StartFailures()
{
   const std::string reject = "ZandolinNasPlugin: reject non-NFS params \n";
   std::vector<StartFailure> cases;
   auto add = [&](StartFailure c) { cases.push_back(std::move(c)); };
   add({"LowerCaseNfs", "nfs", kApplianceIP, "/vol1", {}, 2000, VIX_E_NOT_SUPPORTED, reject, false, false});
   add({"Nfs4", "NFS4", kApplianceIP, "/vol1", {}, 2000, VIX_E_NOT_SUPPORTED, reject, false, false});
   add({"Nfs41WithBlank", "NFS41 ", kApplianceIP, "/vol1", {}, 2000, VIX_E_NOT_SUPPORTED, reject, false, false});
   add({"NoRemoteIP", "NFS", nullptr, "/vol1", {}, 2000, VIX_E_NOT_SUPPORTED, reject, false, false});
   add({"NoRemoteMountPoint", "NFS", kApplianceIP, nullptr, {}, 2000, VIX_E_NOT_SUPPORTED, reject, false, false});
   add({"UnresolvableAppliance",
        "NFS",
        "no-such-host.invalid",
        "/vol1",
        {},
        2000,
        VIX_E_FAIL,
        "ZandolinNasPlugin: could not create RPC client for the remote host no-such-host.invalid ",
        true,
        false});
   add({"PingNotAnswered",
        "NFS",
        kApplianceIP,
        "/vol1",
        {"null#2=drop"},
        300,
        VIX_E_HOST_CONNECTION_LOST,
        "ZandolinNasPlugin: could not connect to the remote host 127.0.0.1; \n"
        "   prog 100003 version 2 proc 0; status 5 ",
        true,
        true});
   // A zero timeout is not the default: the ping is sent and not waited for.
   add({"ZeroTimeout",
        "NFS",
        kApplianceIP,
        "/vol1",
        {},
        0,
        VIX_E_HOST_CONNECTION_LOST,
        "ZandolinNasPlugin: could not connect to the remote host 127.0.0.1; \n"
        "   prog 100003 version 2 proc 0; status 5 ",
        true,
        true});
   add({"ProbeUnavailable",
        "NFS",
        kApplianceIP,
        "/vol1",
        {"support#2=unavail"},
        2000,
        VIX_E_NOT_SUPPORTED,
        "ZandolinNasPlugin: Remote machine does not support hardware offload\n",
        false,
        true});
   add({"MountRefused",
        "NFS",
        kApplianceIP,
        "/vol1",
        {"mnt#2=status=13"},
        2000,
        VIX_E_OBJECT_NOT_FOUND,
        "ZandolinNasPlugin: could not mount /vol1 on host 127.0.0.1; status: (RPC=0 NFS=13).\n",
        false,
        true});
   add({"UnknownExport",
        "NFS",
        kApplianceIP,
        "/nowhere",
        {},
        2000,
        VIX_E_OBJECT_NOT_FOUND,
        "ZandolinNasPlugin: could not mount /nowhere on host 127.0.0.1; status: (RPC=0 NFS=",
        true,
        true});
   return cases;
}

class StartSessionFailure : public SessionTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(StartSessionFailure, AnswersItsCodeWithItsLineAndLeavesNothing)
{
   const StartFailure &c = GetParam();
   ApplianceOptions options;
   options.faults = c.faults;
   StartAppliance(options);
   // A first session brings in what the RPC library opens once, so that the count below is the attempt's own;
   // the faults therefore name the second call of their procedure.
   SessionID first = Open();
   ASSERT_NE(first, 0u);
   Close(first);
   LogRecorder::Clear();
   App().ClearJournal();
   const int fdsBefore = OpenFdCount();

   DataStore ds;
   ds.fsType = c.fsType;
   ds.remoteIP = c.remoteIP != nullptr ? c.remoteIP : "";
   ds.remoteMountPoint = c.remoteMountPoint != nullptr ? c.remoteMountPoint : "";
   VixDiskLibNasPluginSessionParams params{};
   params.timeoutMS = static_cast<uint64>(c.timeoutMS);
   SessionID id = 0xDEADBEEF;
   VixError err =
      host_->Nas()->StartSession(ds.Params(c.remoteIP == nullptr, c.remoteMountPoint == nullptr), &params, &id);

   EXPECT_EQ(err, c.expected) << LogRecorder::Dump();
   EXPECT_EQ(id, 0u);
   auto logs = LogRecorder::Logs();
   ASSERT_GE(logs.size(), 2u) << LogRecorder::Dump();
   EXPECT_TRUE(StartsWith(logs[0], "ZandolinNasPlugin: session request for ")) << logs[0];
   if (c.linePrefix) {
      EXPECT_TRUE(StartsWith(logs.back(), c.line)) << logs.back();
   } else {
      EXPECT_EQ(logs.back(), c.line);
   }
   EXPECT_EQ(OpenFdCount(), fdsBefore) << "the attempt left a descriptor open";
   if (!c.contacts) {
      EXPECT_TRUE(App().Journal().empty()) << "a refused request reaches no appliance";
   }
   EXPECT_TRUE(DoneWarnings().empty()) << "a failed start left a session listed";
   EXPECT_TRUE(LogRecorder::Panics().empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, StartSessionFailure, ::testing::ValuesIn(StartFailures()),
                         [](const auto &tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace zandonfs::test

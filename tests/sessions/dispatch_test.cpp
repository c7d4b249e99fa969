/*
 * The clone dispatch for a source on another datastore: the temporary source
 * session is started through the whole establishment and ended whatever the
 * clone's outcome, so the session list is the same afterwards.
 */
#include "session_fixture.h"

namespace zandonfs::test {
namespace {

const uint32 kSrcDataStoreValid = VIXDISKLIB_NASPLUGIN_CLONEFILE_FLAG_SRCDATASTORE_VALID;

class CrossDatastoreClone : public SessionTest {
protected:
   void SetUp() override
   {
      SessionTest::SetUp();
      ApplianceOptions options;
      options.exports = {"/vol1", "/vol2"};
      StartAppliance(options);
      WriteFile(App().Dir("/vol2") + "/src", std::string(5000, 'x'));
      id_ = Open("/vol1", kLocalMount, 2500);
      ASSERT_NE(id_, 0u);
      LogRecorder::Clear();
      App().ClearJournal();
   }

   /* After the request, the list holds the host's session alone. */
   void ExpectOnlyTheHostsSessionListed()
   {
      auto warnings = DoneWarnings();
      ASSERT_EQ(warnings.size(), 1u) << "the temporary session was left in the list";
      EXPECT_EQ(warnings[0], "ZandolinNasPlugin: Session " + PointerText(id_) + " is active. \n");
   }

   SessionID id_ = 0;
};

struct NotNfsCase {
   const char *name;
   const char *fsType;
};

class SourceDatastoreNotNfs : public CrossDatastoreClone, public ::testing::WithParamInterface<NotNfsCase> {};

TEST_P(SourceDatastoreNotNfs, GetsNotSupportedAndLeavesTheListAsItWas)
{
   DataStore src;
   src.fsType = GetParam().fsType;
   src.remoteMountPoint = "/vol2";
   src.localMountPoint = kLocalMount2;
   EXPECT_EQ(
      host_->Clone(id_, HostName("src", kLocalMount2), HostName("dst"), kSrcDataStoreValid, nullptr, src.Params()),
      VIX_E_NOT_SUPPORTED);
   EXPECT_TRUE(App().Journal().empty()) << "nothing is sent for a refused source datastore";
   EXPECT_TRUE(LogRecorder::HasLog("ZandolinNasPlugin: reject non-NFS params \n")) << LogRecorder::Dump();
   ExpectOnlyTheHostsSessionListed();
}

INSTANTIATE_TEST_SUITE_P(Types, SourceDatastoreNotNfs,
                         ::testing::Values(NotNfsCase{"Ext4", "EXT4"}, NotNfsCase{"LowerCase", "nfs"},
                                           NotNfsCase{"Nfs4", "NFS4"}),
                         [](const auto &tc) { return std::string(tc.param.name); });

TEST_F(CrossDatastoreClone, StartsAndEndsATemporarySessionOfTheSourceDatastore)
{
   DataStore src;
   src.remoteMountPoint = "/vol2";
   src.localMountPoint = kLocalMount2;
   VixError err =
      host_->Clone(id_, HostName("src", kLocalMount2), HostName("dst"), kSrcDataStoreValid, nullptr, src.Params());

   // The temporary session's own establishment: ping, probe and its own mount of the source's export.
   EXPECT_EQ(MountPaths(), std::vector<std::string>{"/vol2"}) << LogRecorder::Dump();
   EXPECT_EQ(Requests("null").size(), 1u);
   EXPECT_EQ(Requests("support").size(), 1u);
   EXPECT_TRUE(LogRecorder::HasLog(std::string("ZandolinNasPlugin: session request for 127.0.0.1 /vol2 ") +
                                   kLocalMount2 + " NFS 3 \n"))
      << LogRecorder::Dump();
   EXPECT_TRUE(LogRecorder::HasLog("ZandolinNasPlugin: mounted /vol2 on host 127.0.0.1 \n"));
   // The source is resolved through the temporary session, the destination through the host's.
   EXPECT_EQ(err, VIX_OK) << LogRecorder::Dump();
   EXPECT_EQ(StatOf(App().Dir("/vol1") + "/dst").st_size, 5000);
   ExpectOnlyTheHostsSessionListed();
}

TEST_F(CrossDatastoreClone, EndsTheTemporarySessionWhenTheCloneFails)
{
   DataStore src;
   src.remoteMountPoint = "/vol2";
   src.localMountPoint = kLocalMount2;
   EXPECT_EQ(
      host_->Clone(id_, HostName("missing", kLocalMount2), HostName("dst"), kSrcDataStoreValid, nullptr, src.Params()),
      VIX_E_FILE_NOT_FOUND);
   EXPECT_EQ(Requests("mnt").size(), 1u);
   ExpectOnlyTheHostsSessionListed();
}

TEST_F(CrossDatastoreClone, AnUnmountableSourceDatastoreGivesTheMountsCode)
{
   DataStore src;
   src.remoteMountPoint = "/nowhere";
   src.localMountPoint = kLocalMount2;
   EXPECT_EQ(
      host_->Clone(id_, HostName("src", kLocalMount2), HostName("dst"), kSrcDataStoreValid, nullptr, src.Params()),
      VIX_E_OBJECT_NOT_FOUND);
   EXPECT_TRUE(Requests("xlookup").empty()) << "no clone runs without its source session";
   ExpectOnlyTheHostsSessionListed();
}

/* The temporary session's ping goes unanswered: it waits the named session's timeout, then fails. */
TEST_F(SessionTest, ATemporarySessionThatCannotConnectGivesItsCodeAndLeavesNothing)
{
   ApplianceOptions options;
   options.exports = {"/vol1", "/vol2"};
   options.faults = {"null#2=drop"};  // the first ping is the host's session's
   StartAppliance(options);
   WriteFile(App().Dir("/vol2") + "/src", "x");
   SessionID id = Open("/vol1", kLocalMount, 300);
   ASSERT_NE(id, 0u);
   LogRecorder::Clear();

   DataStore src;
   src.remoteMountPoint = "/vol2";
   src.localMountPoint = kLocalMount2;
   EXPECT_EQ(
      host_->Clone(id, HostName("src", kLocalMount2), HostName("dst"), kSrcDataStoreValid, nullptr, src.Params()),
      VIX_E_HOST_CONNECTION_LOST)
      << LogRecorder::Dump();
   EXPECT_TRUE(Requests("mnt").size() == 1u) << "only the host's session mounted";
   auto warnings = DoneWarnings();
   ASSERT_EQ(warnings.size(), 1u);
   EXPECT_EQ(warnings[0], "ZandolinNasPlugin: Session " + PointerText(id) + " is active. \n");
}

}  // namespace
}  // namespace zandonfs::test

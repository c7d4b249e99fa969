/*
 * StartSession clears the host's session ID on entry: whatever stops the
 * attempt, even a missing datastore description, the host is left holding
 * 0 and never what its variable held before.
 */
#include "session_fixture.h"

#include "case_name.h"

namespace zandonfs::test {
namespace {

struct IdCase {
   const char *name;
   bool noDataStore;
   bool noSessionParams;
   const char *fsType;
   const char *remoteIP;
   const char *localMountPoint;  // null: absent
};

class SessionIdOnFailure : public SessionTest, public ::testing::WithParamInterface<IdCase> {};

// SetUp creates only the host and no appliance is started, so each attempt has to fail without one
// answering.
TEST_P(SessionIdOnFailure, IsZeroAfterwards)
{
   const IdCase &c = GetParam();
   DataStore ds;
   ds.fsType = c.fsType;
   ds.remoteIP = c.remoteIP;
   VixDiskLibNasPluginDataStoreParams *params = ds.Params();
   // Params() has no switch for this member and points it at the string each time, so the null is
   // put in after the call; another Params() call would undo it.
   if (c.localMountPoint == nullptr) {
      params->localMountPoint = nullptr;
   }
   VixDiskLibNasPluginSessionParams sessionParams{};
   sessionParams.timeoutMS = 2000;
   // A nonzero start value, so that the 0 expected below can only come from StartSession writing
   // it.
   SessionID id = 0xDEADBEEF;
   VixError err =
      host_->Nas()->StartSession(c.noDataStore ? nullptr : params, c.noSessionParams ? nullptr : &sessionParams, &id);
   EXPECT_NE(err, VIX_OK);
   EXPECT_EQ(id, 0u);
}

// UnknownHost passes both arguments, with type NFS and every member set; its name lies in the
// reserved .invalid domain, so there is no address to connect to.
INSTANTIATE_TEST_SUITE_P(Failures, SessionIdOnFailure,
                         ::testing::Values(IdCase{"NoDataStore", true, true, "NFS", kApplianceIP, kLocalMount},
                                           IdCase{"NoDataStoreWithSessionParams", true, false, "NFS", kApplianceIP,
                                                  kLocalMount},
                                           IdCase{"NotNfs", false, false, "EXT4", kApplianceIP, kLocalMount},
                                           IdCase{"NoLocalMountPoint", false, false, "NFS", kApplianceIP, nullptr},
                                           IdCase{"UnknownHost", false, false, "NFS", "host1.invalid", kLocalMount}),
                         CaseName<IdCase>);

}  // namespace
}  // namespace zandonfs::test
